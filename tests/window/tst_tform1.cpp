/*
 * Drives the main window, TForm1, through Qt Test. Each test slot builds a fresh window with
 * makeForm or one of the builders on top of it, then works its controls by mouse, by setChecked or
 * by calling the click handlers directly, and checks the widgets, the activity log, the files
 * written and what the local test servers received. A loopback HTTP test server is started once in
 * initTestCase and serves every lookup page. All dialogs go to an AnsweringDialogs object
 * installed as the Dialogs singleton and reset by init before each test, so answers can be set up
 * front and requests and messages read back afterwards. FTP tests start their own server on a
 * temporary root folder. Data-driven tests pair a _data slot that adds rows with a slot of the
 * same name that QFETCHes them.
 */
#include "address/localaddress.h"
#include "common/testserver.h"
#include "look/look.h"
#include "publish/ftpupload.h"
#include "service/commandline.h"
#include "service/logstamp.h"
#include "service/paths.h"
#include "window/application.h"
#include "window/dialogs.h"
#include "window/tform1.h"
#include "windowtest.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <memory>
#include <sched.h>
#include <unistd.h>

using tolvane::app::Dialogs;
using tolvane::app::FileDialogRequest;
using tolvane::app::TForm1;
namespace address = tolvane::address;
using windowtest::AnsweringDialogs;
using windowtest::ftpServer;
using windowtest::lines;
using windowtest::logSuffixes;
using windowtest::readFile;
using windowtest::showAndActivate;
using windowtest::writeFile;

namespace {

// Splits on single spaces, so an expected list of object names can be written as one string;
// words("a b") gives {"a", "b"}. Two blanks in a row would give an empty entry.
QStringList words(const char *text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

// Reads the name a screen reader would announce. A widget with no accessible interface gives a
// null string, so a comparison fails instead of dereferencing null.
QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// Returns the text each known widget type shows. Check boxes, radio buttons and push buttons all
// fall under the QAbstractButton cast. A spin box gives its displayed text, so SpinEdit1 reads
// "10". Frames, list widgets and other types give an empty string, which the layout test takes to
// mean there is no caption to measure.
QString captionOf(QWidget *widget)
{
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *group = qobject_cast<QGroupBox *>(widget))
        return group->title();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    if (auto *spin = qobject_cast<QSpinBox *>(widget))
        return spin->text();
    return {};
}

// Where the style draws a caption inside its control.
QRect captionArea(QWidget *widget)
{
    // initFrom copies the widget's state, rect, font metrics and direction, so the style computes
    // the text area from the same inputs it uses when painting. The text is set per type below,
    // because the contents rectangle of a button depends on its text.
    QStyleOptionButton option;
    option.initFrom(widget);
    if (auto *box = qobject_cast<QCheckBox *>(widget)) {
        option.text = box->text();
        return widget->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, widget);
    }
    if (auto *radio = qobject_cast<QRadioButton *>(widget)) {
        option.text = radio->text();
        return widget->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, widget);
    }
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        option.text = button->text();
        return widget->style()->subElementRect(QStyle::SE_PushButtonContents, &option, widget);
    }
    // Labels and any other type have no style sub-element for the text, so the contents rectangle
    // (the widget minus its frame margins) is the space the caption may use.
    return widget->contentsRect();
}

} // namespace

// Qt Test runs initTestCase once, then init before each test slot, then cleanupTestCase. The
// members therefore live across all tests; only the dialogs are reset between them.
class TestTForm1 : public QObject
{
    Q_OBJECT

private:
    // Holds the answers the next dialogs will give (saveAnswer, openAnswer) and records every
    // request and message shown, for the tests to compare.
    AnsweringDialogs m_dialogs;
    // The HTTP test server script. page() builds URLs on it whose query tells it which body to
    // send and how to behave.
    TestServer m_http{QStringLiteral("http_server.py")};
    // Grows across calls to httpLogShows and is never cleared, so tests look for probe marks that
    // no other test uses.
    QByteArray m_httpLog;

    // The default argument list holds only the program name, so no switches are set and Panel3
    // stays hidden.
    std::unique_ptr<TForm1> makeForm(const QStringList &arguments = {QStringLiteral("tolvane")})
    {
        auto form = std::make_unique<TForm1>(arguments);
        // Nothing in these tests may reach out of the machine.
        form->setLookupServices(address::dynDnsService(page("Address: 203.0.113.250<")),
                                address::whatismyipService(page("Your ip is 198.51.100.250 ")));
        // Ownership passes to the caller. Every test gets its own window, so no widget state
        // carries over.
        return form;
    }

    // The body is percent-encoded so blanks, '<' and quotes survive inside the query. switches is
    // appended raw and must begin with '&'; page("x", "&status=500") asks for
    // "/?body=x&status=500" on the server's URL.
    QByteArray page(const QByteArray &body, const QByteArray &switches = {}) const
    {
        return m_http.url("/?body=" + body.toPercentEncoding() + switches);
    }

