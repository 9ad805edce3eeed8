#include "window/tform1.h"

#include "look/look.h"
#include "plugins/module.h"
#include "publish/filenames.h"
#include "publish/outputwriter.h"
#include "publish/textfile.h"
#include "service/commandline.h"
#include "service/engine.h"
#include "service/hook.h"
#include "service/logstamp.h"
#include "service/paths.h"
#include "settings/settings.h"
#include "window/application.h"
#include "window/autostart.h"
#include "window/dialogs.h"
#include "window/notifier.h"
#include "window/stateicon.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFocusEvent>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QScreen>
#include <QShowEvent>
#include <QStyleOptionGroupBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <qdrawutil.h>
#include <stdexcept>

// The help document and the icon live in this library's resources, which a static
// library links in only when asked; the macro works outside namespaces only.
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace tolvane::app {

namespace {

// The look the window was designed with: passwords masked with "+", and group
// frames drawn as an etched line through the middle of the caption, so that the
// controls placed beside a caption sit on that line as designed. (Fusion puts the
// frame a full caption height lower, which cuts through those controls.)
class FormStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '+';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl part,
                         const QWidget *widget) const override
    {
        const auto *box = qstyleoption_cast<const QStyleOptionGroupBox *>(option);
        if (control != CC_GroupBox || !box || box->text.isEmpty())
            return QProxyStyle::subControlRect(control, option, part, widget);
        const int titleHeight = box->fontMetrics.height();
        if (part == SC_GroupBoxFrame)
            return box->rect.adjusted(0, titleHeight / 2, 0, 0);
        if (part == SC_GroupBoxLabel)
            return {box->rect.left() + TitleIndent, box->rect.top(),
                    box->fontMetrics.horizontalAdvance(box->text) + 2, titleHeight};
        return QProxyStyle::subControlRect(control, option, part, widget);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                            QPainter *painter, const QWidget *widget) const override
    {
        const auto *box = qstyleoption_cast<const QStyleOptionGroupBox *>(option);
        if (control != CC_GroupBox || !box || box->text.isEmpty()) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        const QRect frame = subControlRect(control, option, SC_GroupBoxFrame, widget);
        const QRect label = subControlRect(control, option, SC_GroupBoxLabel, widget);
        painter->save();
        painter->setClipRegion(QRegion(box->rect) - label.adjusted(-2, 0, 2, 0));
        qDrawShadeRect(painter, frame, box->palette, true, 1, 0);
        painter->restore();
        drawItemText(painter, label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextHideMnemonic,
                     box->palette, box->state & State_Enabled, box->text, QPalette::WindowText);
    }

private:
    static constexpr int TitleIndent = 8;
};

