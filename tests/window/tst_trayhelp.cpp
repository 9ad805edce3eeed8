// The help document written out beside the program and opened by "Help", and
// minimising to the notification area.

#include "look/look.h"
#include "plugins/module.h"
#include "window/application.h"
#include "window/autostart.h"
#include "window/stateicon.h"
#include "window/tform1.h"
#include "windowtest.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <cstring>
#include <memory>
#ifdef TOLVANE_TEST_XCB
#include <QGuiApplication>
#include <xcb/xcb.h>
#endif

using tolvane::app::Dialogs;
using tolvane::app::TForm1;
using windowtest::readFile;

namespace {

// Stands in for the desktop's document viewer.
class Viewer : public QObject
{
    Q_OBJECT

public:
    // URLs handed to open, in the order QDesktopServices passed them; tests compare the whole
    // list, so an extra or missing call shows up.
    QList<QUrl> opened;

public slots:
    // Named as the string "open" in QDesktopServices::setUrlHandler, so it must stay a slot taking
    // a QUrl; it only records the URL and opens nothing.
    void open(const QUrl &url) { opened << url; }
};

// The help document as built into the program's resources, or an empty array when the resource
// cannot be opened; initTestCase rejects the empty case so no later comparison can pass against
// two empty contents.
QByteArray embeddedHelp()
{
    QFile resource(QStringLiteral(":/MYUSERDATA"));
    return resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots in declaration order, with init before each test and initTestCase
// and cleanupTestCase around them all.
class TestTrayHelp : public QObject
{
    Q_OBJECT

private:
    // Installed as the Dialogs instance for the whole run, so windows record their messages here
    // instead of showing them; tests read messages to see what the user would have been told.
    windowtest::AnsweringDialogs m_dialogs;
    // Filled only under X by the look lambda in trayIcon_followsTheState with the tray icon's area
    // of the screen; otherwise it stays null.
    QImage m_onScreen;

    // The hue class most pixels have, leaving out greys, white and black.
    static QString dominantColour(const QImage &image)
    {
        // Counts per hue class; grey pixels never enter it, so an image with only grey or mostly
        // transparent pixels yields "grey".
        QMap<QString, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Pixels less than half opaque are skipped so transparent padding around an icon
                // does not count.
                if (c.alpha() < 128)
                    continue;
                const int hue = c.hsvHue();
                // Saturation below 60 (of 255) counts as grey whatever the hue; otherwise the hue
                // in degrees decides: 10 or 350 is red, 120 green, 220 blue, 40 or 180 other.
                const QString name = c.hsvSaturation() < 60    ? QStringLiteral("grey")
                                     : hue < 20 || hue > 340   ? QStringLiteral("red")
                                     : hue > 80 && hue < 170   ? QStringLiteral("green")
                                     : hue >= 190 && hue < 260 ? QStringLiteral("blue")
                                                               : QStringLiteral("other");
                if (name != QLatin1String("grey"))
                    ++counts[name];
            }
        // Only a strictly larger count replaces best, and QMap iterates keys alphabetically, so of
        // equal counts the earlier name wins, blue before green before other before red.
        QString best = QStringLiteral("grey");
        int most = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most)
                best = it.key(), most = it.value();
        return best;
    }

    // Shared by every makeForm call, so settings written by one test are seen by the next within
    // the run; the folder goes when the test object is destroyed.
    QTemporaryDir m_settingsDir;

    // A started window, its settings in a folder of the test's own.
    std::unique_ptr<TForm1> makeForm()
    {
        // The list reads like a command line: the program name, then --settings with the ini path
        // inside the test's folder.
        auto form = std::make_unique<TForm1>(
            QStringList{QStringLiteral("tolvane"), QStringLiteral("--settings"),
                        m_settingsDir.filePath(QStringLiteral("tolvane.ini"))});
        // FormCreate then FormShow, the same order the tests that build windows by hand follow.
        form->FormCreate();
        form->FormShow();
        return form;
    }

