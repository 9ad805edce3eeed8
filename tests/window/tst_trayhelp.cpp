// The help document written out beside the program and opened by "Help", and
// minimising to the notification area.

#include "look/look.h"
#include "window/application.h"
#include "window/tform1.h"
#include "windowtest.h"

#include <QDesktopServices>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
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
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }
};

QByteArray embeddedHelp()
{
    QFile resource(QStringLiteral(":/MYUSERDATA"));
    return resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
}

} // namespace

class TestTrayHelp : public QObject
{
    Q_OBJECT

private:
    windowtest::AnsweringDialogs m_dialogs;

    QTemporaryDir m_settingsDir;

    // A started window, its settings in a folder of the test's own.
    std::unique_ptr<TForm1> makeForm()
    {
        auto form = std::make_unique<TForm1>(
            QStringList{QStringLiteral("tolvane"), QStringLiteral("--settings"),
                        m_settingsDir.filePath(QStringLiteral("tolvane.ini"))});
        form->FormCreate();
        form->FormShow();
        return form;
    }

    // Where the window writes its help document: beside this test program.
    QString helpPath() { return makeForm()->HelpPath; }

private slots:
    void initTestCase()
    {
        Dialogs::setInstance(&m_dialogs);
        QVERIFY(!embeddedHelp().isEmpty());
    }

    void cleanupTestCase()
    {
        QFile::remove(helpPath());
        Dialogs::setInstance(nullptr);
    }

    void init() { m_dialogs = windowtest::AnsweringDialogs(); }

    void help_isWrittenAtStartWhenMissingAndNeverReplaced()
    {
        const QString path = helpPath();
        QVERIFY(path.endsWith(QStringLiteral(".html")));
        QFile::remove(path);
        makeForm();
        QCOMPARE(readFile(path), embeddedHelp());

        QFile mine(path);
        QVERIFY(mine.open(QIODevice::WriteOnly | QIODevice::Truncate));
        mine.write("my own notes");
        mine.close();
        makeForm();
        QCOMPARE(readFile(path), QByteArray("my own notes"));
        QVERIFY(m_dialogs.messages.isEmpty());
        QFile::remove(path);
    }

    void help_thatCannotBeWrittenFailsWithTheSystemsReason()
    {
        QTemporaryDir dir;
        auto form = makeForm();
        form->HelpPath = dir.filePath(QStringLiteral("no such folder/tolvane.html"));
        try {
            form->WriteHelpDocument();
            QFAIL("the help document was written into a missing folder");
        } catch (const std::exception &e) {
            QCOMPARE(QString::fromLocal8Bit(e.what()),
                     QStringLiteral("Cannot create file \"%1\". No such file or directory")
                         .arg(form->HelpPath));
        }
        QVERIFY(!QFile::exists(form->HelpPath));
    }

    void startUp_endsWhereTheHelpDocumentCannotBeWritten()
    {
        QTemporaryDir dir;
        TForm1 form({QStringLiteral("tolvane"), QStringLiteral("-service"),
                     QStringLiteral("--settings"), dir.filePath(QStringLiteral("t.ini"))});
        form.HelpPath = dir.filePath(QStringLiteral("no such folder/tolvane.html"));
        tolvane::app::guarded([&form] { form.FormCreate(); })();
        // The help document is written once the window has been painted.
        form.show();
        QTRY_COMPARE(m_dialogs.messages.size(), 1);
        QVERIFY(m_dialogs.messages.first().startsWith(QStringLiteral("Cannot create file \"")));
        QVERIFY(form.Panel3->isHidden()); // the last step did not run
        m_dialogs.messages.clear();
    }