// A plain QWidget shows itself to assistive technology as a filler; this one is the
// program's main window.
QAccessibleInterface *accessibleForm(const QString &key, QObject *object)
{
    if (key == QLatin1String("tolvane::app::TForm1") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

// The window's outer size as designed; on Linux the window manager adds its own frame.
constexpr QSize DesignOuterSize{539, 458};

} // namespace

// What the schedule sees of the window: its controls and handlers.
class TForm1::ScheduleHost : public schedule::ScheduleHost
{
public:
    explicit ScheduleHost(TForm1 &form) : m_form(form) {}

    int interval() const override { return m_form.SpinEdit1->typedValue(); }
    void detectAddress() override
    {
        m_form.GetIPClick();
        m_form.scheduledDetection();
    }
    QByteArray currentAddress() const override { return m_form.IPAddress->text().toLocal8Bit(); }
    QByteArray detectionFailure() const override { return m_form.m_detectionNotices.failure; }
    QByteArray lastUploadedAddress() const override { return m_form.LastUploadedIP.toLocal8Bit(); }
    void writeOutput(const QByteArray &address) override
    {
        m_form.Makefile(QString::fromLocal8Bit(address));
    }
    void upload() override { m_form.btnFTPClick(); }
    bool isBusy() const override
    {
        return m_form.IdHTTP1->isBusy() || m_form.m_uploading || m_form.m_verifier->isBusy();
    }

    void notify(Notice notice, const QByteArray &text) override
    {
        m_form.AddLogEntry(schedule::noticeLogSuffix(notice, text));
        if (notice == Notice::CheckFailed)
            m_form.tell(m_form.State.failed(text));
        else if (notice == Notice::UpdateNotRequired)
            m_form.scheduledDetection();
    }

    void showCountdown(int secondsLeft) override
    {
        m_form.Panel1->setText(QString::number(secondsLeft));
        m_form.countdownShown(secondsLeft);
    }
    void showManual() override
    {
        m_form.Panel1->setText(QStringLiteral("Manual"));
        m_form.countdownShown(std::nullopt);
    }
    void startTimer() override
    {
        // A running timer keeps its phase.
        if (!m_form.Timer1->isActive())
            m_form.Timer1->start();
    }

private:
    TForm1 &m_form;
};

TForm1::TForm1(const QStringList &arguments, QWidget *parent)
    : TForm1(parseCommandLine(arguments), parent)
{}

TForm1::TForm1(const CommandLine &commandLine, QWidget *parent)
    : QWidget(parent), Timer1(new QTimer(this)), IdHTTP1(new address::AddressLookup(this)),
      IdFTP1(new publish::FtpUpload(this)), TrayIcon(new QSystemTrayIcon(this)),
      PopupMenu1(new QMenu(this)), Restore(new QAction(QStringLiteral("Restore Tolvane"), this)),
      m_scheduleHost(std::make_unique<ScheduleHost>(*this)), Schedule(*m_scheduleHost),
      m_services(lookupServices(m_loaded)), m_commandLine(commandLine)
{
    initResources();
    Notifications = new Notifier(TrayIcon, this);
    StartAtLogin = new QAction(QStringLiteral("Start at login"), this);
    m_verifier = new address::AddressLookup(this);
    static const bool accessible = (QAccessible::installFactory(&accessibleForm), true);
    Q_UNUSED(accessible);
    setupUi(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    Timer1->setTimerType(Qt::PreciseTimer);
    IdHTTP1->setObjectName(QStringLiteral("IdHTTP1"));
    IdFTP1->setObjectName(QStringLiteral("IdFTP1"));
    OutputPath = outputPath(settingsPath(commandLine));
    // One left by a run that did not end cleanly was never written by this one: it must
    // not be uploaded as if it were.
    QFile::remove(OutputPath);
    HelpPath = executableDerivedPath(QStringLiteral(".html"), QStandardPaths::AppDataLocation);

    m_groupBox1Rect = GroupBox1->geometry();
    m_groupBox2Rect = GroupBox2->geometry();
    m_groupBox3Rect = GroupBox3->geometry();
    m_listBox1Rect = ListBox1->geometry();
    m_panel2Rect = Panel2->geometry();

    setUpLook();
    setUpTray();
    wireEvents();
    resize(DesignClientSize);
    setMinimumSize(MinimumClientSize);
    centreOnScreen();
    ListBox1->setFocus();
}

TForm1::~TForm1()
{
    // A transfer still waiting must not write into controls that are going away.
    IdHTTP1->abort();
    IdFTP1->abort();
    m_verifier->abort();
}

void TForm1::setUpLook()
{
    setFont(look::formFont(font()));

    auto *style = new FormStyle(QApplication::style()->name());
    style->setParent(this);
    for (QWidget *widget : {static_cast<QWidget *>(Password), static_cast<QWidget *>(GroupBox1),
                            static_cast<QWidget *>(GroupBox2), static_cast<QWidget *>(GroupBox3),
                            static_cast<QWidget *>(GroupBox4)})
        widget->setStyle(style);

    // These sit on their group's top line and hide it behind them.
    for (QWidget *onLine : {static_cast<QWidget *>(cbRouter), static_cast<QWidget *>(cbIPv6),
                            static_cast<QWidget *>(rbJSFile), static_cast<QWidget *>(rbTemplate)})
        onLine->setAutoFillBackground(true);

    rbDynDns->setText(QString::fromLatin1(address::DefaultDynDnsHost));
    rbWhatismyip->setText(QString::fromLatin1(address::DefaultWhatismyipHost));
}

void TForm1::setUpTray()
{
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Restore->setObjectName(QStringLiteral("Restore"));
    showState();
    PopupMenu1->addAction(Restore);
    StartAtLogin->setObjectName(QStringLiteral("StartAtLogin"));
    StartAtLogin->setCheckable(true);
    PopupMenu1->addAction(StartAtLogin);
    // The right button opens the menu by itself; the left one opens it too.
    TrayIcon->setContextMenu(PopupMenu1);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        cbMinimize->setToolTip(QStringLiteral(
            "This desktop has no notification area, so the window minimises as usual."));
}

void TForm1::centreOnScreen()
{
    const QRect available = screen()->availableGeometry();
    move(available.center() - QPoint(DesignOuterSize.width() / 2, DesignOuterSize.height() / 2));
}

void TForm1::onClick(QPushButton *button, void (TForm1::*handler)())
{
    connect(button, &QAbstractButton::clicked, this, guarded([this, handler](bool) {
                const QScopedValueRollback attended(m_unattended, false);
                (this->*handler)();
            }));
}

void TForm1::onClick(QCheckBox *box, void (TForm1::*handler)())
{
    // A change of state, by a click or by the program, is what raises the handler.
    connect(box, &QAbstractButton::toggled, this, guarded([this, handler](bool) {
                const QScopedValueRollback attended(m_unattended, false);
                (this->*handler)();
            }));
}

void TForm1::onClick(QRadioButton *button, void (TForm1::*handler)())
{
    // Only becoming checked counts; a click on the checked button changes nothing. By
    // the time this runs, the partner has already been unchecked.
    connect(button, &QAbstractButton::toggled, this, guarded([this, handler](bool checked) {
                const QScopedValueRollback attended(m_unattended, false);
                if (checked)
                    (this->*handler)();
            }));
}

void TForm1::wireEvents()
{
    onClick(GetIP, &TForm1::GetIPClick);
    onClick(cbRouter, &TForm1::cbRouterClick);
    // The family changes what is detected, as the router box does.
    onClick(cbIPv6, &TForm1::cbRouterClick);
    onClick(Button2, &TForm1::Button2Click);
    onClick(rbJSFile, &TForm1::rbJSFileClick);
    onClick(rbTemplate, &TForm1::rbJSFileClick);
    for (QLineEdit *edit : {LocalFile, RemoteHost, Username, Password, RemoteDir, RemoteFile})
        connect(edit, &QLineEdit::textChanged, this,
                guarded([this](const QString &) { InfoChanged(); }));
    onClick(BrowseLocal, &TForm1::BrowseLocalClick);
    onClick(btnCreate, &TForm1::btnCreateClick);
    onClick(btnFTP, &TForm1::btnFTPClick);
    connect(IdFTP1, &publish::FtpUpload::connected, this, guarded([this] { IdFTP1Connected(); }));
    connect(IdFTP1, &publish::FtpUpload::disconnected, this,
            guarded([this] { IdFTP1Disconnected(); }));
    connect(IdFTP1, &publish::FtpUpload::currentDirectory, this,
            guarded([this](const QByteArray &directory) {
                AddLogEntry(QStringLiteral(" :CWD ") + QString::fromLocal8Bit(directory));
            }));
    onClick(btnStart, &TForm1::btnStartClick);
    connect(Timer1, &QTimer::timeout, this, guarded([this](auto &&...) { Timer1Timer(); }));
    // Every text change counts, a typed one that is no value yet included.
    connect(SpinEdit1, &IntervalSpinBox::shownTextChanged, this,
            guarded([this](const QString &) { SpinEdit1Change(); }));
    onClick(btnView, &TForm1::btnViewClick);
    onClick(btnHelp, &TForm1::btnHelpClick);
    onClick(cbMinimize, &TForm1::cbMinimizeClick);
    onClick(cbPassword, &TForm1::cbPasswordClick);
    // A password in the field is known, whatever the keyring said at start.
    connect(Password, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!text.isEmpty())
            m_passwordNotLoaded = false;
    });
    onClick(btnSaveLog, &TForm1::btnSaveLogClick);
    onClick(Button1, &TForm1::btnClearLogClick);
    connect(Restore, &QAction::triggered, this, guarded([this](bool) { RestoreClick(); }));
    connect(StartAtLogin, &QAction::triggered, this,
            guarded([this](bool) { StartAtLoginClick(); }));
    connect(TrayIcon, &QSystemTrayIcon::activated, this,
            guarded([this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    PopupMenu1->popup(QCursor::pos());
                else if (reason == QSystemTrayIcon::DoubleClick)
                    RestoreClick();
            }));

    // Tab stops at the checked button of a pair only, and at neither when both are off.
    for (QRadioButton *button : {rbJSFile, rbTemplate, rbDynDns, rbWhatismyip}) {
        const auto follow = [button](bool checked) {
            button->setFocusPolicy(checked ? Qt::StrongFocus : Qt::ClickFocus);
        };
        follow(button->isChecked());
        connect(button, &QAbstractButton::toggled, this, follow);
    }

    IdFTP1->setHostKeyPolicy(
        [this](const publish::HostKeyQuestion &question) { return askAboutHostKey(question); });

    RemoteFile->installEventFilter(this);
    SpinEdit1->installEventFilter(this);
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusOut) {
        // Switching to another window or opening a menu does not leave the field.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
            if (watched == RemoteFile)
                guarded([this] { RemoteFileExit(); })();
            else if (watched == SpinEdit1)
                guarded([this] { SpinEdit1Exit(); })();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int dw = width() - DesignClientSize.width();
    const int dh = height() - DesignClientSize.height();
    GroupBox1->setGeometry(m_groupBox1Rect.adjusted(0, 0, dw, 0));
    GroupBox2->setGeometry(m_groupBox2Rect.adjusted(0, 0, dw, 0));
    GroupBox3->setGeometry(m_groupBox3Rect.adjusted(0, 0, dw, 0));
    ListBox1->setGeometry(m_listBox1Rect.adjusted(0, 0, dw, dh));
    Panel2->setGeometry(m_panel2Rect.translated(dw, dh));
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // A failure on the way out keeps the window open.
    bool mayClose = false;
    guarded([this, &mayClose] { mayClose = FormCloseQuery(); })();
    event->setAccepted(mayClose);
}