    // Where the window writes its help document: beside this test program.
    QString helpPath() { return makeForm()->HelpPath; }

private slots:
    // The instance is set before any window exists, so no test ever reaches a real dialog.
    void initTestCase()
    {
        Dialogs::setInstance(&m_dialogs);
        QVERIFY(!embeddedHelp().isEmpty());
    }

    // helpPath builds one more window, which writes the document again if it is missing, before it
    // is removed; the Dialogs instance is cleared only after that window is gone.
    void cleanupTestCase()
    {
        QFile::remove(helpPath());
        Dialogs::setInstance(nullptr);
    }

    // A fresh recorder per test, so messages from one test never count in the next.
    void init() { m_dialogs = windowtest::AnsweringDialogs(); }

    void help_isWrittenAtStartWhenMissingAndNeverReplaced()
    {
        // Asking for the path starts a window, which writes the file; removing it here makes the
        // next start the one that must write it.
        const QString path = helpPath();
        QVERIFY(path.endsWith(QStringLiteral(".html")));
        QFile::remove(path);
        // The window is destroyed at the end of the statement; the file is already written by
        // then.
        makeForm();
        QCOMPARE(readFile(path), embeddedHelp());

        // The file is replaced with the user's own text to show that a later start leaves an
        // existing document as it is.
        QFile mine(path);
        QVERIFY(mine.open(QIODevice::WriteOnly | QIODevice::Truncate));
        mine.write("my own notes");
        mine.close();
        makeForm();
        QCOMPARE(readFile(path), QByteArray("my own notes"));
        // Keeping the existing file raises no message.
        QVERIFY(m_dialogs.messages.isEmpty());
        QFile::remove(path);
    }

    void help_thatCannotBeWrittenFailsWithTheSystemsReason()
    {
        // The temporary folder exists but its subfolder does not, so creating the file fails with
        // the system's reason.
        QTemporaryDir dir;
        auto form = makeForm();
        form->HelpPath = dir.filePath(QStringLiteral("no such folder/tolvane.html"));
        try {
            form->WriteHelpDocument();
            QFAIL("the help document was written into a missing folder");
        } catch (const std::exception &e) {
            // The exception text is decoded with fromLocal8Bit and must be exactly "Cannot create
            // file", the quoted path and the system's reason.
            QCOMPARE(QString::fromLocal8Bit(e.what()),
                     QStringLiteral("Cannot create file \"%1\". No such file or directory")
                         .arg(form->HelpPath));
        }
        // Nothing is left behind by the failed attempt.
        QVERIFY(!QFile::exists(form->HelpPath));
    }

    void startUp_endsWhereTheHelpDocumentCannotBeWritten()
    {
        QTemporaryDir dir;
        // This window gets "-service" among its arguments and is never given FormShow, unlike
        // those from makeForm.
        TForm1 form({QStringLiteral("tolvane"), QStringLiteral("-service"),
                     QStringLiteral("--settings"), dir.filePath(QStringLiteral("t.ini"))});
        form.HelpPath = dir.filePath(QStringLiteral("no such folder/tolvane.html"));
        // guarded returns a callable, invoked at once by the trailing call.
        tolvane::app::guarded([&form] { form.FormCreate(); })();
        // The help document is written once the window has been painted.
        form.show();
        // QTRY keeps the event loop running until painting has led to the write and its failure
        // has been reported as exactly one message.
        QTRY_COMPARE(m_dialogs.messages.size(), 1);
        QVERIFY(m_dialogs.messages.first().startsWith(QStringLiteral("Cannot create file \"")));
        // Panel3 staying hidden shows start-up stopped at the failed write.
        QVERIFY(form.Panel3->isHidden()); // the last step did not run
        // Cleared here as well as by init, so cleanupTestCase starts without it.
        m_dialogs.messages.clear();
    }

