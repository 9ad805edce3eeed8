#include "viewer/tform2.h"

#include "look/look.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QShowEvent>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace tolvane::viewer {

namespace {

// Only a regular file (or a link to one) counts: a directory or an empty name shows
// nothing, as everywhere else in the program.
bool fileExists(const QString &name)
{
    if (name.isEmpty())
        return false;
    struct stat st;
    return ::stat(QFile::encodeName(name).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

ReadError readError(const char *action, const QString &path, int errorNumber)
{
    return ReadError(std::string("Cannot ") + action + " file \"" +
                     QFile::encodeName(path).toStdString() + "\". " + std::strerror(errorNumber));
}

// stdio rather than QFile, so that errno names the system's reason in the message.
QByteArray readWhole(const QString &path)
{
    FILE *f = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!f)
        throw readError("open", path, errno);
    QByteArray bytes;
    char chunk[64 * 1024];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, qsizetype(got));
    const bool failed = std::ferror(f);
    const int readErrno = errno;
    std::fclose(f);
    if (failed)
        throw readError("read", path, readErrno);
    return bytes;
}

void showInMessageBox(QWidget *parent, const std::exception &failure)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Tolvane"),
                    QString::fromLocal8Bit(failure.what()), QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

TForm2::TForm2(QWidget *parent) : QDialog(parent), m_source([] { return ViewerSource(); })
{
    setupUi(this);
    // A title and nothing else: no window menu, no close, minimise or maximise button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    m_reportFailure = [this](const std::exception &failure) {
        showInMessageBox(this, failure);
    };

    m_memo1Rect = Memo1->geometry();
    m_button1Rect = Button1->geometry();
    setUpLook();

    connect(btnTemplate, &QAbstractButton::clicked, this,
            [this] { run(&TForm2::btnTemplateClick); });
    connect(btnOutput, &QAbstractButton::clicked, this, [this] { run(&TForm2::btnOutputClick); });
    connect(Button1, &QAbstractButton::clicked, this, [this] { run(&TForm2::Button1Click); });

    resize(DesignClientSize);
}

void TForm2::setUpLook()
{
    // The main window's face and size for the buttons.
    setFont(look::formFont(font()));

    // 9-point Courier New at 96 dots per inch; Liberation Mono has its metrics.
    QFont fixed = Memo1->font();
    fixed.setFamilies({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono"),
                       QStringLiteral("Cousine"), QStringLiteral("DejaVu Sans Mono")});
    fixed.setStyleHint(QFont::TypeWriter);
    fixed.setFixedPitch(true);
    fixed.setPixelSize(12);
    Memo1->setFont(fixed);
}

void TForm2::setSource(std::function<ViewerSource()> source)
{
    m_source = std::move(source);
}

void TForm2::setFailureHandler(std::function<void(const std::exception &)> handler)
{
    m_reportFailure = std::move(handler);
}

void TForm2::run(void (TForm2::*handler)())
{
    // A failure ends the handler here and never unwinds through Qt's own frames.
    try {
        (this->*handler)();
    } catch (const std::exception &e) {
        m_reportFailure(e);
    }
}

void TForm2::showEvent(QShowEvent *event)
{
    // Coming back from minimised is no new showing.
    if (!event->spontaneous())
        run(&TForm2::FormShow);
    QDialog::showEvent(event);
}

void TForm2::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    const int dw = width() - DesignClientSize.width();
    const int dh = height() - DesignClientSize.height();
    Memo1->setGeometry(m_memo1Rect.adjusted(0, 0, dw, dh));
    Button1->setGeometry(m_button1Rect.translated(dw, dh));
}

void TForm2::reject() {}

void TForm2::loadFile(const QString &path)
{
    QString text = QString::fromLocal8Bit(readWhole(path));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    Memo1->setPlainText(text);
}

void TForm2::FormShow()
{
    const ViewerSource source = m_source();
    // 1. In template mode "View Refreshed" keeps the state it had.
    if (source.scriptMode)
        btnOutput->setEnabled(false);
    // 2.
    btnTemplate->setEnabled(source.templateMode);
    // 3. Without an output file the text shown last stays.
    if (fileExists(source.outputPath))
        loadFile(source.outputPath);
}

void TForm2::btnTemplateClick()
{
    const ViewerSource source = m_source();
    // 1. A failed read leaves both buttons as they were.
    if (fileExists(source.templatePath))
        loadFile(source.templatePath);
    // 2.
    btnTemplate->setEnabled(false);
    btnOutput->setEnabled(true);
}

void TForm2::btnOutputClick()
{
    const ViewerSource source = m_source();
    // 1. The buttons switch before the read, whether it succeeds or not.
    btnTemplate->setEnabled(source.templateMode);
    btnOutput->setEnabled(false);
    // 2.
    if (fileExists(source.outputPath))
        loadFile(source.outputPath);
}

void TForm2::Button1Click()
{
    accept();
}

} // namespace tolvane::viewer