void TForm1::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized() || !MinimizeToTray ||
        !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    TrayIcon->show();
    // Hidden once the state change is through; hiding inside it confuses some window managers.
    QTimer::singleShot(0, this, [this] {
        if (isMinimized())
            hide();
    });
}

void TForm1::uncheckRadio(QRadioButton *button)
{
    button->setAutoExclusive(false);
    button->setChecked(false);
    button->setAutoExclusive(true);
}

void TForm1::setViewer(viewer::TForm2 *form2)
{
    Form2 = form2;
    Form2->setSource([this] {
        return viewer::ViewerSource{rbJSFile->isChecked(), rbTemplate->isChecked(),
                                    LocalFile->text(), OutputPath};
    });
    Form2->setFailureHandler(&Application::reportFailure);
}

void TForm1::setLookupServices(const address::LookupService &dynDns,
                               const address::LookupService &whatismyip)
{
    m_services = {dynDns, whatismyip};
}

void TForm1::setLookupLimits(const address::LookupLimits &limits)
{
    IdHTTP1->setLimits(limits);
}

void TForm1::setUploadLimits(const publish::UploadLimits &limits)
{
    IdFTP1->setLimits(limits);
}

void TForm1::AddLogEntry(const QString &suffix)
{
    ListBox1->addItem(logTimeStamp(QDateTime::currentDateTime(), QLocale::system()) + suffix);
    if (ListBox1->count() > MaxLogLines)
        delete ListBox1->takeItem(0);
}