    void helpButton_opensTheDocument()
    {
        auto form = makeForm();
        Viewer viewer;
        // This handler takes the place of the desktop's for file URLs; the slot is looked up by
        // its name.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &viewer, "open");
        QTest::mouseClick(form->btnHelp, Qt::LeftButton);
        // Unset straight after the click so the next test meets the offscreen platform without a
        // handler.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        // Exactly one URL, the local file at HelpPath.
        QCOMPARE(viewer.opened, QList<QUrl>{QUrl::fromLocalFile(form->HelpPath)});
        QVERIFY(m_dialogs.messages.isEmpty());
    }

    void helpButton_withoutAViewerSaysWhereTheDocumentIs()
    {
        // The offscreen platform has no way to open documents.
        auto form = makeForm();
        // ignoreMessage both silences the warning and fails the test if no warning matching
        // "openDocument" is printed.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("openDocument")));
        QTest::mouseClick(form->btnHelp, Qt::LeftButton);
        QCOMPARE(m_dialogs.messages.size(), 1);
        // The single fallback message carries the document's full path.
        QVERIFY(m_dialogs.messages.first().contains(form->HelpPath));
    }

    void helpButton_withTheDocumentDeletedShowsANotice()
    {
        auto form = makeForm();
        // makeForm wrote the document at start-up, so removing it must succeed.
        QVERIFY(QFile::remove(form->HelpPath));
        Viewer viewer;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &viewer, "open");
        QTest::mouseClick(form->btnHelp, Qt::LeftButton);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        // A handler is installed, yet no URL reached it: the missing file is noticed before any
        // attempt to open it.
        QVERIFY(viewer.opened.isEmpty());
        QCOMPARE(m_dialogs.messages.size(), 1);
        QVERIFY(m_dialogs.messages.first().contains(QStringLiteral("missing")));
        QVERIFY(m_dialogs.messages.first().contains(form->HelpPath));
    }

    void tray_hasItsIconAndItsMenu()
    {
        auto form = makeForm();
        // The icon exists from the start but is not shown until the window goes to the tray.
        QVERIFY(!form->TrayIcon->isVisible());
        QVERIFY(!form->TrayIcon->icon().isNull());
        QCOMPARE(form->TrayIcon->contextMenu(), form->PopupMenu1);
        // Exactly these two actions, in this order.
        QCOMPARE(form->PopupMenu1->actions(),
                 (QList<QAction *>{form->Restore, form->StartAtLogin}));
        QCOMPARE(form->Restore->text(), QStringLiteral("Restore Tolvane"));
        QCOMPARE(form->StartAtLogin->text(), QStringLiteral("Start at login"));
        QVERIFY(form->StartAtLogin->isCheckable());
    }

    // "Start at login" writes the user's autostart entry for the window with this
    // settings file, quoted so that any path survives, and takes it away again; the next
    // start finds it ticked. The entry passes desktop-file-validate where that is there.
    void startAtLogin_writesAndRemovesTheAutostartEntry_data()
    {
        // The second row puts characters that shells and desktop entries treat specially into the
        // settings path.
        QTest::addColumn<QString>("settingsName");
        QTest::newRow("plain") << QStringLiteral("site.ini");
        QTest::newRow("blanks, quotes, dollar, percent and backslash")
            << QStringLiteral("my \"site\" $HOME 100% a\\b.ini");
    }

    void startAtLogin_writesAndRemovesTheAutostartEntry()
    {
        QFETCH(QString, settingsName);
        QTemporaryDir config;
        // XDG_CONFIG_HOME points at a temporary folder so the user's own autostart folder is never
        // touched; the scope guard puts the saved value back even when a check returns early.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        const auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", saved); });
        const QString entry = config.filePath(QStringLiteral("autostart/tolvane.desktop"));
        // The path must follow the variable, or the entry would be written outside the temporary
        // folder.
        QCOMPARE(tolvane::app::autostartPath(), entry);
        QTemporaryDir dir;
        const QString ini = dir.filePath(settingsName);
        // Each call makes a new window on the same settings file, without FormShow, to see what a
        // fresh start reads back.
        const auto open = [&] {
            auto form = std::make_unique<TForm1>(
                QStringList{QStringLiteral("tolvane"), QStringLiteral("--settings"), ini});
            form->FormCreate();
            return form;
        };
        auto form = open();
        QVERIFY(!form->StartAtLogin->isChecked());
        // Triggering a checkable action toggles its check and emits triggered, which writes the
        // entry.
        form->StartAtLogin->trigger();
        QVERIFY(form->StartAtLogin->isChecked());
        const QByteArray written = readFile(entry);
        // The bytes must be exactly what autostartEntry makes for this program and ini; the steps
        // after check what that Exec line means.
        QCOMPARE(written, tolvane::app::autostartEntry(
                              QString::fromStdString(tolvane::plugins::commandProgram()), ini));
        // What a desktop's launcher makes of the Exec line: the command and its settings.
        const QByteArray exec = written.mid(written.indexOf("Exec=") + 5).split('\n').first();
        // sh evaluates the line as shell words and prints each argument on its own line, so a
        // quoting fault shows as a split or altered argument; the second "sh" becomes $0 and the
        // Exec text $1.
        QProcess unquote;
        unquote.start(QStringLiteral("sh"),
                      {QStringLiteral("-c"),
                       QStringLiteral("eval \"set -- $1\"; printf '%s\\n' \"$@\""),
                       QStringLiteral("sh"),
                       // The desktop entry's own escapes undone, as its reader does.
                       QString::fromUtf8(exec)
                           .replace(QStringLiteral("\\\\"), QStringLiteral("\\"))
                           .replace(QStringLiteral("%%"), QStringLiteral("%"))});
        QVERIFY(unquote.waitForFinished());
        // Exactly three lines: the program, --settings and the ini path unchanged.
        QCOMPARE(QString::fromUtf8(unquote.readAllStandardOutput()),
                 QString::fromStdString(tolvane::plugins::commandProgram()) +
                     QStringLiteral("\n--settings\n") + ini + QLatin1Char('\n'));
        // The validator is optional: the check is skipped when it is not found on the PATH.
        if (!QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty()) {
            QProcess validate;
            validate.start(QStringLiteral("desktop-file-validate"), {entry});
            QVERIFY(validate.waitForFinished());
            // On failure the validator's own output is the message.
            QVERIFY2(validate.exitCode() == 0, validate.readAllStandardOutput().constData());
        }
        // A fresh window ticks the box because the entry is there.
        QVERIFY(open()->StartAtLogin->isChecked());
        form->StartAtLogin->trigger();
        QVERIFY(!form->StartAtLogin->isChecked());
        // Unticking removes the file, and the next fresh window leaves the box clear.
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!open()->StartAtLogin->isChecked());
    }

    // An autostart folder that cannot be made: said, and the entry stays unticked.
    void startAtLogin_thatCannotBeWrittenSaysWhy()
    {
        QTemporaryDir config;
        // A plain file named autostart stands where the folder would be, so the folder cannot be
        // made.
        QVERIFY(windowtest::writeFile(config.filePath(QStringLiteral("autostart")), "a file"));
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        const auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", saved); });
        auto form = makeForm();
        form->StartAtLogin->trigger();
        // The tick is taken back when the entry cannot be written.
        QVERIFY(!form->StartAtLogin->isChecked());
        QCOMPARE(m_dialogs.messages.size(), 1);
        // The message names the autostart folder; its whole text is printed if it does not.
        QVERIFY2(m_dialogs.messages.first().contains(QStringLiteral("autostart")),
                 qPrintable(m_dialogs.messages.first()));
        m_dialogs.messages.clear();
    }

    void minimizeBox_setsTheFlag()
    {
        auto form = makeForm();
        form->cbMinimize->setChecked(true);
        // The flag follows the box each way at once, with no event loop in between.
        QVERIFY(form->MinimizeToTray);
        form->cbMinimize->setChecked(false);
        QVERIFY(!form->MinimizeToTray);
    }

    // Runs on the offscreen platform, which has no tray; the run under X with a tray
    // (tray_under_x.sh) takes the next one.
    void minimizing_withoutATrayIsOrdinary()
    {
        // Skipped wherever a tray exists; the case without one is covered by the offscreen run.
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("this desktop has a tray; the offscreen run covers the case without one");
        auto form = makeForm();
        // The box carries a tool tip when there is no tray; the test with a tray expects none.
        QVERIFY(!form->cbMinimize->toolTip().isEmpty());
        form->cbMinimize->setChecked(true);
        windowtest::showAndActivate(*form);
        form->showMinimized();
        // A short wait lets the minimised state settle; the window is minimised but still visible,
        // and the icon stays hidden.
        QTest::qWait(50);
        QVERIFY(form->isMinimized());
        QVERIFY(form->isVisible());
        QVERIFY(!form->TrayIcon->isVisible());
    }

    void minimizing_withATrayHidesTheWindowThere_data()
    {
        // One row with the box ticked, one without.
        QTest::addColumn<bool>("toTray");
        QTest::newRow("to the tray") << true;
        QTest::newRow("box off: ordinary") << false;
    }

    void minimizing_withATrayHidesTheWindowThere()
    {
        QFETCH(bool, toTray);
        // The tray's owner may still be starting.
        if (qEnvironmentVariableIsSet("TOLVANE_EXPECT_TRAY"))
            QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("no tray here; tray_under_x.sh runs this under X with a tray");
        auto form = makeForm();
        // With a tray present the box has no tool tip.
        QVERIFY(form->cbMinimize->toolTip().isEmpty());
        form->cbMinimize->setChecked(toTray);
        windowtest::showAndActivate(*form);
        form->showMinimized();
        // Ticked, the icon appears and the window hides; unticked, the minimise is ordinary, the
        // window stays visible and the icon hidden.
        QTRY_COMPARE(form->TrayIcon->isVisible(), toTray);
        QTRY_COMPARE(form->isVisible(), !toTray);
        if (!toTray)
            return;
        // The menu's item brings it back.
        form->Restore->trigger();
        // Restore shows the window again, not minimised, and hides the icon.
        QTRY_VERIFY(form->isVisible());
        QVERIFY(!form->isMinimized());
        QVERIFY(!form->TrayIcon->isVisible());
        // And so does a double click on the icon.
        form->showMinimized();
        QTRY_VERIFY(!form->isVisible());
        // Emitting activated directly stands in for the tray reporting a double click.
        emit form->TrayIcon->activated(QSystemTrayIcon::DoubleClick);
        QTRY_VERIFY(form->isVisible());
        QVERIFY(!form->TrayIcon->isVisible());
    }

    // What the window manager shows as the title is the window's own, with nothing
    // appended to it.
    void titleOnTheScreen_isTheDesignedOne()
    {
#ifndef TOLVANE_TEST_XCB
        // Without the X client library the test is skipped at build time.
        QSKIP("built without the X client library");
#else
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("tray_under_x.sh runs this under X");
        auto form = makeForm();
        windowtest::showAndActivate(*form);
        // The X interface is null on any other platform, hence the check.
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        QVERIFY(x11);
        xcb_connection_t *connection = x11->connection();
        // Interns an atom by name, creating it if need be; xcb allocates the reply with malloc, so
        // it is released with free, and a missing reply gives XCB_ATOM_NONE.
        const auto atom = [connection](const char *name) {
            xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name),
                nullptr);
            const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(reply);
            return found;
        };
        const xcb_atom_t netWmName = atom("_NET_WM_NAME");
        const xcb_atom_t utf8 = atom("UTF8_STRING");
        // Reads _NET_WM_NAME as UTF8_STRING from the window's X id, from offset 0, at most 256
        // four-byte units, i.e. 1024 bytes.
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, xcb_window_t(form->winId()), netWmName, utf8, 0, 256),
            nullptr);
        QVERIFY(reply);
        // The length comes from the reply, as the value is not null-terminated.
        const QString title =
            QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply)),
                              xcb_get_property_value_length(reply));
        std::free(reply);
        // Exactly the designed title, with nothing appended.
        QCOMPARE(title, QStringLiteral("Tolvane v1.6"));