    void helpButton_opensTheDocument()
    {
        auto form = makeForm();
        Viewer viewer;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &viewer, "open");
        QTest::mouseClick(form->btnHelp, Qt::LeftButton);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(viewer.opened, QList<QUrl>{QUrl::fromLocalFile(form->HelpPath)});
        QVERIFY(m_dialogs.messages.isEmpty());
    }

    void helpButton_withoutAViewerSaysWhereTheDocumentIs()
    {
        // The offscreen platform has no way to open documents.
        auto form = makeForm();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("openDocument")));
        QTest::mouseClick(form->btnHelp, Qt::LeftButton);
        QCOMPARE(m_dialogs.messages.size(), 1);
        QVERIFY(m_dialogs.messages.first().contains(form->HelpPath));
    }

    void helpButton_withTheDocumentDeletedShowsANotice()
    {
        auto form = makeForm();
        QVERIFY(QFile::remove(form->HelpPath));
        Viewer viewer;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &viewer, "open");
        QTest::mouseClick(form->btnHelp, Qt::LeftButton);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QVERIFY(viewer.opened.isEmpty());
        QCOMPARE(m_dialogs.messages.size(), 1);
        QVERIFY(m_dialogs.messages.first().contains(QStringLiteral("missing")));
        QVERIFY(m_dialogs.messages.first().contains(form->HelpPath));
    }

    void tray_hasItsIconAndOneMenuItem()
    {
        auto form = makeForm();
        QVERIFY(!form->TrayIcon->isVisible());
        QVERIFY(!form->TrayIcon->icon().isNull());
        QCOMPARE(form->TrayIcon->contextMenu(), form->PopupMenu1);
        QCOMPARE(form->PopupMenu1->actions(), QList<QAction *>{form->Restore});
        QCOMPARE(form->Restore->text(), QStringLiteral("Restore Tolvane"));
    }

    void minimizeBox_setsTheFlag()
    {
        auto form = makeForm();
        form->cbMinimize->setChecked(true);
        QVERIFY(form->MinimizeToTray);
        form->cbMinimize->setChecked(false);
        QVERIFY(!form->MinimizeToTray);
    }

    // Runs on the offscreen platform, which has no tray; the run under X with a tray
    // (tray_under_x.sh) takes the next one.
    void minimizing_withoutATrayIsOrdinary()
    {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("this desktop has a tray; the offscreen run covers the case without one");
        auto form = makeForm();
        QVERIFY(!form->cbMinimize->toolTip().isEmpty());
        form->cbMinimize->setChecked(true);
        windowtest::showAndActivate(*form);
        form->showMinimized();
        QTest::qWait(50);
        QVERIFY(form->isMinimized());
        QVERIFY(form->isVisible());
        QVERIFY(!form->TrayIcon->isVisible());
    }

    void minimizing_withATrayHidesTheWindowThere_data()
    {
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
        QVERIFY(form->cbMinimize->toolTip().isEmpty());
        form->cbMinimize->setChecked(toTray);
        windowtest::showAndActivate(*form);
        form->showMinimized();
        QTRY_COMPARE(form->TrayIcon->isVisible(), toTray);
        QTRY_COMPARE(form->isVisible(), !toTray);
        if (!toTray)
            return;
        // The menu's item brings it back.
        form->Restore->trigger();
        QTRY_VERIFY(form->isVisible());
        QVERIFY(!form->isMinimized());
        QVERIFY(!form->TrayIcon->isVisible());
        // And so does a double click on the icon.
        form->showMinimized();
        QTRY_VERIFY(!form->isVisible());
        emit form->TrayIcon->activated(QSystemTrayIcon::DoubleClick);
        QTRY_VERIFY(form->isVisible());
        QVERIFY(!form->TrayIcon->isVisible());
    }

    // What the window manager shows as the title is the window's own, with nothing
    // appended to it.
    void titleOnTheScreen_isTheDesignedOne()
    {
#ifndef TOLVANE_TEST_XCB
        QSKIP("built without the X client library");
#else
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("tray_under_x.sh runs this under X");
        auto form = makeForm();
        windowtest::showAndActivate(*form);
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        QVERIFY(x11);
        xcb_connection_t *connection = x11->connection();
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
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, xcb_window_t(form->winId()), netWmName, utf8, 0, 256),
            nullptr);
        QVERIFY(reply);
        const QString title =
            QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply)),
                              xcb_get_property_value_length(reply));
        std::free(reply);
        QCOMPARE(title, QStringLiteral("Tolvane v1.6"));
#endif
    }

    void restore_bringsTheWindowBackAndHidesTheIcon()
    {
        auto form = makeForm();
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
    tolvane::app::Application app(argc, argv);
    tolvane::look::setUpApplication();
    TestTrayHelp test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_trayhelp.moc"