void TForm1::btnSaveLogClick()
{
    FileDialogRequest request;
    request.filter = QStringLiteral("Text files (*.txt)|*.txt");
    request.defaultSuffix = QStringLiteral("log");
    request.directory = QCoreApplication::applicationDirPath();
    request.selectedFile = m_logFileName;
    const std::optional<QString> path = Dialogs::instance().saveFile(this, request);
    if (!path)
        return;
    m_logFileName = *path;

    QByteArrayList lines;
    lines.reserve(ListBox1->count());
    for (int i = 0; i < ListBox1->count(); ++i)
        lines << ListBox1->item(i)->text().toLocal8Bit();
    publish::writeLines(*path, lines);
}

void TForm1::btnClearLogClick()
{
    ListBox1->clear();
}

void TForm1::GetIPClick()
{
    // The lookup in flight writes the address when it lands; a second one would nest
    // inside it and finish first.
    if (IdHTTP1->isBusy())
        return;

    State.setBusy(true);
    showState();
    IPAddress->setText(QString::fromLocal8Bit(detectAddress(
        *IdHTTP1, detectionChoice(currentSettings()), m_services.dynDns, m_services.whatismyip,
        [this](const QString &suffix) { AddLogEntry(suffix); }, &m_detectionNotices)));
    State.setBusy(m_uploading);
    State.detected(IPAddress->text().toLocal8Bit());
    showState();
    // A check fell due while this detection waited: it runs now, from the event loop
    // rather than inside whichever handler asked for this detection.
    if (Schedule.hasPendingCheck())
        QTimer::singleShot(0, this, guarded([this] {
                               const QScopedValueRollback unattended(m_unattended, true);
                               Schedule.runPendingCheck();
                           }));
}

void TForm1::cbRouterClick()
{
    if (!m_loading)
        GetIPClick();
}

void TForm1::Button2Click()
{
    Panel3->hide();
    GetIPClick();
}

namespace {

void setRadio(TForm1 &form, QRadioButton *button, bool checked)
{
    if (checked)
        button->setChecked(true);
    else
        form.uncheckRadio(button);
}

} // namespace

void TForm1::applySettings(const settings::Settings &loaded)
{
    m_loaded = loaded;
    // In the file's key order, each value to its control; the controls raise their
    // handlers as they change.
    const auto text = [](const QByteArray &bytes) {
        return QString::fromLocal8Bit(bytes);
    };
    LocalFile->setText(text(loaded.LocalFile));
    cbAutoStart->setChecked(loaded.AutoStart);
    cbMinimize->setChecked(loaded.Minimize);
    SpinEdit1->setValue(loaded.Interval);
    LastUploadedIP = text(loaded.LastUploaded);
    cbComments->setChecked(loaded.Comments);
    RemoteHost->setText(text(loaded.Host));
    Username->setText(text(loaded.Username));
    // The password waits for the keyring's answer; see FormCreate.
    RemoteDir->setText(text(loaded.Directory));
    RemoteFile->setText(text(loaded.File));
    cbPassword->setChecked(loaded.SavePass);
    cbPassive->setChecked(loaded.Passive);
    setRadio(*this, rbJSFile, loaded.CreateJS);
    setRadio(*this, rbTemplate, loaded.UseTemplate);
    cbIPv6->setChecked(loaded.Family == 6);
    cbRouter->setChecked(loaded.Router);
    setRadio(*this, rbWhatismyip, loaded.WhatismyIP);
    setRadio(*this, rbDynDns, loaded.DynDns);
    // A service replaced in the file is named by its own host on its button.
    m_services = lookupServices(m_loaded);
    if (loaded.DynDnsURL)
        rbDynDns->setText(serviceName(m_services.dynDns));
    if (loaded.WhatismyIPURL)
        rbWhatismyip->setText(serviceName(m_services.whatismyip));
    IdHTTP1->setLimits(lookupLimits(loaded, IdHTTP1->limits()));
}

void TForm1::FormCreate()
{
    // 1.
    SettingsPath = settingsPath(m_commandLine);
    StartAtLogin->setChecked(startsAtLogin(SettingsPath));
    // 2.
    const settings::Settings loaded = settings::loadSettings(SettingsPath);
    const QScopedValueRollback loading(m_loading, true);
    applySettings(loaded);
    State.setLastPublishedAddress(loaded.LastUploaded);
    Notifications->setEnabled(loaded.Notify);
    if (loaded.Hook) {
        m_hook = new Hook(
            *loaded.Hook, [this](const QString &suffix) { AddLogEntry(suffix); }, this);
        m_hook->problem();
    }
    // 3.
    MinimizeToTray = cbMinimize->isChecked();
    // 4. The remembered password, from the keyring or scrambled in the file. (It goes
    // to the field only once unscrambled: scrambled bytes are no text.)
    // A keyring that does not answer leaves it unknown, not empty: it is asked again when
    // the password is needed, and nothing is unticked or forgotten for it.
    m_loadedPasswordKey = settings::passwordKey(SettingsPath, loaded.Host, loaded.Username);
    const settings::LoadedPassword password =
        settings::loadPassword(m_passwords, m_loadedPasswordKey, loaded, true);
    Password->setText(QString::fromLocal8Bit(settings::EnDeCrypt(password.scrambled)));
    m_passwordNotLoaded = password.notLoaded;
    if (password.notLoaded)
        AddLogEntry(QString::fromLatin1(settings::KeyringSilentNotice));
    if (password.onlyObfuscated)
        logObfuscation();
    if (settings::passwordExposed(SettingsPath, password))
        AddLogEntry(QString::fromLatin1(settings::ExposedPasswordNotice));
    m_loading = false;
    m_showPending = true;
}