#endif
    }

    // The tray icon, its tool tip and the window's icon follow what the checks and
    // uploads find, against real lookup and FTP servers. Under X with a tray (the run of
    // tray_under_x.sh) the icon is read back from the screen as well; with
    // TOLVANE_SCREENSHOTS set, each state's tray is saved there as a picture.
    void trayIcon_followsTheState_data()
    {
        // Columns: the expected state name, extra switches for the FTP server, the address the
        // lookup page reports (empty makes the lookup fail), and a line the tool tip must hold.
        QTest::addColumn<QString>("state");
        QTest::addColumn<QStringList>("ftpSwitches");
        QTest::addColumn<QByteArray>("lookup");
        QTest::addColumn<QString>("tipLine");
        QTest::newRow("up to date")
            << QStringLiteral("up to date") << QStringList() << QByteArray("203.0.113.9")
            << QStringLiteral("Last published: 203.0.113.9 at ");
        // The server is given another password than the form's "secret", which leads to the "login
        // refused" failure.
        QTest::newRow("failing") << QStringLiteral("failing")
                                 << QStringList{QStringLiteral("--password"),
                                                QStringLiteral("other")}
                                 << QByteArray("203.0.113.9")
                                 << QStringLiteral("Last failure: login refused");
        // An empty lookup makes the page answer with status 500.
        QTest::newRow("offline") << QStringLiteral("offline") << QStringList() << QByteArray()
                                 << QStringLiteral("Address: 127.0.0.1");
        // With these switches the upload is left waiting, so the state is read during the upload.
        QTest::newRow("working") << QStringLiteral("working")
                                 << QStringList{QStringLiteral("--silent"), QStringLiteral("STOR")}
                                 << QByteArray("203.0.113.9")
                                 << QStringLiteral("Last published: not since the start");
    }

    void trayIcon_followsTheState()
    {
        QFETCH(QString, state);
        QFETCH(QStringList, ftpSwitches);
        QFETCH(QByteArray, lookup);
        QFETCH(QString, tipLine);
        // The same variable that marks the run under X with a tray.
        const bool underX = qEnvironmentVariableIsSet("TOLVANE_EXPECT_TRAY");
        if (underX)
            QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        TestServer http(QStringLiteral("http_server.py"));
        QVERIFY(http.start());
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer ftp = windowtest::ftpServer(root, ftpSwitches);
        QVERIFY(ftp.start());
        const QByteArray url =
            lookup.isEmpty()
                ? http.url("/?status=500")
                : http.url("/?body=" + ("Your ip is " + lookup + " ").toPercentEncoding());
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("t.ini"));
        QVERIFY(windowtest::writeFile(
            ini, "[System]\r\nRouter=1\r\nWhatismyIP=1\r\nWhatismyIPURL=" + url +
                     "\r\nMinimize=1\r\nInterval=600\r\n[Remote]\r\nHost=127.0.0.1:" +
                     QByteArray::number(ftp.port()) +
                     "\r\nUsername=user\r\nDirectory=www\r\nFile=ip.js\r\n"));
        TForm1 form({QStringLiteral("tolvane"), QStringLiteral("--settings"), ini});
        form.FormCreate();
        form.FormShow();
        // The password is set on the form, not in the ini.
        form.Password->setText(QStringLiteral("secret"));
        // The lambda runs at once and yields limits with stallSeconds 3, everything else as
        // constructed.
        form.setUploadLimits([] {
            tolvane::publish::UploadLimits limits;
            limits.stallSeconds = 3;
            return limits;
        }());
        // Under X the window goes to the tray, so the icon is on the screen to be grabbed.
        if (underX) {
            windowtest::showAndActivate(form);
            form.showMinimized();
            QTRY_VERIFY(form.TrayIcon->isVisible());
        }

        QString seen, tip;
        QImage shown, window;
        // Records the state name, tool tip and both icons at 22 pixels; under X it also grabs the
        // screen.
        const auto look = [&] {
            seen = tolvane::app::stateName(form.State.status());
            tip = form.TrayIcon->toolTip();
            shown = form.TrayIcon->icon().pixmap(22).toImage();
            window = form.windowIcon().pixmap(22).toImage();
            if (underX) {
                QTest::qWait(300); // the tray draws the new icon
                const QRect at = form.TrayIcon->geometry();
                const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
                const QString folder = qEnvironmentVariable("TOLVANE_SCREENSHOTS");
                // The icon's area is widened by 60 pixels each side and 4 above and below, then
                // scaled fourfold: a 24 by 24 icon gives 144 by 32, saved as 576 by 128; "up to
                // date" is saved as "up-to-date.png".
                if (!folder.isEmpty())
                    screen.copy(at.adjusted(-60, -4, 60, 4))
                        .scaled(at.width() * 4 + 480, at.height() * 4 + 32)
                        .save(folder + QLatin1Char('/') +
                              QString(state).replace(QLatin1Char(' '), QLatin1Char('-')) +
                              QStringLiteral(".png"));
                // Only the icon's own rectangle is kept for the colour check.
                m_onScreen = screen.copy(at).toImage();
            }
        };
        // The timer is armed before btnFTPClick, because the state must be read while that upload
        // is still under way.
        if (state == QLatin1String("working")) {
            // The upload waits on a server that never answers; the icon is read meanwhile.
            QTimer::singleShot(1000, &form, look);
            form.btnFTPClick();
        } else if (state == QLatin1String("offline")) {
            // The offline row runs only the address lookup, no upload.
            form.GetIPClick();
            look();
        } else {
            form.btnFTPClick();
            look();
        }
        QCOMPARE(seen, state);
        // The first line of the tip is "Tolvane: " with the state's name.
        QVERIFY2(tip.startsWith(QStringLiteral("Tolvane: ") + state + QLatin1Char('\n')),
                 qPrintable(tip));
        QVERIFY2(tip.contains(QLatin1Char('\n') + tipLine), qPrintable(tip));
        QVERIFY(tip.contains(QStringLiteral("\nNext check: ")));
        // The state's index in this list is cast to Status, so the list must follow the enum's
        // order: "up to date" is 0 and "working" is 3.
        const QImage expected =
            tolvane::app::stateIcon(tolvane::schedule::PublishState::Status(QStringList{
                                        QStringLiteral("up to date"), QStringLiteral("failing"),
                                        QStringLiteral("offline"), QStringLiteral("working")}
                                                                                .indexOf(state)))
                .pixmap(22)
                .toImage();
        // The tray and the window show the same icon as stateIcon gives for that state.
        QCOMPARE(shown, expected);
        QCOMPARE(window, expected);
        if (underX) {
            // The colour the tray shows most, beside its background, is the state's.
            QVERIFY(!m_onScreen.isNull());
            // Hue classes are compared, not pixels, as the tray may scale and blend the icon with
            // its background.
            QCOMPARE(dominantColour(m_onScreen), dominantColour(expected));
        }
    }

    void restore_bringsTheWindowBackAndHidesTheIcon()
    {
        auto form = makeForm();
        // The icon is shown and the window hidden directly, as a minimise to the tray would leave
        // them.
        form->TrayIcon->show();
        form->hide();
        form->Restore->trigger();
        QVERIFY(form->isVisible());
        QVERIFY(!form->isMinimized());
        QVERIFY(!form->TrayIcon->isVisible());
    }
};

int main(int argc, char **argv)
{
    // The application exists before the look is applied and before any widget is built.
    tolvane::app::Application app(argc, argv);
    tolvane::look::setUpApplication();
    TestTrayHelp test;
    // Qt Test takes its own options from argc and argv and runs the private slots.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_trayhelp.moc"