    // The server logs each request it answered; collects the log until `mark` shows.
    bool httpLogShows(const QByteArray &mark)
    {
        // The timer bounds the polling to 5000 ms. qWait(50) keeps the event loop running between
        // reads, so the server's output can arrive; the result is false if the mark has not shown
        // by then.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000) {
            // New output is appended, not replaced, so a mark that arrives split across two reads
            // is still found.
            m_httpLog += m_http.output();
            if (m_httpLog.contains(mark))
                return true;
            QTest::qWait(50);
        }
        return false;
    }

    // A window whose detection answers with a fixed address (router ticked, second
    // service), its output going to a fresh folder.
    std::unique_ptr<TForm1> makeReadyToFill(QTemporaryDir &dir, bool connection = true)
    {
        auto form = makeForm();
        // With no connection both services answer with status 500, so detection fails and the
        // loopback address is shown, as readiness_noConnectionBlocksStartingButNotUploading
        // checks.
        if (!connection)
            form->setLookupServices(address::dynDnsService(page("x", "&status=500")),
                                    address::whatismyipService(page("x", "&status=500")));
        // Output goes into the caller's temporary folder, which must outlive the form; the folder
        // is deleted when the QTemporaryDir goes out of scope.
        form->OutputPath = dir.filePath(QStringLiteral("out.tmp"));
        // Ticking runs cbRouter's handler, which detects again. On return IPAddress already holds
        // the second service's address, because that service's radio button is checked by design.
        form->cbRouter->setChecked(true);
        return form;
    }

    // Fills the four remote fields the readiness rules look at. The default name ends in .js,
    // which fits the script mode the window starts in. The host is never contacted unless a caller
    // replaces it, as makeUploader does.
    static void fillRemote(TForm1 &form, const QString &file = QStringLiteral("ip.js"))
    {
        form.RemoteHost->setText(QStringLiteral("ftp.example.org"));
        form.Username->setText(QStringLiteral("me"));
        form.Password->setText(QStringLiteral("secret"));
        form.RemoteFile->setText(file);
    }

    // A window ready to publish to a loopback FTP server, with short time-outs.
    std::unique_ptr<TForm1> makeUploader(QTemporaryDir &dir, const TestServer &server,
                                         const QString &remoteDir = QStringLiteral("www"))
    {
        auto form = makeReadyToFill(dir);
        // An interval of 0 means manual mode, so an upload does not start Timer1 (see the "manual"
        // row of upload_timerFollowsTheInterval).
        form->SpinEdit1->setValue(0);
        tolvane::publish::UploadLimits limits;
        // A server that stops answering ends the upload after 2 seconds instead of holding the
        // test up.
        limits.stallSeconds = 2;
        form->setUploadLimits(limits);
        fillRemote(*form);
        form->RemoteHost->setText(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        form->Username->setText(QStringLiteral("user"));
        form->RemoteDir->setText(remoteDir);
        // Clears whatever setup logged, so logSuffixes sees only what the upload itself writes.
        form->ListBox1->clear();
        return form;
    }

private slots:
    void initTestCase()
    {
        // The singleton must be in place before any window is built, so that no real dialog can
        // block the run.
        Dialogs::setInstance(&m_dialogs);
        // A failing start here fails the whole run, since every lookup page comes from this
        // server.
        QVERIFY(m_http.start());
    }

    // The pointer is cleared because m_dialogs is destroyed together with this object.
    void cleanupTestCase() { Dialogs::setInstance(nullptr); }

    // Assigning a fresh object drops the answers and the records left by the previous test.
    void init() { m_dialogs = AnsweringDialogs(); }

    void controls_startInTheirDesignedState_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("parent");
        // QRect(x, y, -1, -1) has width -1, because QRect stores right = x + w - 1 and width =
        // right - left + 1; that negative width is the marker.
        QTest::addColumn<QRect>("place"); // a place of width -1 gives the position only
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<int>("checked"); // -1: not a check box or radio button
        QTest::addColumn<QString>("accessible");

        // kind and parent are read as Latin-1, caption and accessible as UTF-8. A null accessible
        // pointer becomes a null QString, which the test reads as "don't check the accessible
        // name".
        const auto row = [](const char *name, const char *kind, const char *parent, QRect place,
                            const char *caption, bool enabled, bool shown, int checked,
                            const char *accessible) {
            QTest::newRow(name) << QString::fromLatin1(kind) << QString::fromLatin1(parent) << place
                                << QString::fromUtf8(caption) << enabled << shown << checked
                                << QString::fromUtf8(accessible);
        };
        // Used for the labels, whose size follows their text and font, so only the position is
        // fixed.
        const auto at = [](int x, int y) {
            return QRect(x, y, -1, -1);
        };
        // clang-format off
        row("GroupBox1", "QGroupBox", "Form1", {4, 4, 521, 65}, "Local", true, true, -1, "Local");
        row("cbRouter", "QCheckBox", "GroupBox1", {64, 8, 111, 17}, "I'm behind a router", true, true, 0, "I'm behind a router");
        row("cbIPv6", "QCheckBox", "GroupBox1", {184, 8, 93, 17}, "Publish IPv6", true, true, 0, "Publish IPv6");
        row("rbJSFile", "QRadioButton", "GroupBox1", {288, 8, 93, 17}, "Create JS file", true, true, 1, "Create JS file");
        row("rbTemplate", "QRadioButton", "GroupBox1", {396, 8, 89, 17}, "Use template", true, true, 0, "Use template");
        row("Label1", "QLabel", "GroupBox1", {8, 30, 53, 13}, "Current IP", true, true, -1, "Current IP");
        // The line edit's designed text is its own name, and its accessible name is taken from
        // Label1, which labels it.
        row("IPAddress", "QLineEdit", "GroupBox1", {64, 28, 89, 21}, "IPAddress", true, true, -1, "Current IP");
        row("GetIP", "QPushButton", "GroupBox1", {160, 26, 65, 25}, "Get IP", true, true, -1, "Get IP");
        row("Label8", "QLabel", "GroupBox1", {232, 30, 49, 13}, "Template:", false, true, -1, "Template:");
        row("LocalFile", "QLineEdit", "GroupBox1", {284, 28, 152, 21}, "", false, true, -1, "Template:");
        row("BrowseLocal", "QPushButton", "GroupBox1", {444, 26, 65, 25}, "Browse", false, true, -1, "Browse");
        row("GroupBox2", "QGroupBox", "Form1", {4, 72, 521, 125}, "Remote", true, true, -1, "Remote");
        row("Label3", "QLabel", "GroupBox2", at(8, 18), "Host", true, true, -1, "Host");
        row("RemoteHost", "QLineEdit", "GroupBox2", {64, 16, 164, 21}, "", true, true, -1, "Host");
        row("Label4", "QLabel", "GroupBox2", at(8, 48), "Username", true, true, -1, "Username");
        row("Username", "QLineEdit", "GroupBox2", {64, 46, 164, 21}, "", true, true, -1, "Username");
        row("Label5", "QLabel", "GroupBox2", at(8, 78), "Password", true, true, -1, "Password");
        row("Password", "QLineEdit", "GroupBox2", {64, 76, 164, 21}, "", true, true, -1, "Password");
        row("Label6", "QLabel", "GroupBox2", at(248, 18), "Directory", true, true, -1, "Directory");
        row("RemoteDir", "QLineEdit", "GroupBox2", {304, 16, 193, 21}, "", true, true, -1, "Directory");
        row("Label7", "QLabel", "GroupBox2", at(248, 48), "Filename", true, true, -1, "Filename");
        row("RemoteFile", "QLineEdit", "GroupBox2", {304, 46, 193, 21}, "", true, true, -1, "Filename");
        row("cbPassword", "QCheckBox", "GroupBox2", {64, 104, 125, 17}, "Remember password", true, true, 0, "Remember password");
        row("cbPassive", "QCheckBox", "GroupBox2", {196, 104, 93, 17}, "Passive mode", true, true, 0, "Passive mode");
        row("btnFTP", "QPushButton", "GroupBox2", {440, 84, 65, 25}, "Upload", true, true, -1, "Upload");
        // The only control that is designed hidden and is never shown; the layout test's skip
        // comment relies on this.
        row("btnCreate", "QPushButton", "GroupBox2", {292, 84, 53, 21}, "Create File", true, false, -1, "Create File");
        // Hidden until the service switch shows it; its two children count as shown, because
        // isHidden looks only at each widget's own flag.
        row("Panel3", "QFrame", "GroupBox2", {116, 12, 201, 113}, "", true, false, -1, nullptr);
        row("GroupBox4", "QGroupBox", "Panel3", {12, 8, 177, 61}, "IP lookup service", true, true, -1, "IP lookup service");
        // Both captions come from the default host constants, not from the services set later.
        row("rbDynDns", "QRadioButton", "GroupBox4", {16, 20, 125, 17}, address::DefaultDynDnsHost, true, true, 0, address::DefaultDynDnsHost);
        row("rbWhatismyip", "QRadioButton", "GroupBox4", {16, 36, 113, 17}, address::DefaultWhatismyipHost, true, true, 1, address::DefaultWhatismyipHost);
        row("Button2", "QPushButton", "Panel3", {108, 80, 69, 21}, "Close", true, true, -1, "Close");
        row("GroupBox3", "QGroupBox", "Form1", {4, 200, 521, 85}, "System", true, true, -1, "System");
        row("Panel1", "QLabel", "GroupBox3", {12, 20, 65, 21}, "", true, true, -1, nullptr);
        row("Label9", "QLabel", "GroupBox3", {84, 16, 69, 25}, "Seconds left to next check", true, true, -1, "Seconds left to next check");
        row("cbAutoStart", "QCheckBox", "GroupBox3", {160, 20, 113, 17}, "Start automatically", true, true, 0, "Start automatically");
        row("cbComments", "QCheckBox", "GroupBox3", {280, 20, 109, 17}, "Include comments", true, true, 1, "Include comments");
        row("cbMinimize", "QCheckBox", "GroupBox3", {400, 20, 119, 17}, "Minimize to SysTray", true, true, 0, "Minimize to SysTray");
        // The class name is the fully qualified one, because metaObject reports the subclass as
        // declared in its namespace.
        row("SpinEdit1", "tolvane::app::IntervalSpinBox", "GroupBox3", {12, 48, 69, 22}, "10", true, true, -1, "Interval (seconds)");
        row("Label2", "QLabel", "GroupBox3", {84, 52, 93, 17}, "Interval (seconds)", true, true, -1, "Interval (seconds)");
        row("btnStart", "QPushButton", "GroupBox3", {184, 48, 65, 25}, "Start", true, true, -1, "Start");
        row("btnView", "QPushButton", "GroupBox3", {360, 48, 67, 25}, "View File", true, true, -1, "View File");
        row("btnHelp", "QPushButton", "GroupBox3", {444, 48, 65, 25}, "Help", true, true, -1, "Help");
        // No caption but an accessible name; Panel1 and the two frames have neither, hence the
        // null entries.
        row("ListBox1", "QListWidget", "Form1", {4, 288, 521, 135}, "", true, true, -1, "Activity log");
        row("Panel2", "QFrame", "Form1", {420, 350, 81, 69}, "", true, true, -1, nullptr);
        row("btnSaveLog", "QPushButton", "Panel2", {8, 8, 65, 25}, "Save Log", true, true, -1, "Save Log");
        row("Button1", "QPushButton", "Panel2", {8, 38, 65, 25}, "Clear Log", true, true, -1, "Clear Log");
        // clang-format on
    }

    void controls_startInTheirDesignedState()
    {
        QFETCH(QString, kind);
        QFETCH(QString, parent);
        QFETCH(QRect, place);
        QFETCH(QString, caption);
        QFETCH(bool, enabled);
        QFETCH(bool, shown);
        QFETCH(int, checked);
        QFETCH(QString, accessible);

        auto form = makeForm();
        // The data tag is the object name; findChild searches all descendants, not only direct
        // children.
        auto *widget = form->findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(widget);
        // Comparing the class name, not an inheritance check, means that a control replaced by a
        // subclass also fails.
        QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), kind);
        QCOMPARE(widget->parentWidget()->objectName(), parent);
        // Rows built with at() compare only the top-left corner; all others compare the full
        // geometry.
        if (place.width() < 0)
            QCOMPARE(widget->pos(), place.topLeft());
        else
            QCOMPARE(widget->geometry(), place);
        QCOMPARE(captionOf(widget), caption);
        QCOMPARE(widget->isEnabled(), enabled);
        // isHidden is used because the window is never shown here; isVisible would be false for
        // every widget, while isHidden reflects only the widget's own hidden flag.
        QCOMPARE(!widget->isHidden(), shown);
        // Only rows with 0 or 1 are buttons, so the cast cannot yield null for them.
        if (checked >= 0)
            QCOMPARE(qobject_cast<QAbstractButton *>(widget)->isChecked(), checked == 1);
        // A null string means the row has no accessible name to check; an empty but non-null one
        // would still be compared.
        if (!accessible.isNull())
            QCOMPARE(accessibleName(widget), accessible);
    }

    void window_startsWithItsCaptionSizeAndHiddenParts()
    {
        auto form = makeForm();
        QCOMPARE(form->objectName(), QStringLiteral("Form1"));
        QCOMPARE(form->windowTitle(), QStringLiteral("Tolvane v1.6"));
        // A screen reader meets it as the program's window, under its title.
        QAccessibleInterface *window = QAccessible::queryAccessibleInterface(form.get());
        QVERIFY(window);
        QCOMPARE(window->role(), QAccessible::Window);
        QCOMPARE(window->text(QAccessible::Name), QStringLiteral("Tolvane v1.6"));
        // The designed client size and the minimum are class constants, which the resize tests use
        // as well.
        QCOMPARE(form->size(), TForm1::DesignClientSize);
        QCOMPARE(form->minimumSize(), TForm1::MinimumClientSize);

        QCOMPARE(form->Timer1->objectName(), QStringLiteral("Timer1"));
        // One-second interval, repeating, and not running until something starts it; the schedule
        // counts seconds through it.
        QCOMPARE(form->Timer1->interval(), 1000);
        QVERIFY(!form->Timer1->isActive());
        QVERIFY(!form->Timer1->isSingleShot());

        QCOMPARE(form->SpinEdit1->minimum(), 0);
        QCOMPARE(form->SpinEdit1->maximum(), 36000);
        QCOMPARE(form->SpinEdit1->value(), 10);
        QCOMPARE(form->ListBox1->count(), 0);
        QVERIFY(form->IPAddress->isReadOnly());
        QVERIFY(form->Label9->wordWrap());
        QCOMPARE(form->Panel1->frameShape(), QFrame::Panel);
        QCOMPARE(form->Panel1->frameShadow(), QFrame::Sunken);

        // Every field of working state starts empty, zero or false before FormCreate or any click.
        QCOMPARE(form->SettingsPath, QString());
        QCOMPARE(form->LastUploadedIP, QString());
        QCOMPARE(form->Schedule.SecondsLeft, 0);
        QVERIFY(!form->FtpConnected);
        QVERIFY(!form->Schedule.ConnectionLostLogged);
        QVERIFY(!form->Schedule.ConnectionUpLogged);
    }

    void password_showsEachCharacterAsPlus()
    {
        auto form = makeForm();
        form->Password->setText(QStringLiteral("s3cr et"));
        // One plus for each character, the blank included: seven characters, seven pluses.
        QCOMPARE(form->Password->displayText(), QStringLiteral("+++++++"));
        QCOMPARE(form->Password->text(), QStringLiteral("s3cr et"));
        // The plus is this field's own; the other edits show what they hold.
        form->Username->setText(QStringLiteral("s3cr et"));
        QCOMPARE(form->Username->displayText(), QStringLiteral("s3cr et"));
    }

    void panel1_exposesItsTextToScreenReaders()
    {
        auto form = makeForm();
        // The accessible name follows each change of text, so a countdown number and the word for
        // manual mode are both announced.
        form->Panel1->setText(QStringLiteral("17"));
        QCOMPARE(accessibleName(form->Panel1), QStringLiteral("17"));
        form->Panel1->setText(QStringLiteral("Manual"));
        QCOMPARE(accessibleName(form->Panel1), QStringLiteral("Manual"));
    }

    // A caption wider than the place its style leaves it is cut off on screen.
    void layout_captionsFitAndControlsStayInsideTheirParents()
    {
        // The service switch shows Panel3, so its radio buttons and its Close button are measured
        // as well.
        auto form = makeForm({QStringLiteral("tolvane"), QStringLiteral("-service")});
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // All descendants, including Qt's internal children, which the filter below skips.
        const QList<QWidget *> widgets = form->findChildren<QWidget *>();
        int checkedCaptions = 0;
        for (QWidget *widget : widgets) {
            if (widget->objectName().isEmpty() ||
                widget->objectName().startsWith(QLatin1String("qt_")) ||
                !widget->isVisibleTo(form.get()))
                continue; // Qt's own parts, and btnCreate, which is never shown
            // Each control must lie inside its parent's rectangle; the object name is printed on
            // failure.
            QVERIFY2(widget->parentWidget()->rect().contains(widget->geometry()),
                     qPrintable(widget->objectName()));
            // Edits and spin boxes show content, not captions, and a group box's title sits on its
            // frame, so none of them is measured.
            if (qobject_cast<QLineEdit *>(widget) || qobject_cast<QSpinBox *>(widget) ||
                qobject_cast<QGroupBox *>(widget))
                continue;
            const QString caption = captionOf(widget);
            if (caption.isEmpty())
                continue;
            const QFontMetrics metrics = widget->fontMetrics();
            // For check boxes, radio buttons and push buttons this is the style's text area, which
            // is narrower than the widget.
            const QRect area = captionArea(widget);
            if (widget == form->Label9) {
                // Word-wrapped: no word may be wider than the label, and two lines do.
                for (const QString &word : caption.split(QLatin1Char(' ')))
                    QVERIFY2(metrics.horizontalAdvance(word) <= area.width(), qPrintable(word));
                // The height that wrapping takes for the caption, within the label's width.
                const QRect wrapped = metrics.boundingRect(area, Qt::TextWordWrap, caption);
                // The height of two lines is measured with the same flags and width, so font and
                // style cancel out.
                const int twoLines =
                    metrics.boundingRect(area, Qt::TextWordWrap, QStringLiteral("A\nB")).height();
                QVERIFY2(wrapped.height() <= twoLines,
                         qPrintable(QString::number(wrapped.height())));
            } else {
                // A single-line caption must fit at its full advance width; the message gives
                // name, needed width and available width.
                QVERIFY2(metrics.horizontalAdvance(caption) <= area.width(),
                         qPrintable(widget->objectName() + QLatin1String(": ") +
                                    QString::number(metrics.horizontalAdvance(caption)) +
                                    QLatin1String(" > ") + QString::number(area.width())));
            }
            ++checkedCaptions;
        }
        // The lower bound catches a filter that skipped almost everything, for example if object
        // names went missing.
        QVERIFY2(checkedCaptions >= 25, qPrintable(QString::number(checkedCaptions)));
    }

    void radioPairs_excludeEachOtherAndMayBothBeUnchecked_data()
    {
        QTest::addColumn<QString>("checkedName");
        QTest::addColumn<QString>("otherName");
        QTest::newRow("output mode") << "rbJSFile"
                                     << "rbTemplate";
        QTest::newRow("lookup service") << "rbWhatismyip"
                                        << "rbDynDns";
    }

    void radioPairs_excludeEachOtherAndMayBothBeUnchecked()
    {
        QFETCH(QString, checkedName);
        QFETCH(QString, otherName);
        // The service switch shows Panel3, so the lookup pair can be clicked at all.
        auto form = makeForm({QStringLiteral("tolvane"), QStringLiteral("/service")});
        // The window must be shown and active for the mouse clicks to reach the buttons.
        showAndActivate(*form);
        auto *first = form->findChild<QRadioButton *>(checkedName);
        auto *second = form->findChild<QRadioButton *>(otherName);
        QVERIFY(first && second);
        QVERIFY(first->isChecked() && !second->isChecked());

        // Exclusion between the two is checked both ways: clicking the other one unchecks the
        // first.
        QTest::mouseClick(second, Qt::LeftButton);
        QVERIFY(second->isChecked());
        QVERIFY(!first->isChecked());

        // A click on the checked one leaves it checked.
        QTest::mouseClick(second, Qt::LeftButton);
        QVERIFY(second->isChecked());
        QVERIFY(!first->isChecked());

        // The program may leave both unchecked; that checks nothing else.
        form->uncheckRadio(second);
        QVERIFY(!first->isChecked());
        QVERIFY(!second->isChecked());

        // From there a click checks only the one clicked.
        QTest::mouseClick(first, Qt::LeftButton);
        QVERIFY(first->isChecked());
        QVERIFY(!second->isChecked());

        // Checking by the program unchecks the partner, too.
        second->setChecked(true);
        QVERIFY(second->isChecked());
        QVERIFY(!first->isChecked());
    }

    void checkBox_stateChangeByProgramRunsItsClickHandler()
    {
        auto form = makeForm();
        form->setLookupServices(address::dynDnsService(page("Address: 203.0.113.9<")),
                                address::whatismyipService(page("Your ip is 198.51.100.9 ")));
        // cbRouter's handler re-detects, so the address shows that it ran.
        form->IPAddress->setText(QStringLiteral("before"));
        // The box is already unchecked, so nothing changes, no handler runs and the text stays.
        form->cbRouter->setChecked(false);
        QCOMPARE(form->IPAddress->text(), QStringLiteral("before"));

        form->cbRouter->setChecked(true);
        // The change to ticked runs the handler, which detects through the second service.
        QCOMPARE(form->IPAddress->text(), QStringLiteral("198.51.100.9"));

        form->IPAddress->setText(QStringLiteral("before"));
        // Ticking a box that is already ticked changes nothing, so the handler does not run and
        // "before" stays.
        form->cbRouter->setChecked(true);
        QCOMPARE(form->IPAddress->text(), QStringLiteral("before"));

        form->cbRouter->setChecked(false);
        // Unticking runs the handler, which now takes the machine's own address.
        QCOMPARE(form->IPAddress->text(), QString::fromLocal8Bit(address::GetLocalAddress()));

        // A disabled box raises its handler all the same (settings are loaded into them).
        form->cbRouter->setEnabled(false);
        form->IPAddress->setText(QStringLiteral("before"));
        form->cbRouter->setChecked(true);
        QCOMPARE(form->IPAddress->text(), QStringLiteral("198.51.100.9"));
    }

    void radioButton_becomingCheckedRaisesItsClickOnly()
    {
        auto form = makeForm();
        QSignalSpy jsFile(form->rbJSFile, &QAbstractButton::toggled);
        QSignalSpy useTemplate(form->rbTemplate, &QAbstractButton::toggled);
        // Counts only emissions that carry true, so an unchecking does not count.
        const auto becameChecked = [](const QSignalSpy &spy) {
            int n = 0;
            for (const QList<QVariant> &args : spy)
                n += args.at(0).toBool() ? 1 : 0;
            return n;
        };
        form->rbJSFile->setChecked(true);     // already checked
        form->uncheckRadio(form->rbTemplate); // already unchecked
        // Setting the state a button already has emits nothing, so the sum is zero.
        QCOMPARE(becameChecked(jsFile) + becameChecked(useTemplate), 0);

        form->rbTemplate->setChecked(true);
        // rbJSFile is unchecked as its partner becomes checked, yet its count stays zero, because
        // its toggled(false) is not counted.
        QCOMPARE(becameChecked(useTemplate), 1);
        QCOMPARE(becameChecked(jsFile), 0);

        form->uncheckRadio(form->rbTemplate);
        // Unchecking by the program emits toggled(false) only, so the count stays 1.
        QCOMPARE(becameChecked(useTemplate), 1);
        QCOMPARE(becameChecked(jsFile), 0);
    }

    void editsAndSpinEdit_raiseChangeOnlyForANewValue()
    {
        auto form = makeForm();
        for (QLineEdit *edit : {form->LocalFile, form->RemoteHost, form->Username, form->Password,
                                form->RemoteDir, form->RemoteFile}) {
            QSignalSpy changes(edit, &QLineEdit::textChanged);
            // Every edit starts empty, so setting an empty text is no change and emits nothing.
            // "x" then emits once and a second "x" emits nothing.
            edit->setText(QString());
            QCOMPARE(changes.size(), 0);
            edit->setText(QStringLiteral("x"));
            QCOMPARE(changes.size(), 1);
            edit->setText(QStringLiteral("x"));
            QCOMPARE(changes.size(), 1);
        }
        QSignalSpy spinChanges(form->SpinEdit1, &tolvane::app::IntervalSpinBox::shownTextChanged);
        // The spin box starts at 10, so 10 is no new value; 0 changes the shown text once, and 0
        // again does not.
        form->SpinEdit1->setValue(10);
        QCOMPARE(spinChanges.size(), 0);
        form->SpinEdit1->setValue(0);
        QCOMPARE(spinChanges.size(), 1);
        form->SpinEdit1->setValue(0);
        QCOMPARE(spinChanges.size(), 1);
    }

    void focus_startsInTheLogAndFollowsTheDesignedOrder()
    {
        // A complete form, so that leaving the remote name on the way keeps every
        // publishing control enabled.
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        fillRemote(*form);
        QVERIFY(form->btnStart->isEnabled());
        showAndActivate(*form);
        // The activity log is the first widget to receive focus once the window is active.
        QCOMPARE(QApplication::focusWidget(), form->ListBox1);

        // The whole chain, the disabled template controls and the unchecked mode included.
        const QStringList chain = words(
            "ListBox1 IPAddress LocalFile BrowseLocal rbTemplate rbJSFile cbRouter cbIPv6 GetIP "
            "Username Password RemoteHost RemoteDir RemoteFile cbPassword cbPassive btnFTP "
            "cbAutoStart SpinEdit1 cbMinimize btnStart btnHelp btnView cbComments "
            "btnSaveLog Button1");
        // Walks nextInFocusChain from the log until it comes round again. Disabled controls count,
        // but only visible named widgets are collected; the bound of 100 ends the walk if the
        // chain never returns.
        QStringList walked;
        QWidget *w = form->ListBox1;
        do {
            if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(form.get()) &&
                !w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
                walked << w->objectName();
            w = w->nextInFocusChain();
        } while (w != form->ListBox1 && walked.size() < 100);
        QCOMPARE(walked, chain);

        // Presses Tab from whatever has focus until focus is back on the log, recording each stop;
        // the bound of 100 ends a round that never closes.
        const auto tabRound = [&form] {
            QStringList tabbed;
            do {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                tabbed << QApplication::focusWidget()->objectName();
            } while (QApplication::focusWidget() != form->ListBox1 && tabbed.size() < 100);
            return tabbed;
        };
        // The keyboard passes over disabled controls and stops at the checked radio
        // button of a pair only.
        QCOMPARE(tabRound(), words("IPAddress rbJSFile cbRouter cbIPv6 GetIP Username Password "
                                   "RemoteHost RemoteDir RemoteFile cbPassword cbPassive btnFTP "
                                   "cbAutoStart SpinEdit1 cbMinimize btnStart btnHelp btnView "
                                   "cbComments btnSaveLog Button1 ListBox1"));
        // Template mode enables the template controls; unchecking runs nothing, so they
        // stay enabled.
        form->rbTemplate->setChecked(true);
        // With template mode on, LocalFile and BrowseLocal are Tab stops, and rbTemplate, now the
        // checked one of its pair, takes the pair's stop.
        QCOMPARE(tabRound().mid(0, 5),
                 words("IPAddress LocalFile BrowseLocal rbTemplate cbRouter"));
        form->uncheckRadio(form->rbTemplate);
        // With neither radio button checked, the round goes from BrowseLocal straight to cbRouter,
        // skipping both buttons.
        QCOMPARE(tabRound().mid(0, 4), words("IPAddress LocalFile BrowseLocal cbRouter"));
    }

    void resize_stretchesGroupsAndLogAndKeepsPanel2Anchored_data()
    {
        QTest::addColumn<QSize>("asked");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("wider and taller") << QSize(800, 600) << QSize(800, 600);
        QTest::newRow("taller only") << QSize(531, 700) << QSize(531, 700);
        QTest::newRow("smallest") << TForm1::MinimumClientSize << TForm1::MinimumClientSize;
        // A request below the minimum is clamped to the minimum size.
        QTest::newRow("below the minimum") << QSize(300, 200) << TForm1::MinimumClientSize;
    }

    void resize_stretchesGroupsAndLogAndKeepsPanel2Anchored()
    {
        QFETCH(QSize, asked);
        QFETCH(QSize, expected);
        auto form = makeForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->resize(asked);
        // QTRY_COMPARE waits, because the platform may apply a resize only after events are
        // processed.
        QTRY_COMPARE(form->size(), expected);
        const int w = expected.width();
        const int h = expected.height();

        // At the designed width of 531 the groups are 521 wide (531 - 10). At 800 x 600 they are
        // 790 wide, the log is 308 tall (600 - 292), and Panel2 sits at 689, 523 (800 - 111, 600 -
        // 77).
        QCOMPARE(form->GroupBox1->geometry(), QRect(4, 4, w - 10, 65));
        QCOMPARE(form->GroupBox2->geometry(), QRect(4, 72, w - 10, 125));
        QCOMPARE(form->GroupBox3->geometry(), QRect(4, 200, w - 10, 85));
        QCOMPARE(form->ListBox1->geometry(), QRect(4, 288, w - 10, h - 292));
        QCOMPARE(form->Panel2->geometry(), QRect(w - 111, h - 77, 81, 69));
        // What sits inside the groups keeps its place.
        QCOMPARE(form->BrowseLocal->geometry(), QRect(444, 26, 65, 25));
        QCOMPARE(form->btnHelp->geometry(), QRect(444, 48, 65, 25));
        QCOMPARE(form->btnSaveLog->geometry(), QRect(8, 8, 65, 25));
        // The log buttons stay on top of the log.
        QCOMPARE(form->childAt(form->Panel2->geometry().center()), form->Panel2);

        // Back to the designed size, back to the designed places.
        form->resize(TForm1::DesignClientSize);
        QTRY_COMPARE(form->ListBox1->geometry(), QRect(4, 288, 521, 135));
        QCOMPARE(form->Panel2->geometry(), QRect(420, 350, 81, 69));
    }

    void serviceSwitch_isTheWholeWordAfterDashOrSlash_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("isSwitch");
        // Only the exact word, in any case, after one dash or one slash counts. A longer or
        // shorter word, a double dash, a trailing slash, a backslash or an empty argument do not.
        QTest::newRow("-service") << "-service" << true;
        QTest::newRow("/SERVICE") << "/SERVICE" << true;
        QTest::newRow("-Service") << "-Service" << true;
        QTest::newRow("/service") << "/service" << true;
        QTest::newRow("-services") << "-services" << false;
        QTest::newRow("service") << "service" << false;
        QTest::newRow("--service") << "--service" << false;
        QTest::newRow("/service/") << "/service/" << false;
        QTest::newRow("-servic") << "-servic" << false;
        QTest::newRow("\\service") << "\\service" << false;
        QTest::newRow("empty") << "" << false;
    }

    void serviceSwitch_isTheWholeWordAfterDashOrSlash()
    {
        QFETCH(QString, argument);
        QFETCH(bool, isSwitch);
        QCOMPARE(tolvane::app::isServiceSwitch(argument), isSwitch);
    }

    void serviceSwitch_showsPanel3_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("shown");
        QTest::newRow("no arguments") << words("tolvane") << false;
        QTest::newRow("switch among others") << words("tolvane x /SERVICE y") << true;
        QTest::newRow("longer word") << words("tolvane -services") << false;
        // The program's own name is no argument.
        QTest::newRow("program named like the switch") << words("/service") << false;
    }

    void serviceSwitch_showsPanel3()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, shown);
        QTemporaryDir dir;
        // A settings file in a fresh folder keeps the run apart from any stored settings.
        auto form = makeForm(arguments + QStringList{QStringLiteral("--settings"),
                                                     dir.filePath(QStringLiteral("t.ini"))});
        // The panel's visibility is checked only after both handlers have run, in this order.
        form->FormCreate();
        form->FormShow();
        QCOMPARE(!form->Panel3->isHidden(), shown);
    }

    void servicePanelClose_hidesItAndDetectsWithTheChosenService()
    {
        auto form = makeForm({QStringLiteral("tolvane"), QStringLiteral("/service")});
        form->setLookupServices(address::dynDnsService(page("IP Address: 203.0.113.7</body>")),
                                address::whatismyipService(page("Your ip is 198.51.100.4 ")));
        showAndActivate(*form);
        // With the default service checked, the router tick detects through the second service.
        form->cbRouter->setChecked(true);
        QCOMPARE(form->IPAddress->text(), QStringLiteral("198.51.100.4"));

        QTest::mouseClick(form->rbDynDns, Qt::LeftButton);
        QVERIFY(form->rbDynDns->isChecked());
        // Close hides Panel3 and detects again with the service now chosen, the first one.
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        QVERIFY(form->Panel3->isHidden());
        QCOMPARE(form->IPAddress->text(), QStringLiteral("203.0.113.7"));
        // The captions stay the default hosts whatever the services' addresses are.
        QCOMPARE(form->rbDynDns->text(), QString::fromLatin1(address::DefaultDynDnsHost));
        QCOMPARE(form->rbWhatismyip->text(), QString::fromLatin1(address::DefaultWhatismyipHost));
    }

    void getIP_takesTheAddressFromTheChosenService_data()
    {
        QTest::addColumn<bool>("dynDns");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("switches");
        QTest::addColumn<QString>("expected");
        // clang-format off
        QTest::newRow("first service") << true << QByteArray("<html><body>Current IP Address: 203.0.113.7</body></html>") << QByteArray() << "203.0.113.7";
        QTest::newRow("second service") << false << QByteArray("<p>Your ip is 198.51.100.4 as seen</p>") << QByteArray() << "198.51.100.4";
        // No address on the page is a failed lookup, never empty text to publish.
        QTest::newRow("terminator right after the skip") << true << QByteArray("Address: <b>") << QByteArray() << "127.0.0.1";
        QTest::newRow("only the first marker counts") << false << QByteArray("Your ip is 198.51.100.4 Your ip is 198.51.100.5 ") << QByteArray() << "198.51.100.4";
        QTest::newRow("error status") << true << QByteArray("Address: 203.0.113.7<") << QByteArray("&status=500") << "127.0.0.1";
        // A redirect is not followed, and a location header on a 200 answer also fails the lookup.
        QTest::newRow("redirect") << false << QByteArray("Your ip is 198.51.100.4 ") << QByteArray("&status=302&location=http://127.0.0.1/") << "127.0.0.1";
        QTest::newRow("location on a 200") << true << QByteArray("Address: 203.0.113.7<") << QByteArray("&location=http://127.0.0.1/") << "127.0.0.1";
        QTest::newRow("markup instead of an address") << true << QByteArray("Address: x\"><script>x()</script>") << QByteArray() << "127.0.0.1";
        QTest::newRow("script text instead of an address") << false << QByteArray("Your ip is alert(1); ") << QByteArray() << "127.0.0.1";
        // A body over 70000 bytes and an answer that stalls beyond the limit both fail the lookup.
        QTest::newRow("page larger than a lookup page may be") << true << QByteArray("Address: 203.0.113.7<") << QByteArray("&size=70000") << "127.0.0.1";
        QTest::newRow("answer stalls") << false << QByteArray("Your ip is 198.51.100.4 ") << QByteArray("&stall=6") << "127.0.0.1";
        // clang-format on
    }

    void getIP_takesTheAddressFromTheChosenService()
    {
        QFETCH(bool, dynDns);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, switches);
        QFETCH(QString, expected);
        auto form = makeForm();
        form->setLookupServices(address::dynDnsService(page(body, switches)),
                                address::whatismyipService(page(body, switches)));
        // One second of silence ends a lookup, so the "answer stalls" row (6 seconds) fails
        // quickly.
        address::LookupLimits limits;
        limits.stallSeconds = 1;
        form->setLookupLimits(limits);
        if (dynDns)
            form->rbDynDns->setChecked(true);
        // Ticking already detects once; the field is then reset to "before", so the check sees
        // only what GetIP produces.
        form->cbRouter->setChecked(true);

        form->IPAddress->setText(QStringLiteral("before"));
        QTest::mouseClick(form->GetIP, Qt::LeftButton);
        QCOMPARE(form->IPAddress->text(), expected);
        QVERIFY(form->ListBox1->count() == 0); // failures are silent
    }

    // The box is part of the window's working state: ticking it detects again over IPv6,
    // and the output and the saved settings follow it.
    void ipv6Box_detectsOverIPv6AndWritesTheBracketedScript()
    {
        // The --dual switch asks the server to listen on both address families; without IPv6
        // loopback the test is skipped.
        TestServer dual(QStringLiteral("http_server.py"), {QStringLiteral("--dual")});
        if (!dual.start())
            QSKIP(qPrintable(dual.skipReason().isEmpty() ? QStringLiteral("no IPv6 loopback")
                                                         : dual.skipReason()));
        QTemporaryDir dir;
        auto form = makeForm();
        form->OutputPath = dir.filePath(QStringLiteral("out.tmp"));
        // One service on both families, answering with nothing but an IPv6 address.
        const QByteArray url =
            "http://localhost:" + QByteArray::number(dual.port()) + "/?body=2001%3Adb8%3A%3A5";
        form->setLookupServices(address::dynDnsService(url), address::whatismyipService(url));
        form->cbRouter->setChecked(true);
        // With only an IPv6 address on the page, detection over IPv4 fails and the loopback
        // address is shown.
        QCOMPARE(form->IPAddress->text(), QStringLiteral("127.0.0.1")); // no IPv4 address

        showAndActivate(*form);
        // The click ticks the box, and its handler detects again over IPv6.
        QTest::mouseClick(form->cbIPv6, Qt::LeftButton);
        QVERIFY(form->cbIPv6->isChecked());
        QCOMPARE(form->IPAddress->text(), QStringLiteral("2001:db8::5"));

        form->Makefile(form->IPAddress->text());
        QFile out(form->OutputPath);
        QVERIFY(out.open(QIODevice::ReadOnly));
        // In the script an IPv6 literal is put in brackets inside the URL, with the port left to
        // be appended after the colon.
        QVERIFY(out.readAll().contains("  IP = \"http://[2001:db8::5]:\";\r\n"));
    }

    void getIP_refusedConnectionGivesNoConnectionAddress()
    {
        auto form = makeForm();
        // Nothing listens on port 1 of the loopback address.
        form->setLookupServices(address::dynDnsService("http://127.0.0.1:1/"),
                                address::whatismyipService("http://127.0.0.1:1/"));
        form->cbRouter->setChecked(true);
        QCOMPARE(form->IPAddress->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(form->ListBox1->count(), 0);
    }

    void getIP_withoutRouterTakesTheLocalAddress()
    {
        auto form = makeForm();
        // The router box is unticked by design, so GetIP takes the local address and asks no
        // service.
        form->GetIPClick();
        const QString local = form->IPAddress->text();
        QCOMPARE(local, QString::fromLocal8Bit(address::GetLocalAddress()));
        // The designed placeholder text must have been replaced.
        QVERIFY(local != QStringLiteral("IPAddress"));
    }

    void getIP_neitherServiceChosenGivesNoConnectionWithoutARequest()
    {
        auto form = makeForm();
        form->setLookupServices(
            address::dynDnsService(page("Address: 203.0.113.7<", "&probe=unchosen")),
            address::whatismyipService(page("Your ip is 198.51.100.4 ", "&probe=unchosen")));
        // Unchecking the default leaves neither service chosen.
        form->uncheckRadio(form->rbWhatismyip);
        QVERIFY(!form->rbDynDns->isChecked() && !form->rbWhatismyip->isChecked());
        // With no service chosen, the router tick gives the loopback address without sending any
        // request.
        form->cbRouter->setChecked(true);
        QCOMPARE(form->IPAddress->text(), QStringLiteral("127.0.0.1"));

        // A request made afterwards shows in the server's log; the unchosen one never did.
        form->setLookupServices(
            address::dynDnsService(page("Address: 203.0.113.7<", "&probe=sentinel")),
            address::whatismyipService(page("Your ip is 198.51.100.4 ", "&probe=sentinel")));
        // Choosing a service again, with the sentinel pages, lets a real request happen.
        form->rbDynDns->setChecked(true);
        form->GetIPClick();
        QCOMPARE(form->IPAddress->text(), QStringLiteral("203.0.113.7"));
        // Reading until the sentinel shows gives any earlier request time to reach the log, so the
        // absence check below means something.
        QVERIFY(httpLogShows("probe=sentinel"));
        QVERIFY(!m_httpLog.contains("probe=unchosen"));
    }

    void getIP_whileALookupWaitsLeavesTheAddressToIt()
    {
        auto form = makeForm();
        form->rbDynDns->setChecked(true);
        form->cbRouter->setChecked(true);
        // The first service answers after a two-second delay, which keeps GetIPClick waiting while
        // the timer below fires.
        form->setLookupServices(
            address::dynDnsService(page("Address: 203.0.113.7<", "&delay=2")),
            address::whatismyipService(page("Your ip is 198.51.100.4 ", "&probe=second")));

        form->IPAddress->setText(QStringLiteral("before"));
        qint64 secondTook = -1;
        QString afterSecond;
        bool wasBusy = false;
        // Fires at 300 ms inside the event loop that the waiting first lookup keeps running. It
        // switches to the second service and clicks again, recording whether the client was busy,
        // how long the click took and what the field shows.
        QTimer::singleShot(300, form.get(), [&] {
            wasBusy = form->IdHTTP1->isBusy();
            form->rbWhatismyip->setChecked(true);
            QElapsedTimer clock;
            clock.start();
            QTest::mouseClick(form->GetIP, Qt::LeftButton);
            secondTook = clock.elapsed();
            afterSecond = form->IPAddress->text();
        });
        QElapsedTimer clock;
        clock.start();
        form->GetIPClick();
        // The first call must really have waited on the delayed page.
        QVERIFY(clock.elapsed() >= 1500);

        QVERIFY(wasBusy);
        // The second click must return within 500 ms, without waiting and without touching the
        // address.
        QVERIFY2(secondTook >= 0 && secondTook < 500, qPrintable(QString::number(secondTook)));
        QCOMPARE(afterSecond, QStringLiteral("before"));
        // When the first lookup lands it writes its own answer, even though the service was
        // switched meanwhile.
        QCOMPARE(form->IPAddress->text(), QStringLiteral("203.0.113.7"));

        // Once it has landed, detection runs again, with the service chosen meanwhile.
        form->GetIPClick();
        QCOMPARE(form->IPAddress->text(), QStringLiteral("198.51.100.4"));
        QVERIFY(httpLogShows("probe=second"));
        // Exactly one request with probe=second reached the server: the click during the wait sent
        // none.
        QCOMPARE(m_httpLog.count("probe=second"), 1);
    }

    void logTimeStamp_dateOneBlankAndLongTimeWithoutZone_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QDateTime>("when");
        QTest::addColumn<QString>("expected");
        const QDate day(2024, 3, 5);
        const QLocale us(QLocale::English, QLocale::UnitedStates);
        const QLocale de(QLocale::German, QLocale::Germany);
        // Short date, one blank, long time: 13:05:09 shows as "1:05:09 PM" in the US locale and
        // "13:05:09" in the German one.
        QTest::newRow("afternoon, en_US")
            << us << QDateTime(day, QTime(13, 5, 9)) << "3/5/24 1:05:09 PM";
        QTest::newRow("afternoon, de_DE")
            << de << QDateTime(day, QTime(13, 5, 9)) << "05.03.24 13:05:09";
        QTest::newRow("midnight gives the date only")
            << de << QDateTime(day, QTime(0, 0)) << "05.03.24";
        // Exact midnight gives the date alone even with 999 ms, so milliseconds are ignored.
        QTest::newRow("midnight with a fraction of a second")
            << us << QDateTime(day, QTime(0, 0, 0, 999)) << "3/5/24";
        // Any non-zero second or minute after midnight brings the time back.
        QTest::newRow("one second past midnight")
            << de << QDateTime(day, QTime(0, 0, 1)) << "05.03.24 00:00:01";
        QTest::newRow("one minute past midnight")
            << us << QDateTime(day, QTime(0, 1, 0)) << "3/5/24 12:01:00 AM";
        QTest::newRow("noon") << de << QDateTime(day, QTime(12, 0)) << "05.03.24 12:00:00";
    }

    void logTimeStamp_dateOneBlankAndLongTimeWithoutZone()
    {
        QFETCH(QLocale, locale);
        QFETCH(QDateTime, when);
        QFETCH(QString, expected);
        QCOMPARE(tolvane::app::logTimeStamp(when, locale), expected);
    }

    void withoutTimeZone_dropsZoneFieldsAndTheirBlanks_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zone last") << "HH:mm:ss t"
                                   << "HH:mm:ss";
        QTest::newRow("zone after AM/PM") << "h:mm:ss AP t"
                                          << "h:mm:ss AP";
        QTest::newRow("zone first") << "t HH:mm:ss"
                                    << "HH:mm:ss";
        QTest::newRow("long zone name") << "HH:mm:ss tttt"
                                        << "HH:mm:ss";
        // Removing a zone field between others also removes one of the blanks around it, leaving
        // exactly one.
        QTest::newRow("zone between fields") << "HH:mm t ss"
                                             << "HH:mm ss";
        // A 't' inside quotes is literal text and stays.
        QTest::newRow("quoted t stays") << "HH 'at' mm t"
                                        << "HH 'at' mm";
        // The narrow no-break space some locales use counts as a blank too.
        QTest::newRow("narrow no-break space")
            << QStringLiteral("h:mm:ss\u202fAP\u202ft") << QStringLiteral("h:mm:ss\u202fAP");
        QTest::newRow("no zone") << "HH:mm:ss"
                                 << "HH:mm:ss";
    }

    void withoutTimeZone_dropsZoneFieldsAndTheirBlanks()
    {
        QFETCH(QString, format);
        QFETCH(QString, expected);
        QCOMPARE(tolvane::app::withoutTimeZone(format), expected);
    }

    void addLogEntry_keepsTheNewestLinesOnly()
    {
        auto form = makeForm();
        // Five lines past the cap: entries 0 to MaxLogLines + 4 are added, the oldest five are
        // dropped, and the log holds line5 to line(MaxLogLines + 4).
        for (int i = 0; i < TForm1::MaxLogLines + 5; ++i)
            form->AddLogEntry(QStringLiteral(" :CWD /line") + QString::number(i));
        QCOMPARE(form->ListBox1->count(), TForm1::MaxLogLines);
        QVERIFY(form->ListBox1->item(0)->text().endsWith(QStringLiteral(" :CWD /line5")));
        QVERIFY(form->ListBox1->item(TForm1::MaxLogLines - 1)
                    ->text()
                    .endsWith(QStringLiteral(" :CWD /line") +
                              QString::number(TForm1::MaxLogLines + 4)));
    }

    void addLogEntry_appendsStampedLineWithoutSelectingOrScrolling()
    {
        auto form = makeForm();
        showAndActivate(*form);
        for (int i = 0; i < 60; ++i) {
            // Reading the clock before and after brackets the stamp; if a second boundary falls in
            // between, either value is accepted.
            const QDateTime before = QDateTime::currentDateTime();
            form->AddLogEntry(QStringLiteral(" :CWD /line") + QString::number(i));
            const QDateTime after = QDateTime::currentDateTime();
            const QString line = form->ListBox1->item(form->ListBox1->count() - 1)->text();
            const QString suffix = QStringLiteral(" :CWD /line") + QString::number(i);
            QVERIFY(line.endsWith(suffix));
            // Chopping the known suffix leaves exactly the stamp, so it can be compared whole.
            const QString stamp = line.chopped(suffix.size());
            QVERIFY2(stamp == tolvane::app::logTimeStamp(before, QLocale::system()) ||
                         stamp == tolvane::app::logTimeStamp(after, QLocale::system()),
                     qPrintable(stamp));
        }
        QCOMPARE(form->ListBox1->count(), 60);
        // The first line is still line0, so 60 lines stay well below the cap.
        QCOMPARE(form->ListBox1->item(0)->text().right(10),
                 QStringLiteral(" :CWD /line0").right(10));
        // Adding lines selects none of them.
        QVERIFY(form->ListBox1->selectedItems().isEmpty());
        // Sixty lines overflow the view, so the scroll bar has a range; QTRY waits for layout.
        QTRY_VERIFY(form->ListBox1->verticalScrollBar()->maximum() > 0);
        // The view stays at the top instead of following new lines, and row 0 is the one at the
        // top edge.
        QCOMPARE(form->ListBox1->verticalScrollBar()->value(), 0);
        QCOMPARE(form->ListBox1->indexAt(QPoint(2, 2)).row(), 0);
    }

    void saveLog_writesEveryLineWithCrLfReplacingTheFile_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("lines replace a longer file")
            << QStringList{QStringLiteral("05.03.24 13:05:09 :Connecting"),
                           QStringLiteral("05.03.24 : Last uploaded IP is same as current")}
            << QByteArray("05.03.24 13:05:09 :Connecting\r\n"
                          "05.03.24 : Last uploaded IP is same as current\r\n");
        // An empty log still replaces the file, leaving zero bytes.
        QTest::newRow("empty log gives an empty file") << QStringList{} << QByteArray();
    }

    void saveLog_writesEveryLineWithCrLfReplacingTheFile()
    {
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("activity.log"));
        {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(500, 'o'));
        }
        auto form = makeForm();
        form->ListBox1->addItems(lines);
        // The dialog double answers the save request with this path.
        m_dialogs.saveAnswer = path;
        QTest::mouseClick(form->btnSaveLog, Qt::LeftButton);

        // A successful save shows no message, and the log keeps its lines.
        QCOMPARE(m_dialogs.messages, QStringList());
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), expected);
        QCOMPARE(form->ListBox1->count(), lines.size());
    }

    void saveLog_asksWithTheLogFilterAndOffersTheLastName()
    {
        QTemporaryDir dir;
        auto form = makeForm();
        form->AddLogEntry(QStringLiteral(" :Connecting"));
        m_dialogs.saveAnswer = dir.filePath(QStringLiteral("first.log"));
        form->btnSaveLogClick();
        // nullopt makes the dialog answer as if cancelled.
        m_dialogs.saveAnswer = std::nullopt;
        form->btnSaveLogClick();

        QCOMPARE(m_dialogs.saveRequests.size(), 2);
        const FileDialogRequest &first = m_dialogs.saveRequests.at(0);
        // The first request uses no title and starts in the application folder with no file
        // preselected.
        QCOMPARE(first.title, QString());
        QCOMPARE(first.filter, QStringLiteral("Text files (*.txt)|*.txt"));
        QCOMPARE(first.defaultSuffix, QStringLiteral("log"));
        QCOMPARE(first.directory, QCoreApplication::applicationDirPath());
        QCOMPARE(first.selectedFile, QString());
        // The second request offers the name chosen the first time, even though that save went to
        // another folder.
        QCOMPARE(m_dialogs.saveRequests.at(1).selectedFile,
                 dir.filePath(QStringLiteral("first.log")));
    }

    void saveLog_cancelWritesNothing()
    {
        QTemporaryDir dir;
        auto form = makeForm();
        form->AddLogEntry(QStringLiteral(" :Connecting"));
        m_dialogs.saveAnswer = std::nullopt;
        QTest::mouseClick(form->btnSaveLog, Qt::LeftButton);
        QCOMPARE(m_dialogs.saveRequests.size(), 1);
        // Cancelling writes nothing: the folder stays empty and no message appears.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(m_dialogs.messages, QStringList());
        QCOMPARE(form->ListBox1->count(), 1);
    }

    void saveLog_unwritablePathShowsTheFailureAndKeepsTheLog()
    {
        QTemporaryDir dir;
        // The subfolder does not exist, so the file cannot be created.
        const QString path = dir.filePath(QStringLiteral("missing/activity.log"));
        auto form = makeForm();
        form->AddLogEntry(QStringLiteral(" :Connecting"));
        form->AddLogEntry(QStringLiteral(" :Disconnected"));
        const QStringList before = {form->ListBox1->item(0)->text(),
                                    form->ListBox1->item(1)->text()};
        m_dialogs.saveAnswer = path;
        QTest::mouseClick(form->btnSaveLog, Qt::LeftButton);

        // The failure is shown as a message naming the path; the log is left as it was.
        QCOMPARE(
            m_dialogs.messages,
            QStringList{
                QStringLiteral("Cannot create file \"%1\". No such file or directory").arg(path)});
        QCOMPARE(form->ListBox1->count(), 2);
        QCOMPARE(form->ListBox1->item(0)->text(), before.at(0));
        QCOMPARE(form->ListBox1->item(1)->text(), before.at(1));
        QVERIFY(!QFile::exists(path));
    }

    void readiness_completeFormEnablesStartingAndAnEmptyPasswordUndoesIt()
    {
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        fillRemote(*form);
        // The second service's page from makeForm gives this address.
        QCOMPARE(form->IPAddress->text(), QStringLiteral("198.51.100.250"));
        QVERIFY(form->btnStart->isEnabled());
        QVERIFY(form->cbAutoStart->isEnabled());
        form->cbAutoStart->setChecked(true);

        // An empty password disables starting and auto-start and unticks auto-start, but Upload
        // stays enabled.
        form->Password->clear();
        QVERIFY(!form->btnStart->isEnabled());
        QVERIFY(!form->cbAutoStart->isEnabled());
        QVERIFY(!form->cbAutoStart->isChecked());
        QVERIFY(form->btnFTP->isEnabled());

        // Without a remote name Upload is disabled as well.
        form->RemoteFile->clear();
        QVERIFY(!form->btnFTP->isEnabled());
    }

    void readiness_noConnectionBlocksStartingButNotUploading()
    {
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir, false);
        fillRemote(*form);
        // Failed detection shows the loopback address, which blocks starting but not a manual
        // upload.
        QCOMPARE(form->IPAddress->text(), QStringLiteral("127.0.0.1"));
        QVERIFY(!form->btnStart->isEnabled());
        QVERIFY(!form->cbAutoStart->isEnabled());
        QVERIFY(form->btnFTP->isEnabled());
    }

    void readiness_templateModeNeedsATemplatePath()
    {
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        form->rbTemplate->setChecked(true);
        fillRemote(*form, QStringLiteral("index.htm"));
        QVERIFY(!form->btnStart->isEnabled());
        // Any path enables starting; the template file need not exist for this.
        form->LocalFile->setText(dir.filePath(QStringLiteral("page.htm")));
        QVERIFY(form->btnStart->isEnabled());
    }

    void modeSwitch_data()
    {
        QTest::addColumn<bool>("toTemplate");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("index.js becomes index.htm") << true << "index.js"
                                                    << "index.htm";
        QTest::newRow("index.html stays") << true << "index.html"
                                          << "index.html";
        // Switching to template mode turns a .js name into .htm, keeps a name ending in .html, and
        // lowers the case of an .HTM extension.
        QTest::newRow("INDEX.HTM becomes INDEX.htm") << true << "INDEX.HTM"
                                                     << "INDEX.htm";
        // An empty name gets the extension alone.
        QTest::newRow("empty name becomes .htm") << true << ""
                                                 << ".htm";
        QTest::newRow("page.htm becomes page.js") << false << "page.htm"
                                                  << "page.js";
        QTest::newRow("empty name becomes .js") << false << ""
                                                << ".js";
        // The extension is taken from the last dot anywhere in the name, even before a slash, so
        // "site.old/index" loses "old/index".
        QTest::newRow("a slash does not end the extension") << false << "site.old/index"
                                                            << "site.js";
    }

    void modeSwitch()
    {
        QFETCH(bool, toTemplate);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        // The switch to script mode must start from template mode, because script mode is the
        // designed start.
        if (!toTemplate)
            form->rbTemplate->setChecked(true);
        // Setting the text does not change the name; only the mode switch on the next line does.
        form->RemoteFile->setText(before);
        (toTemplate ? form->rbTemplate : form->rbJSFile)->setChecked(true);
        QCOMPARE(form->RemoteFile->text(), after);
        // Template mode disables the comments option and enables the template path, its label and
        // Browse; script mode does the reverse.
        QCOMPARE(form->cbComments->isEnabled(), !toTemplate);
        QCOMPARE(form->LocalFile->isEnabled(), toTemplate);
        QCOMPARE(form->Label8->isEnabled(), toTemplate);
        QCOMPARE(form->BrowseLocal->isEnabled(), toTemplate);
        // In template mode the template's existence has the last word on "Upload".
        QCOMPARE(form->btnFTP->isEnabled(), !toTemplate);
    }

    void modeSwitch_toTemplateWithAnExistingTemplateEnablesUpload()
    {
        QTemporaryDir dir;
        const QString templatePath = dir.filePath(QStringLiteral("page.htm"));
        QFile t(templatePath);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.close();
        auto form = makeReadyToFill(dir);
        form->LocalFile->setText(templatePath);
        form->rbTemplate->setChecked(true);
        // With an existing template, Upload is enabled in template mode.
        QVERIFY(form->btnFTP->isEnabled());
    }

    void remoteFileExit_data()
    {
        QTest::addColumn<bool>("templateMode");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("after");
        QTest::newRow("script: page.htm") << false << "page.htm"
                                          << "page.js";
        QTest::newRow("script: page") << false << "page"
                                      << "page.js";
        QTest::newRow("script: site.old/index") << false << "site.old/index"
                                                << "site.js";
        QTest::newRow("template: page.html stays") << true << "page.html"
                                                   << "page.html";
        QTest::newRow("template: page.htm stays") << true << "page.htm"
                                                  << "page.htm";
        // Only exact lowercase .html or .htm stay; any other extension in template mode becomes
        // .htm.
        QTest::newRow("template: page.HTML") << true << "page.HTML"
                                             << "page.htm";
        QTest::newRow("template: page.js") << true << "page.js"
                                           << "page.htm";
    }

    void remoteFileExit()
    {
        QFETCH(bool, templateMode);
        QFETCH(QString, typed);
        QFETCH(QString, after);
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        if (templateMode)
            form->rbTemplate->setChecked(true);
        showAndActivate(*form);
        // The field must really hold focus, or losing it later would run no exit handling.
        form->RemoteFile->setFocus();
        QTRY_VERIFY(form->RemoteFile->hasFocus());
        form->RemoteFile->setText(typed);
        QCOMPARE(form->RemoteFile->text(), typed); // nothing changes it while typing
        // Moving focus away runs the exit handling; QTRY waits for the focus events to be
        // processed.
        form->Username->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(form->RemoteFile->text(), after);
    }

    void browse_cancelledWithoutTemplateEmptiesTheRemoteName()
    {
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        form->rbTemplate->setChecked(true);
        form->RemoteFile->setText(QStringLiteral("index.htm"));
        // reset() leaves no answer, so the open dialog returns as cancelled.
        m_dialogs.openAnswer.reset();
        QTest::mouseClick(form->BrowseLocal, Qt::LeftButton);
        // Cancelling with no template chosen empties the remote name too, which disables Upload.
        QCOMPARE(form->RemoteFile->text(), QString());
        QCOMPARE(form->LocalFile->text(), QString());
        QVERIFY(!form->btnFTP->isEnabled());

        QCOMPARE(m_dialogs.openRequests.size(), 1);
        const FileDialogRequest &request = m_dialogs.openRequests.first();
        // The request's title, filter, default suffix and starting folder are checked as passed to
        // the dialog.
        QCOMPARE(request.title, QStringLiteral("Select Template.."));
        QCOMPARE(request.filter, QStringLiteral("HTML files (*.htm. *.html)|*.htm;*.html|"
                                                "Script files (*.js)|*.js"));
        QCOMPARE(request.defaultSuffix, QStringLiteral("htm"));
        QCOMPARE(request.directory, QCoreApplication::applicationDirPath());
    }

    void browse_confirmedTakesTheTemplateAndItsNameAndOffersItAgain()
    {
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        form->rbTemplate->setChecked(true);
        fillRemote(*form, QStringLiteral("old.htm"));
        // A name that does not exist yet is accepted.
        const QString chosen = dir.filePath(QStringLiteral("my.site/new page.htm"));
        m_dialogs.openAnswer = chosen;
        QTest::mouseClick(form->BrowseLocal, Qt::LeftButton);
        QCOMPARE(form->LocalFile->text(), chosen);
        // The remote name becomes the chosen file's name alone, with no folder.
        QCOMPARE(form->RemoteFile->text(), QStringLiteral("new page.htm"));
        QVERIFY(form->btnStart->isEnabled());

        m_dialogs.openAnswer.reset();
        QTest::mouseClick(form->BrowseLocal, Qt::LeftButton);
        // The next browse offers the chosen path again, and cancelling it keeps the template path.
        QCOMPARE(m_dialogs.openRequests.last().selectedFile, chosen);
        QCOMPARE(form->LocalFile->text(), chosen);
    }

    void create_scriptNeedsARemoteName()
    {
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        form->rbTemplate->setChecked(true);
        // Switching back to script mode turns the empty name into ".js", which counts as no name.
        form->rbJSFile->setChecked(true); // an empty name became ".js"
        QCOMPARE(form->RemoteFile->text(), QStringLiteral(".js"));
        form->btnCreateClick();
        QCOMPARE(m_dialogs.messages, QStringList{QStringLiteral("Remote filename is required.")});
        // No output file is written after the message.
        QVERIFY(!QFile::exists(form->OutputPath));
    }

    void create_scriptIsWrittenWithTheFreshlyDetectedAddress()
    {
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        fillRemote(*form);
        // A stale address in the field is ignored, because Create detects again before writing.
        form->IPAddress->setText(QStringLiteral("192.0.2.1")); // stale
        form->btnCreateClick();
        QFile out(form->OutputPath);
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QByteArray text = out.readAll();
        QVERIFY(text.contains("  IP = \"http://198.51.100.250:\";\r\n"));
        // The comment in the script names the remote file in its usage line.
        QVERIFY(
            text.contains("// <script src=\"[path/]ip.js\" type=\"text/javascript\"></script>"));
        QVERIFY(m_dialogs.messages.isEmpty());
    }

    void create_templateIsFilledWithTheAddressShown()
    {
        QTemporaryDir dir;
        const QString templatePath = dir.filePath(QStringLiteral("page.htm"));
        QFile t(templatePath);
        QVERIFY(t.open(QIODevice::WriteOnly));
        // The template's single line ends in LF; the output has CRLF.
        t.write("<a href=\"http://{ip}:8080/\">home</a>\n");
        t.close();
        auto form = makeReadyToFill(dir);
        form->rbTemplate->setChecked(true);
        form->LocalFile->setText(templatePath);
        form->btnCreateClick();
        QFile out(form->OutputPath);
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), QByteArray("<a href=\"http://198.51.100.250:8080/\">home</a>\r\n"));
        // The template exists, so Create asks for no file.
        QVERIFY(m_dialogs.openRequests.isEmpty());
    }

    void create_templateMissingAndDialogCancelledWritesNothing()
    {
        QTemporaryDir dir;
        auto form = makeReadyToFill(dir);
        form->rbTemplate->setChecked(true);
        form->LocalFile->setText(dir.filePath(QStringLiteral("gone.htm")));
        m_dialogs.openAnswer.reset();
        // With the template missing, Create asks for one; cancelling writes no output.
        form->btnCreateClick();
        QCOMPARE(m_dialogs.openRequests.size(), 1);
        QVERIFY(!QFile::exists(form->OutputPath));
    }

    void upload_logsTheDocumentedSequence_data()
    {
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("remoteDir");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("published");

// The log suffix of a PUT line: three blanks and the uploaded address in parentheses.
#define PUT "   (198.51.100.250)"
        QTest::newRow("success into a directory")
            << QStringList() << "secret"
            << "www"
            << lines({" :Connecting", " :CWD /", " :CWD /www", " :PUT www/ip.js" PUT,
                      " :Disconnected"})
            << true;
        // With no directory only the root change is logged, and the file goes to /ip.js.
        QTest::newRow("success without a directory")
            << QStringList() << "secret"
            << "" << lines({" :Connecting", " :CWD /", " :PUT /ip.js" PUT, " :Disconnected"})
            << true;
        // An absolute directory keeps its leading slash in the PUT line.
        QTest::newRow("success into an absolute directory")
            << QStringList() << "secret"
            << "/www"
            << lines({" :Connecting", " :CWD /", " :CWD /www", " :PUT /www/ip.js" PUT,
                      " :Disconnected"})
            << true;
        // A refused login logs no directory change, and Disconnected comes before the error.
        QTest::newRow("login refused")
            << QStringList() << "wrong"
            << "www"
            << lines({" :Connecting", " :Disconnected", "+++Error",
                      " :Reason: login refused (530 Authentication failed.)"})
            << false;
        QTest::newRow("directory change refused")
            << QStringList() << "secret"
            << "nowhere"
            << lines({" :Connecting", " :CWD /", "+++Error",
                      " :Reason: directory change refused (550 No such file or directory.)",
                      " :Disconnected"})
            << false;
        // --refuse makes the server answer STOR with the given code.
        QTest::newRow("transfer refused")
            << lines({"--refuse", "STOR=552"}) << "secret"
            << "www"
            << lines({" :Connecting", " :CWD /", " :CWD /www", "+++Error",
                      " :Reason: upload refused (552 Refused by the test server.)",
                      " :Disconnected"})
            << false;
        // --drop makes the server close the connection on STOR; Disconnected is logged before the
        // error.
        QTest::newRow("server hangs up during the transfer")
            << lines({"--drop", "STOR"}) << "secret"
            << "www"
            << lines({" :Connecting", " :CWD /", " :CWD /www", " :Disconnected", "+++Error",
                      " :Reason: the server closed the connection"})
            << false;
#undef PUT
    }

    void upload_logsTheDocumentedSequence()
    {
        QFETCH(QStringList, serverArguments);
        QFETCH(QString, password);
        QFETCH(QString, remoteDir);
        QFETCH(QStringList, expected);
        QFETCH(bool, published);

        QTemporaryDir dir, root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer server = ftpServer(root, serverArguments);
        QVERIFY(server.start());
        auto form = makeUploader(dir, server, remoteDir);
        form->Password->setText(password);
        // Set to an address that differs from the detected one, so success visibly replaces it and
        // failure leaves it.
        form->LastUploadedIP = QStringLiteral("192.0.2.1");
        form->ListBox1->clear();

        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        QStringList actual = logSuffixes(*form);
        // Only the start of the reason is fixed; anything the reason adds after it is cut off
        // before comparing.
        if (!published && actual.size() == expected.size()) // the reason's wording may go on
            actual.last().truncate(expected.last().size());
        QCOMPARE(actual, expected);
        QCOMPARE(form->LastUploadedIP,
                 published ? QStringLiteral("198.51.100.250") : QStringLiteral("192.0.2.1"));
        // The connection is closed afterwards whether or not the upload succeeded.
        QVERIFY(!form->FtpConnected);
        if (published) {
            QFile out(form->OutputPath);
            QVERIFY(out.open(QIODevice::ReadOnly));
            const QString remote = root.filePath(remoteDir.isEmpty() ? QStringLiteral("ip.js")
                                                                     : QStringLiteral("www/ip.js"));
            QFile onServer(remote);
            QVERIFY(onServer.open(QIODevice::ReadOnly));
            // Sent as text: the server keeps its own line ends.
            QCOMPARE(onServer.readAll(), out.readAll().replace("\r\n", "\n"));
        }
    }

    void upload_goesOnAfterTheMissingRemoteNameMessage()
    {
        QTemporaryDir dir, root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer server = ftpServer(root);
        QVERIFY(server.start());
        auto form = makeUploader(dir, server);
        // ".js" counts as a missing name: the message is shown, and the upload still starts.
        form->RemoteFile->setText(QStringLiteral(".js"));
        form->ListBox1->clear();
        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        QCOMPARE(m_dialogs.messages, QStringList{QStringLiteral("Remote filename is required.")});
        QCOMPARE(logSuffixes(*form).first(), QStringLiteral(" :Connecting"));
    }

    void upload_publishesToVsftpd()
    {
        QTemporaryDir dir, root;
        TestServer server(QStringLiteral("vsftpd_server.py"),
                          {QStringLiteral("--root"), root.path()});
        // The test is skipped when the server gives a reason and fails when it simply did not
        // start.
        if (!server.start()) {
            if (!server.skipReason().isEmpty())
                QSKIP(qPrintable(server.skipReason()));
            QFAIL("vsftpd did not start");
        }
        auto form = makeUploader(dir, server);
        // This server takes an anonymous login.
        form->Username->setText(QStringLiteral("anonymous"));
        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        QCOMPARE(logSuffixes(*form),
                 lines({" :Connecting", " :CWD /", " :CWD /www",
                        " :PUT www/ip.js   (198.51.100.250)", " :Disconnected"}));
        QFile out(form->OutputPath), onServer(root.filePath(QStringLiteral("www/ip.js")));
        QVERIFY(out.open(QIODevice::ReadOnly) && onServer.open(QIODevice::ReadOnly));
        // Here the stored bytes equal the local file exactly, line ends included.
        QCOMPARE(onServer.readAll(), out.readAll());
    }

    void upload_twiceLeavesOneCopy()
    {
        QTemporaryDir dir, root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer server = ftpServer(root);
        QVERIFY(server.start());
        auto form = makeUploader(dir, server);
        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        QFile onServer(root.filePath(QStringLiteral("www/ip.js")));
        QVERIFY(onServer.open(QIODevice::ReadOnly));
        // The second upload replaces the file, so the function text occurs once.
        QCOMPARE(onServer.readAll().count("function address(port)"), 1);
        QCOMPARE(logSuffixes(*form).count(QStringLiteral(" :Connecting")), 2);
    }

    void upload_timerFollowsTheInterval_data()
    {
        QTest::addColumn<int>("interval");
        QTest::newRow("manual") << 0;
        QTest::newRow("every 10 seconds") << 10;
    }

    void upload_timerFollowsTheInterval()
    {
        QFETCH(int, interval);
        QTemporaryDir dir, root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer server = ftpServer(root);
        QVERIFY(server.start());
        auto form = makeUploader(dir, server);
        form->SpinEdit1->setValue(interval);
        const QString panel = form->Panel1->text();
        // A count left from before shows that the upload resets it to the interval.
        form->Schedule.SecondsLeft = 3;
        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        // The timer runs only with a non-zero interval; the panel text is left as it was.
        QCOMPARE(form->Timer1->isActive(), interval != 0);
        QCOMPARE(form->Schedule.SecondsLeft, interval);
        QCOMPARE(form->Panel1->text(), panel);
    }

    // A file left where the output goes, by a run that did not end cleanly, is no output
    // of this one: it goes at once, so no upload can send it as if it were current.
    void leftOverOutput_isRemovedAtStart()
    {
        QTemporaryDir dir;
        const QString settings = dir.filePath(QStringLiteral("left-over.ini"));
        // The output path is derived from the settings path, so the file is written before the
        // window exists.
        const QString output = tolvane::app::outputPath(settings);
        QVERIFY(writeFile(output, "IP = \"http://192.0.2.1:\";"));
        // Building the window with these settings removes the left-over file.
        TForm1 form(QStringList{QStringLiteral("tolvane"), QStringLiteral("--settings"), settings});
        QCOMPARE(form.OutputPath, output);
        QVERIFY(!QFileInfo::exists(output));
    }

    // Upload in template mode sends the template as it is now, filled in with the
    // address shown: the first time (no output yet) and after the template was edited.
    void upload_templateModeSendsTheTemplateAsItIsNow()
    {
        QTemporaryDir dir, root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer server = ftpServer(root);
        QVERIFY(server.start());
        auto form = makeUploader(dir, server);
        const QString tpl = dir.filePath(QStringLiteral("home.htm"));
        QVERIFY(writeFile(tpl, "<a href=\"http://{IP}:8080/\">first</a>\n"));
        form->rbTemplate->setChecked(true);
        form->LocalFile->setText(tpl);
        form->RemoteFile->setText(QStringLiteral("home.htm"));
        form->LastUploadedIP = QStringLiteral("192.0.2.1");
        form->ListBox1->clear();
        // No output exists yet, so the first upload must build it from the template.
        QVERIFY(!QFile::exists(form->OutputPath));
        const QString remote = root.filePath(QStringLiteral("www/home.htm"));

        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        QCOMPARE(readFile(remote),
                 QByteArray("<a href=\"http://198.51.100.250:8080/\">first</a>\n"));
        QVERIFY(
            logSuffixes(*form).contains(QStringLiteral(" :PUT www/home.htm   (198.51.100.250)")));
        QCOMPARE(form->LastUploadedIP, QStringLiteral("198.51.100.250"));

        // Editing the template between uploads changes what the second upload sends.
        QVERIFY(writeFile(tpl, "<a href=\"http://{IP}:8080/\">edited</a>\n"));
        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        QCOMPARE(readFile(remote),
                 QByteArray("<a href=\"http://198.51.100.250:8080/\">edited</a>\n"));
        // Neither upload shows a message.
        QCOMPARE(m_dialogs.messages, QStringList());
    }

    // A file that cannot be written is a failed upload before anything is sent: a click
    // shows why, a scheduled check logs it; the server and the last address stay.
    void upload_outputThatCannotBeWrittenSendsNothing_data()
    {
        QTest::addColumn<bool>("useTemplate");
        QTest::addColumn<bool>("scheduled");
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("template missing, clicked") << true << false << QStringLiteral("template");
        QTest::newRow("script, output folder missing, clicked")
            << false << false << QStringLiteral("folder");
        QTest::newRow("template, output folder missing, clicked")
            << true << false << QStringLiteral("folder");
        QTest::newRow("script, output folder missing, scheduled")
            << false << true << QStringLiteral("folder");
        QTest::newRow("template missing, scheduled") << true << true << QStringLiteral("template");
    }
    void upload_outputThatCannotBeWrittenSendsNothing()
    {
        QFETCH(bool, useTemplate);
        QFETCH(bool, scheduled);
        QFETCH(QString, obstacle);
        QTemporaryDir dir, root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        // --log-commands makes the server print each command, so the absence of USER shows that no
        // login was tried.
        TestServer server = ftpServer(root, {QStringLiteral("--log-commands")});
        QVERIFY(server.start());
        auto form = makeUploader(dir, server);
        QString tpl = dir.filePath(QStringLiteral("home.htm"));
        QVERIFY(writeFile(tpl, "{IP}\n"));
        // The real template was written first; switching to a missing path makes it the only
        // obstacle.
        if (obstacle == QLatin1String("template"))
            tpl = dir.filePath(QStringLiteral("missing.htm"));
        if (obstacle == QLatin1String("folder"))
            form->OutputPath = dir.filePath(QStringLiteral("gone/out.tmp"));
        if (useTemplate) {
            form->rbTemplate->setChecked(true);
            form->LocalFile->setText(tpl);
            form->RemoteFile->setText(QStringLiteral("ip.htm"));
        }
        form->LastUploadedIP = QStringLiteral("192.0.2.1");
        if (scheduled) {
            // A one-second interval with SecondsLeft at 1 makes the next Timer1Timer call run a
            // check. The hour-long timer interval keeps Timer1 from firing on its own. The
            // connection-up message is marked as already logged, and the log is then expected to
            // hold the failure line alone.
            form->SpinEdit1->setValue(1);
            form->Timer1->setInterval(3600 * 1000);
            form->Schedule.SecondsLeft = 1;
            form->Schedule.setConnectionUpLogged();
        }
        form->ListBox1->clear();

        const QString why =
            obstacle == QLatin1String("template")
                ? QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(tpl)
                : QStringLiteral("Cannot create file \"%1\". No such file or directory")
                      .arg(form->OutputPath);
        if (scheduled) {
            // Calling the handler directly runs one tick without waiting for the timer.
            form->Timer1Timer();
            QCOMPARE(logSuffixes(*form), QStringList{QStringLiteral(": Check failed: ") + why});
            QCOMPARE(m_dialogs.messages, QStringList());
            // After the failure the count is back at the interval of one second.
            QCOMPARE(form->Schedule.SecondsLeft, 1); // counting again
        } else {
            QTest::mouseClick(form->btnFTP, Qt::LeftButton);
            QCOMPARE(m_dialogs.messages, QStringList{why});
            QCOMPARE(logSuffixes(*form), QStringList());
        }
        QCOMPARE(form->LastUploadedIP, QStringLiteral("192.0.2.1"));
        QVERIFY(!server.readOutput().contains("CMD USER"));
        // Nothing reached the server's directory.
        QCOMPARE(QDir(root.filePath(QStringLiteral("www"))).entryList(QDir::Files), QStringList());
    }

    // Without a router, a host name that does not resolve gives no address: Upload says
    // so and sends nothing, and the schedule reports it as a lost connection with why.
    void upload_withoutAnAddressSendsNothing()
    {
        // A host name of this process's own: the machine's stays as it is.
        if (::unshare(CLONE_NEWUTS) != 0)
            QSKIP("this process may not have a host name of its own");
        // One byte is kept back, so the zero-filled buffer always ends the name.
        char saved[256] = {};
        QCOMPARE(::gethostname(saved, sizeof saved - 1), 0);
        // The .invalid top-level name is reserved and never resolves.
        const QByteArray unknown = "no-such-host.invalid";
        QCOMPARE(::sethostname(unknown.constData(), size_t(unknown.size())), 0);
        // The guard restores the saved name when the scope ends, including when a failed check
        // returns early.
        const struct Restore
        {
            const char *name;
            ~Restore() { ::sethostname(name, std::strlen(name)); }
        } restore{saved};

        QTemporaryDir dir, root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer server = ftpServer(root, {QStringLiteral("--log-commands")});
        QVERIFY(server.start());
        auto form = makeUploader(dir, server);
        // Unticking takes the local address from the host name, which resolves to nothing, so the
        // field is empty.
        form->cbRouter->setChecked(false);
        QCOMPARE(form->IPAddress->text(), QString());
        form->LastUploadedIP = QStringLiteral("192.0.2.1");
        form->ListBox1->clear();

        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        QCOMPARE(m_dialogs.messages,
                 QStringList{QStringLiteral("No address was detected, so nothing is uploaded.")});
        QCOMPARE(logSuffixes(*form), QStringList());

        // The same scheduling setup as in the test above makes Timer1Timer run one check at once.
        form->SpinEdit1->setValue(1);
        form->Timer1->setInterval(3600 * 1000);
        form->Schedule.SecondsLeft = 1;
        form->Timer1Timer();
        QCOMPARE(logSuffixes(*form), lines({": Internet Connection Lost",
                                            " :Reason: the machine's host name gives no address"}));
        QCOMPARE(form->LastUploadedIP, QStringLiteral("192.0.2.1"));
        QVERIFY(!server.readOutput().contains("CMD USER"));
        QCOMPARE(QDir(root.filePath(QStringLiteral("www"))).entryList(QDir::Files), QStringList());
    }

    void upload_secondClickWhileWaitingStartsNothingAndTheWindowKeepsTicking()
    {
        QTemporaryDir dir, root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        // --silent STOR makes the server leave STOR unanswered, so the upload waits until the
        // two-second stall limit.
        TestServer server = ftpServer(root, {QStringLiteral("--silent"), QStringLiteral("STOR")});
        QVERIFY(server.start());
        auto form = makeUploader(dir, server);
        int ticks = 0;
        QTimer ticker;
        // Counts ticks every 200 ms while the upload waits; the third tick clicks Upload again.
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (++ticks == 3)
                QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        });
        ticker.start(200);
        QTest::mouseClick(form->btnFTP, Qt::LeftButton);
        // At least five ticks means the event loop kept running for a second or more during the
        // upload.
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        const QStringList log = logSuffixes(*form);
        // The second click started no second connection, and the first upload ended with an error.
        QCOMPARE(log.count(QStringLiteral(" :Connecting")), 1);
        QVERIFY(log.contains(QStringLiteral("+++Error")));
    }

    void close_duringAnUploadAbortsIt()
    {
        QTemporaryDir dir, root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer server = ftpServer(root, {QStringLiteral("--silent"), QStringLiteral("STOR")});
        QVERIFY(server.start());
        auto form = makeUploader(dir, server);
        tolvane::publish::UploadLimits limits;
        // A 30-second stall limit means only the close can end the upload within the 5 seconds
        // checked below.
        limits.stallSeconds = 30;
        form->setUploadLimits(limits);
        // Closing half a second in runs inside the event loop the waiting upload keeps running.
        QTimer::singleShot(500, form.get(), [&] { form->close(); });
        QElapsedTimer clock;
        clock.start();
        form->btnFTPClick();
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        const QStringList log = logSuffixes(*form);
        // The log gives the cancellation as the reason.
        QVERIFY2(log.contains(QStringLiteral(" :Reason: the upload was cancelled")),
                 qPrintable(log.join(u'|')));
    }

    void clearLog_removesAllLinesAndLoggingGoesOn()
    {
        auto form = makeForm();
        for (int i = 0; i < 5; ++i)
            form->AddLogEntry(QStringLiteral(" :Connecting"));
        // Clear Log empties the list, and logging then goes on from an empty list.
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(form->ListBox1->count(), 0);
        form->AddLogEntry(QStringLiteral("+++Error"));
        QCOMPARE(form->ListBox1->count(), 1);
        QVERIFY(form->ListBox1->item(0)->text().endsWith(QStringLiteral("+++Error")));
    }
};

int main(int argc, char **argv)
{
    // The application object must exist before the look is set up and before any widget is
    // created.
    tolvane::app::Application app(argc, argv);
    tolvane::look::setUpApplication();
    TestTForm1 test;
    // Runs the slots in declaration order, with the command-line arguments passed on to Qt Test.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_tform1.moc"