void TForm1::runFormShowOnce()
{
    if (!m_showPending)
        return;
    m_showPending = false;
    guarded([this] { FormShow(); })();
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window that is never painted (started minimised, a compositor that holds it back)
    // still starts.
    if (m_showPending)
        QTimer::singleShot(1000, this, [this] { runFormShowOnce(); });
}

bool TForm1::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // The frame goes out once the paint is through; start-up goes on after it, from the
    // event loop.
    if (event->type() == QEvent::Paint && m_showPending)
        QTimer::singleShot(0, this, [this] { runFormShowOnce(); });
    return handled;
}

void TForm1::FormShow()
{
    m_showPending = false;
    // 5.
    CheckFiles();
    // Closed while the detection waited: the window is on its way out.
    if (m_closed)
        return;
    // 6.
    Label8->setEnabled(rbTemplate->isChecked());
    LocalFile->setEnabled(rbTemplate->isChecked());
    BrowseLocal->setEnabled(rbTemplate->isChecked());
    cbComments->setEnabled(rbJSFile->isChecked());
    // 7.
    if (rbTemplate->isChecked())
        btnFTP->setEnabled(publish::fileExists(LocalFile->text()));
    // 8. A changed address is published at once.
    if (cbAutoStart->isChecked() && btnStart->isEnabled() && IPAddress->text() != LastUploadedIP)
        btnStartClick();
    // 9.
    if (IPAddress->text() == LastUploadedIP)
        AddLogEntry(QStringLiteral(": Last uploaded IP is same as current"));
    // 10.
    if (IPAddress->text() != QLatin1String(address::NoConnectionAddress))
        Schedule.setConnectionUpLogged();
    else
        AddLogEntry(QStringLiteral(": No Internet connection."));
    // 11.
    if (RemoteFile->text().isEmpty() && publish::fileExists(LocalFile->text()))
        RemoteFile->setText(publish::extractFileName(LocalFile->text()));
    // 12.
    const int interval = SpinEdit1->typedValue();
    Label9->setEnabled(interval != 0);
    btnStart->setText(interval != 0 ? QStringLiteral("Start") : QStringLiteral("Update"));
    // 13.
    WriteHelpDocument();
    // 14.
    Panel3->setVisible(m_commandLine.serviceSwitch);
}

settings::Settings TForm1::currentSettings() const
{
    settings::Settings s = m_loaded;
    s.LocalFile = LocalFile->text().toLocal8Bit();
    s.AutoStart = cbAutoStart->isChecked();
    s.Minimize = cbMinimize->isChecked();
    s.Interval = std::clamp(SpinEdit1->typedValue(), 0, settings::MaxInterval);
    s.LastUploaded = LastUploadedIP.toLocal8Bit();
    s.Comments = cbComments->isChecked();
    s.Host = RemoteHost->text().toLocal8Bit();
    s.Username = Username->text().toLocal8Bit();
    s.Directory = RemoteDir->text().toLocal8Bit();
    s.File = RemoteFile->text().toLocal8Bit();
    s.SavePass = cbPassword->isChecked();
    s.Passive = cbPassive->isChecked();
    s.CreateJS = rbJSFile->isChecked();
    s.UseTemplate = rbTemplate->isChecked();
    s.Router = cbRouter->isChecked();
    s.Family = cbIPv6->isChecked() ? 6 : 4;
    s.WhatismyIP = rbWhatismyip->isChecked();
    s.DynDns = rbDynDns->isChecked();
    return s;
}

bool TForm1::FormCloseQuery()
{
    // Waiting for the keyring runs the event loop: a second request to close meanwhile
    // waits for this one.
    if (m_closing)
        return false;
    const QScopedValueRollback closing(m_closing, true);
    // No check may start while the close waits on the keyring; an abandoned close counts
    // on as before.
    const bool counting = Timer1->isActive();
    Timer1->stop();
    struct Resume
    {
        QTimer *timer;
        bool counting;
        bool closed = false;
        ~Resume()
        {
            if (counting && !closed)
                timer->start();
        }
    } resume{Timer1, counting};
    // Whatever still waits on the network ends now; its handler then finishes as usual.
    IdHTTP1->abort();
    IdFTP1->abort();
    m_verifier->abort();

    // 1.-2. The settings, then the password: in the keyring when there is one, else
    // scrambled into the file. A file that cannot be saved leaves the keyring as it was.
    // Without a remembered password nothing can start by itself.
    settings::PasswordToSave password;
    password.key = settings::passwordKey(SettingsPath, RemoteHost->text().toLocal8Bit(),
                                         Username->text().toLocal8Bit());
    password.previousKey = m_loadedPasswordKey;
    password.password = Password->text().toLocal8Bit();
    password.remember = cbPassword->isChecked();
    password.known = !passwordNotLoaded();
    const bool autoStart = cbPassword->isChecked() && cbAutoStart->isChecked();
    if (settings::savePassword(m_passwords, password, [&](const QByteArray &iniPassword) {
            settings::Settings s = currentSettings();
            s.Password = iniPassword;
            s.AutoStart = autoStart;
            settings::saveSettings(SettingsPath, s);
        }))
        logObfuscation();
    // 3.
    if (QFileInfo::exists(OutputPath))
        QFile::remove(OutputPath);
    m_outputAddress.reset();
    // 4.
    resume.closed = true;
    m_closed = true;
    return true;
}

