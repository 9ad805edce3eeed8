#pragma once

#include "address/lookup.h"
#include "publish/ftpupload.h"
#include "schedule/publishstate.h"
#include "schedule/scheduler.h"
#include "service/commandline.h"
#include "service/engine.h"
#include "settings/passwordstore.h"
#include "ui_tform1.h"
#include "viewer/tform2.h"

#include <QRect>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace tolvane::app {

class Hook;
class Notifier;

// The main window. Its controls are the program's working state; the handlers below
// read them, call the core and write them back, and are wired to the controls' events.
class TForm1 : public QWidget, public ::Ui::TForm1
{
    Q_OBJECT

public:
    explicit TForm1(const CommandLine &commandLine, QWidget *parent = nullptr);
    explicit TForm1(const QStringList &arguments, QWidget *parent = nullptr);
    ~TForm1() override;

    // The check boxes and radio buttons raise their click handlers on a change of state,
    // whether the user or the program makes it: a check box on every change, a radio
    // button when it becomes checked. Unchecking a radio button raises nothing, and
    // both of a pair may end up unchecked, which Qt's exclusivity alone refuses.
    void uncheckRadio(QRadioButton *button);

    void setLookupServices(const address::LookupService &dynDns,
                           const address::LookupService &whatismyip);
    void setLookupLimits(const address::LookupLimits &limits);
    void setUploadLimits(const publish::UploadLimits &limits);

    // The log keeps its newest lines: a window left running for months with a check
    // that fails every few seconds must not grow without end.
    static constexpr int MaxLogLines = 10000;
    void AddLogEntry(const QString &suffix);

    void CheckFiles();
    void Makefile(const QString &address);

    void GetIPClick();
    void cbRouterClick();
    void Button2Click();
    void rbJSFileClick();
    void InfoChanged();
    void RemoteFileExit();
    void BrowseLocalClick();
    void btnCreateClick();
    void btnFTPClick();
    void IdFTP1Connected();
    void IdFTP1Disconnected();
    void btnStartClick();
    void Timer1Timer();
    void SpinEdit1Change();
    void SpinEdit1Exit();
    void btnViewClick();
    void btnHelpClick();
    void cbMinimizeClick();
    void cbPasswordClick();
    void RestoreClick();
    // Writes the help document to HelpPath, unless a file is there already.
    void WriteHelpDocument();
    void btnSaveLogClick();
    void btnClearLogClick();
    // Brings the window from its designed state to the saved one; run once, right after
    // construction and before the window is shown. Nothing here waits on the network.
    void FormCreate();
    // The rest of start-up: the first detection, "Start automatically" and what follows
    // from them. Run once, as soon as the window has been painted for the first time, so
    // that a slow lookup never keeps the window from appearing.
    void FormShow();
    // True lets the window close.
    bool FormCloseQuery();

    // The viewer "View File" opens (main creates it). It reads the mode and the two
    // paths from this window whenever it needs them, and its failures go to the
    // default failure handler.
    void setViewer(viewer::TForm2 *form2);
    viewer::TForm2 *Form2 = nullptr;

    QTimer *Timer1;
    // Minimising hides the window in the tray (where the desktop has one).
    bool MinimizeToTray = false;
    address::AddressLookup *IdHTTP1;
    publish::FtpUpload *IdFTP1;
    QSystemTrayIcon *TrayIcon;
    QMenu *PopupMenu1;
    QAction *Restore;
    // Checkable: the window starts at login, with this settings file.
    QAction *StartAtLogin;
    void StartAtLoginClick();

    QString SettingsPath;
    QString OutputPath;
    QString HelpPath;
    QString LastUploadedIP;
    bool FtpConnected = false;

private:
    class ScheduleHost;
    std::unique_ptr<ScheduleHost> m_scheduleHost;

public:
    // The countdown and the connection state last logged.
    schedule::Scheduler Schedule;

    // Whether the page is up to date, as the tray icon, its tool tip and the window's
    // icon show it.
    schedule::PublishState State;
    void showState();

    // The client area the controls were placed for, and the smallest one allowed.
    static constexpr QSize DesignClientSize{531, 427};
    static constexpr QSize MinimumClientSize{531, 359};

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void wireEvents();
    void onClick(QPushButton *button, void (TForm1::*handler)());
    void onClick(QCheckBox *box, void (TForm1::*handler)());
    void onClick(QRadioButton *button, void (TForm1::*handler)());
    void setUpLook();
    void setUpTray();
    void centreOnScreen();

    // True while FormCreate applies the loaded settings: the readiness check waits for
    // all of them, and detects the address once.
    bool m_loading = false;
    bool m_closing = false;
    // FormCreate went through and FormShow has not run yet.
    bool m_showPending = false;
    // A close went through: what start-up still had to do is not done any more.
    bool m_closed = false;
    void runFormShowOnce();
    settings::PasswordStore m_passwords;
    // The keyring entry of the account as loaded; it goes when the account changes.
    QString m_loadedPasswordKey;
    bool m_obfuscationLogged = false;
    // Remembered in a keyring that did not answer at start: unknown, not empty.
    bool m_passwordNotLoaded = false;
    bool passwordNotLoaded() const;
    // Asks the keyring again; when it still does not answer, says so and gives false.
    bool reloadPassword();
    void logObfuscation();
    // Steps 3.-5. of an upload; true when the file arrived, otherwise `failure` says why.
    bool upload(const QString &sentAddress, QByteArray &failure);
    // Each change of the publishing state goes to the hook and the desktop.
    void tell(const QList<schedule::PublishState::Event> &events);
    // A check of the schedule found the address published already.
    void scheduledDetection();
    void countdownShown(std::optional<int> secondsLeft);
    // Reads the upload back from PublicURL, when the settings name one.
    void verify();
    address::AddressLookup *m_verifier;
    Hook *m_hook = nullptr;

public:
    // The desktop's notifications of the changes told.
    Notifier *Notifications = nullptr;

private:
    std::optional<schedule::PublishState::Status> m_shownStatus;
    QString m_shownToolTip;
    int m_lastSecondsLeft = -1;
    // The settings as loaded: the keys set by hand in the file only are read from here;
    // every other one from the control that shows it.
    settings::Settings m_loaded;
    LookupServices m_services;
    DetectionNotices m_detectionNotices;
    // The address in the output file as written last; nullopt before the first.
    std::optional<QByteArray> m_outputAddress;
    publish::HostKeyAnswer askAboutHostKey(const publish::HostKeyQuestion &question);
    void applySettings(const settings::Settings &loaded);
    // The settings as the window shows them now.
    settings::Settings currentSettings() const;
    // True while the schedule runs a check that nobody asked for: what would be a
    // message then goes to the log.
    bool m_unattended = false;
    CommandLine m_commandLine;
    QString m_logFileName;
    bool m_uploading = false;
    QString m_templateFileName;
    // The template dialog; the chosen path, or nullopt when cancelled.
    std::optional<QString> runOpenDialog2();

    // Designed places of the controls that follow the window's edges.
    QRect m_groupBox1Rect, m_groupBox2Rect, m_groupBox3Rect, m_listBox1Rect, m_panel2Rect;
};

} // namespace tolvane::app