void TForm1::InfoChanged()
{
    if (!m_loading)
        CheckFiles();
}

void TForm1::CheckFiles()
{
    // 1. Work on a freshly detected address.
    GetIPClick();
    // 2. Ready when there is a connection and the form is complete.
    const bool ready = IPAddress->text() != QLatin1String(address::NoConnectionAddress) &&
                       (!LocalFile->text().isEmpty() || !rbTemplate->isChecked()) &&
                       !RemoteHost->text().isEmpty() && !Username->text().isEmpty() &&
                       (!Password->text().isEmpty() || passwordNotLoaded()) &&
                       !RemoteFile->text().isEmpty();
    if (ready) {
        // 3.
        cbAutoStart->setEnabled(true);
        btnStart->setEnabled(true);
    } else {
        // 4.
        cbAutoStart->setChecked(false);
        cbAutoStart->setEnabled(false);
        btnStart->setEnabled(false);
    }
    // 5. An incomplete form may still be uploaded; the log then tells what failed.
    btnFTP->setEnabled(!RemoteFile->text().isEmpty());
}

void TForm1::rbJSFileClick()
{
    // 1.-2.
    cbComments->setEnabled(rbJSFile->isChecked());
    Label8->setEnabled(rbTemplate->isChecked());
    LocalFile->setEnabled(rbTemplate->isChecked());
    BrowseLocal->setEnabled(rbTemplate->isChecked());
    // 3.
    if (rbJSFile->isChecked()) {
        btnFTP->setEnabled(true);
        RemoteFile->setText(publish::changeFileExt(RemoteFile->text(), QStringLiteral(".js")));
    }
    // 4. Changing the name runs the readiness check first; the template decides last.
    if (rbTemplate->isChecked()) {
        const QString ext = publish::extractFileExt(RemoteFile->text());
        if (ext != QLatin1String(".htm") && ext != QLatin1String(".html"))
            RemoteFile->setText(publish::changeFileExt(RemoteFile->text(), QStringLiteral(".htm")));
        btnFTP->setEnabled(publish::fileExists(LocalFile->text()));
    }
}

void TForm1::RemoteFileExit()
{
    if (rbJSFile->isChecked())
        RemoteFile->setText(publish::changeFileExt(RemoteFile->text(), QStringLiteral(".js")));
    if (rbTemplate->isChecked() &&
        publish::extractFileExt(RemoteFile->text()) != QLatin1String(".html"))
        RemoteFile->setText(publish::changeFileExt(RemoteFile->text(), QStringLiteral(".htm")));
}

std::optional<QString> TForm1::runOpenDialog2()
{
    FileDialogRequest request;
    request.title = QStringLiteral("Select Template..");
    request.filter =
        QStringLiteral("HTML files (*.htm. *.html)|*.htm;*.html|Script files (*.js)|*.js");
    request.defaultSuffix = QStringLiteral("htm");
    request.directory = QCoreApplication::applicationDirPath();
    request.selectedFile = m_templateFileName;
    std::optional<QString> path = Dialogs::instance().openFile(this, request);
    if (path)
        m_templateFileName = *path;
    return path;
}

void TForm1::BrowseLocalClick()
{
    // 1.-2.
    if (const std::optional<QString> path = runOpenDialog2())
        LocalFile->setText(*path);
    // 3. Cancelled too: the remote name follows the template's name, empty or not.
    RemoteFile->setText(publish::extractFileName(LocalFile->text()));
    // 4.
    CheckFiles();
}

void TForm1::btnCreateClick()
{
    // 1. Template mode without a template: ask for one.
    if (rbTemplate->isChecked() && !publish::fileExists(LocalFile->text())) {
        if (const std::optional<QString> path = runOpenDialog2()) {
            LocalFile->setText(*path);
            RemoteFile->setText(publish::extractFileName(*path));
        }
    }
    // 2. The template is filled in with the address shown now.
    if (rbTemplate->isChecked() && publish::fileExists(LocalFile->text()))
        Makefile(IPAddress->text());
    // 3.
    if (rbJSFile->isChecked() &&
        (RemoteFile->text().isEmpty() || RemoteFile->text() == QLatin1String(".js"))) {
        const QString message = QStringLiteral("Remote filename is required.");
        if (m_unattended) {
            AddLogEntry(QStringLiteral(": Check failed: ") + message);
            tell(State.failed(message.toLocal8Bit()));
        } else {
            Dialogs::instance().showMessage(this, message);
        }
        return;
    }
    // 4. The script is written with a freshly detected address.
    CheckFiles();
    if (rbJSFile->isChecked())
        Makefile(IPAddress->text());
}

void TForm1::Makefile(const QString &address)
{
    const publish::OutputRequest request =
        outputRequest(currentSettings(), address.toLocal8Bit(), OutputPath);
    publish::Makefile(request);
    if (request.mode != publish::OutputMode::None)
        m_outputAddress = request.address;
}
void TForm1::btnFTPClick()
{
    // A second upload would race the first on the same server.
    if (m_uploading)
        return;
    m_uploading = true;
    const struct Done
    {
        bool &flag;
        ~Done() { flag = false; }
    } done{m_uploading};
    State.setBusy(true);
    showState();
    const auto idle = qScopeGuard([this] {
        State.setBusy(IdHTTP1->isBusy());
        showState();
    });

    // 1. The script is written anew, and the upload goes on even without a remote name.
    // A template is filled in with the address shown: the page sent is the page as it is
    // now. A file that cannot be written stops the upload here.
    if (rbJSFile->isChecked())
        btnCreateClick();
    else if (rbTemplate->isChecked())
        Makefile(IPAddress->text());
    // What is sent is the file as written last, and so is the address recorded.
    const QString sentAddress =
        m_outputAddress ? QString::fromLocal8Bit(*m_outputAddress) : IPAddress->text();
    if (m_outputAddress)
        requirePublishable(*m_outputAddress);
    // 2.
    Timer1->stop();
    // 3.-5. A password the keyring did not give at start is asked for now.
    QByteArray failure;
    const bool uploaded =
        (!passwordNotLoaded() || reloadPassword()) && upload(sentAddress, failure);
    // 6. Only a published address counts; a failed one is tried again at the next check.
    if (uploaded) {
        LastUploadedIP = sentAddress;
        tell(State.published(sentAddress.toLocal8Bit(), QDateTime::currentDateTime()));
        verify();
    } else if (!failure.isEmpty()) {
        tell(State.failed(failure));
    }
    // 7.
    Schedule.rearm();
    if (SpinEdit1->typedValue() != 0)
        Timer1->start();
}

bool TForm1::upload(const QString &sentAddress, QByteArray &failure)
{
    return uploadWithLog(
        *IdFTP1, uploadRequest(currentSettings(), Password->text().toLocal8Bit(), OutputPath),
        sentAddress, [this](const QString &suffix) { AddLogEntry(suffix); }, &failure);
}

void TForm1::scheduledDetection()
{
    const QByteArray address = IPAddress->text().toLocal8Bit();
    if (schedule::isNoAddress(address) || address != LastUploadedIP.toLocal8Bit())
        return;
    // What visitors did not get at the last upload is read back again.
    if (State.isUnverified() && m_loaded.PublicURL)
        verify();
    else
        tell(State.upToDate());
}

void TForm1::verify()
{
    if (!m_loaded.PublicURL || m_verifier->isBusy())
        return;
    m_verifier->setLimits(IdHTTP1->limits());
    QFile output(OutputPath);
    const QByteArray sent = output.open(QIODevice::ReadOnly) ? output.readAll() : QByteArray();
    const QByteArray reason =
        verifyPublished(*m_verifier, *m_loaded.PublicURL, sent,
                        [this](const QString &suffix) { AddLogEntry(suffix); });
    if (reason.isEmpty()) {
        tell(State.upToDate());
        return;
    }
    if (!State.isUnverified() || reason != State.lastFailure())
        AddLogEntry(verifyWarning(*m_loaded.PublicURL, reason));
    tell(State.unverified(reason));
}

void TForm1::countdownShown(std::optional<int> secondsLeft)
{
    // The time of the next check moves only when the countdown starts again.
    if (!secondsLeft) {
        State.setNextCheck(std::nullopt);
        m_lastSecondsLeft = -1;
    } else {
        if (*secondsLeft > m_lastSecondsLeft || !State.nextCheck())
            State.setNextCheck(QDateTime::currentDateTime().addSecs(*secondsLeft));
        m_lastSecondsLeft = *secondsLeft;
    }
    showState();
}

void TForm1::tell(const QList<schedule::PublishState::Event> &events)
{
    using Event = schedule::PublishState::Event;
    for (const Event event : events) {
        const QByteArray address =
            event == Event::Failed ? IPAddress->text().toLocal8Bit() : State.lastPublishedAddress();
        const QByteArray reason = event == Event::Failed ? State.lastFailure() : QByteArray();
        if (m_hook)
            m_hook->run(event, address, reason);
        const QString where = QString::fromLocal8Bit(address);
        switch (event) {
        case Event::Failed:
            Notifications->notify(QStringLiteral("Tolvane: publishing fails"),
                                  QString::fromLocal8Bit(reason), Notifier::Urgency::Critical);
            break;
        case Event::Recovered:
            Notifications->notify(QStringLiteral("Tolvane: publishing works again"),
                                  QStringLiteral("The page carries %1.").arg(where),
                                  Notifier::Urgency::Normal);
            break;
        case Event::Published:
            Notifications->notify(QStringLiteral("Tolvane: new address published"),
                                  QStringLiteral("%1 is online in %2/%3.")
                                      .arg(where, RemoteDir->text(), RemoteFile->text()),
                                  Notifier::Urgency::Normal);
            break;
        }
    }
    showState();
}

void TForm1::showState()
{
    const schedule::PublishState::Status status = State.status();
    if (status != m_shownStatus) {
        m_shownStatus = status;
        const QIcon icon = stateIcon(status);
        TrayIcon->setIcon(icon);
        setWindowIcon(icon);
    }
    const QString tip = stateToolTip(State, IPAddress->text());
    if (tip != m_shownToolTip) {
        m_shownToolTip = tip;
        TrayIcon->setToolTip(tip);
    }
}

bool TForm1::passwordNotLoaded() const
{
    return m_passwordNotLoaded && Password->text().isEmpty();
}

bool TForm1::reloadPassword()
{
    if (const std::optional<QByteArray> password =
            settings::reloadPassword(m_passwords, m_loadedPasswordKey)) {
        m_passwordNotLoaded = false;
        // The readiness check has already passed with the password still unknown.
        const QScopedValueRollback loading(m_loading, true);
        Password->setText(QString::fromLocal8Bit(*password));
        return true;
    }
    const QString reason = QString::fromLatin1(settings::PasswordNotLoadedReason);
    if (m_unattended) {
        AddLogEntry(QStringLiteral(": Check failed: ") + reason);
        tell(State.failed(reason.toLocal8Bit()));
    } else {
        Dialogs::instance().showMessage(this, reason);
    }
    return false;
}

void TForm1::cbPasswordClick()
{
    // Said when it happens, not only at the close where nobody sees it.
    if (!m_loading && cbPassword->isChecked() && !m_obfuscationLogged &&
        !settings::keyringAnswers(m_passwords, m_loadedPasswordKey))
        logObfuscation();
}

void TForm1::logObfuscation()
{
    if (m_obfuscationLogged)
        return;
    AddLogEntry(QString::fromLatin1(settings::ObfuscatedPasswordNotice));
    m_obfuscationLogged = true;
}

publish::HostKeyAnswer TForm1::askAboutHostKey(const publish::HostKeyQuestion &question)
{
    // Nobody is there to answer during a scheduled check: the upload fails and the log
    // names the key, as without a window.
    if (m_unattended)
        return publish::HostKeyAnswer::Refuse;
    const QString text =
        QStringLiteral("The server %1 is not known yet. Its %2 key has the fingerprint\n%3\n\n"
                       "Trust this server from now on?")
            .arg(QString::fromLocal8Bit(question.host), QString::fromLatin1(question.keyType),
                 QString::fromLatin1(question.fingerprint));
    return Dialogs::instance().ask(this, text) ? publish::HostKeyAnswer::Trust
                                               : publish::HostKeyAnswer::Refuse;
}

void TForm1::IdFTP1Connected()
{
    FtpConnected = true;
}

void TForm1::IdFTP1Disconnected()
{
    FtpConnected = false;
    AddLogEntry(QStringLiteral(" :Disconnected"));
}
void TForm1::btnStartClick()
{
    Schedule.start();
}

void TForm1::Timer1Timer()
{
    const QScopedValueRollback unattended(m_unattended, true);
    Schedule.tick();
}

void TForm1::SpinEdit1Change()
{
    const int interval = SpinEdit1->typedValue();
    // 1.
    SpinEdit1->setArrowStep(schedule::spinStep(interval));
    // 2.
    Label9->setEnabled(interval != 0);
    // 3. The countdown in progress runs out with the interval it started with.
    if (interval != 0) {
        btnStart->setText(QStringLiteral("Start"));
        Panel1->clear();
    } else {
        btnStart->setText(QStringLiteral("Update"));
        Panel1->setText(QStringLiteral("Manual"));
        Timer1->stop();
    }
}

void TForm1::SpinEdit1Exit()
{
    // Below 0 becomes 0, above the range its top.
    SpinEdit1->setValue(
        std::clamp(SpinEdit1->typedValue(), SpinEdit1->minimum(), SpinEdit1->maximum()));
}
void TForm1::btnViewClick()
{
    // 1. A failure to fill in the template leaves here, before anything opens.
    btnCreateClick();
    // 2. "Create File" has just said that the name is missing.
    if (RemoteFile->text().isEmpty() || RemoteFile->text() == QLatin1String(".js"))
        return;
    // 3. Template mode, and still no template.
    if (!publish::fileExists(LocalFile->text()) && !rbJSFile->isChecked())
        return;
    // 4. Placed by the outer frames; the viewer keeps its size.
    if (!Form2)
        return;
    Form2->move(frameGeometry().topLeft() + QPoint(20, 30));
    Form2->exec();
}

void TForm1::cbMinimizeClick()
{
    MinimizeToTray = cbMinimize->isChecked();
}

void TForm1::RestoreClick()
{
    PopupMenu1->hide();
    showNormal();
    raise();
    activateWindow();
    TrayIcon->hide();
}

void TForm1::StartAtLoginClick()
{
    const bool wanted = StartAtLogin->isChecked();
    try {
        setStartAtLogin(wanted, QString::fromStdString(plugins::commandProgram()), SettingsPath);
    } catch (const std::exception &e) {
        StartAtLogin->setChecked(!wanted);
        Dialogs::instance().showMessage(this, QString::fromLocal8Bit(e.what()));
    }
}

void TForm1::WriteHelpDocument()
{
    if (QFileInfo::exists(HelpPath))
        return;
    QFile resource(QStringLiteral(":/MYUSERDATA"));
    if (!resource.open(QIODevice::ReadOnly))
        throw std::runtime_error("The help document is missing from the program.");
    publish::writeNewFile(HelpPath, resource.readAll());
}

void TForm1::btnHelpClick()
{
    if (!QFileInfo::exists(HelpPath)) {
        Dialogs::instance().showMessage(
            this, QStringLiteral("The help document %1 is missing; the next start writes it again.")
                      .arg(HelpPath));
        return;
    }
    // False means no program could be started for it; then at least say where it is.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(HelpPath)))
        Dialogs::instance().showMessage(
            this, QStringLiteral("No program could be started to show the help document %1.")
                      .arg(HelpPath));
}

} // namespace tolvane::app
