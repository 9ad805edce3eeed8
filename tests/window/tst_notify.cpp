// Desktop notifications from the window, against a real notification server on a
// private session bus (tests/servers/notification_server.py, started inside
// dbus-run-session): a change is told once, Notify=0 tells nothing, and a bus where no
// service answers, or one that never replies, holds nothing up.

#include "look/look.h"
#include "window/application.h"
#include "window/notifier.h"
#include "window/tform1.h"
#include "windowtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using tolvane::app::Dialogs;
using tolvane::app::Notifier;
using tolvane::app::TForm1;
using windowtest::ftpServer;
using windowtest::writeFile;

namespace {

// The recording server, on the session bus of this test.
class NotificationServer
{
public:
    // Starts the recording script with the test Python, asking it to record to `record` and to
    // stop by itself after 120 seconds. `silent` adds --silent; the no-answer test relies on that
    // mode recording each call without replying.
    explicit NotificationServer(const QString &record, bool silent = false)
    {
        QStringList args{QStringLiteral(TOLVANE_TEST_SERVERS "/notification_server.py"),
                         QStringLiteral("--record"), record, QStringLiteral("--lifetime"),
                         QStringLiteral("120")};
        if (silent)
            args << QStringLiteral("--silent");
        m_process.start(QStringLiteral(TOLVANE_TEST_PYTHON), args);
    }
    // Asks the server to terminate and gives it 3 s. If it has not finished by then, the server is
    // killed and given 3 s more, so a hung script does not keep running past the test that made
    // it.
    ~NotificationServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    // Polls in 200 ms steps until a whole line is readable or 10 s have passed. It is true only
    // when that first line is READY. If no line came in time, readLine() gives an empty array and
    // the result is false, so a test never talks to a bus name nobody owns yet.
    bool ready()
    {
        QElapsedTimer waited;
        waited.start();
        while (!m_process.canReadLine() && waited.elapsed() < 10000)
            m_process.waitForReadyRead(200);
        return m_process.readLine().trimmed() == "READY";
    }

private:
    QProcess m_process;
};

// Turns the record file into one JSON object per line. Empty pieces are skipped, such as the one
// split() leaves after the final newline. A line that does not parse becomes an empty object, so
// it still counts toward size().
QList<QJsonObject> recorded(const QString &path)
{
    QList<QJsonObject> list;
    for (const QByteArray &line : windowtest::readFile(path).split('\n'))
        if (!line.isEmpty())
            list << QJsonDocument::fromJson(line).object();
    return list;
}

} // namespace

// Drives the window's notifications against the recording server. Dialogs are answered by
// m_dialogs, which init() resets. One HTTP lookup server is shared across tests. Each test names
// its own record file in m_dir and removes it first.
class TestNotify : public QObject
{
    Q_OBJECT

private:
    windowtest::AnsweringDialogs m_dialogs;
    TestServer m_http{QStringLiteral("http_server.py")};
    QTemporaryDir m_dir;

    std::unique_ptr<TForm1> start(quint16 ftpPort, const QByteArray &more = {},
                                  const QByteArray &remote = {})
    {
        const QString ini = m_dir.filePath(QStringLiteral("t.ini"));
        const QByteArray url =
            m_http.url("/?body=" + QByteArray("Your ip is 203.0.113.9 ").toPercentEncoding());
        if (!writeFile(ini, "[System]\r\nRouter=1\r\nWhatismyIP=1\r\nWhatismyIPURL=" + url +
                                "\r\nLastUploaded=192.0.2.1\r\n" + more +
                                "[Remote]\r\nHost=127.0.0.1:" + QByteArray::number(ftpPort) +
                                "\r\nUsername=user\r\nDirectory=www\r\nFile=ip.js\r\n" + remote))
            return {};
        auto form = std::make_unique<TForm1>(
            QStringList{QStringLiteral("tolvane"), QStringLiteral("--settings"), ini});
        form->OutputPath = m_dir.filePath(QStringLiteral("t.tmp"));
        form->FormCreate();
        form->FormShow();
        form->Password->setText(QStringLiteral("secret"));
        return form;
    }

private slots:
    void initTestCase()
    {
        // Skips the whole class unless the private-bus variable is set, so notifications never
        // reach a real desktop.
        if (qEnvironmentVariableIsEmpty("TOLVANE_TEST_PRIVATE_BUS"))
            QSKIP("runs inside dbus-run-session only, never on the desktop's own bus");
        Dialogs::setInstance(&m_dialogs);
        QVERIFY(m_http.start());
    }

    void cleanupTestCase() { Dialogs::setInstance(nullptr); }

    void init() { m_dialogs = windowtest::AnsweringDialogs(); }

    // A new address, the first failure with its reason, and the recovery: each told once,
    // the later ones in place of the earlier.
    void changes_areToldOnceEach()
    {
        const QString record = m_dir.filePath(QStringLiteral("told"));
        // Clears any record left by an earlier run of the same test, so the counts below see only
        // this run's notifications.
        QFile::remove(record);
        NotificationServer server(record);
        QVERIFY(server.ready());
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer good = ftpServer(root);
        // Same root, but this server demands the password x while the form sends "secret", so
        // every upload to it fails at login.
        TestServer refusing = ftpServer(root, {QStringLiteral("--password"), QStringLiteral("x")});
        QVERIFY(good.start());
        QVERIFY(refusing.start());
        auto form = start(good.port());
        QVERIFY(form);
        // The first argument of delivered is a bool. Here it is true for every delivery, and in
        // the silent-server test it is false.
        QSignalSpy delivered(form->Notifications, &Notifier::delivered);

        form->btnFTPClick(); // a new address
        QTRY_COMPARE(delivered.size(), 1);
        form->RemoteHost->setText(QStringLiteral("127.0.0.1:%1").arg(refusing.port()));
        // From a good upload to a refused one: the first failure is told, and the two repeated
        // failures after it are not.
        form->btnFTPClick(); // the first failure
        form->btnFTPClick(); // still failing: nothing more
        form->btnFTPClick();
        QTRY_COMPARE(delivered.size(), 2);
        form->RemoteHost->setText(QStringLiteral("127.0.0.1:%1").arg(good.port()));
        // The address has not changed since it was published, so only the recovery is told.
        form->btnFTPClick(); // back, with the same address: recovered only
        form->btnFTPClick(); // nothing new
        QTRY_COMPARE(delivered.size(), 3);
        // Gives a late, unexpected notification 300 ms to arrive before the count is checked
        // again.
        QTest::qWait(300);
        QCOMPARE(delivered.size(), 3);
        for (const QList<QVariant> &args : std::as_const(delivered))
            QCOMPARE(args.at(0).toBool(), true);

        const QList<QJsonObject> told = recorded(record);
        QCOMPARE(told.size(), 3);
        QCOMPARE(told[0][QStringLiteral("summary")].toString(),
                 QStringLiteral("Tolvane: new address published"));
        QCOMPARE(told[0][QStringLiteral("body")].toString(),
                 QStringLiteral("203.0.113.9 is online in www/ip.js."));
        QCOMPARE(told[0][QStringLiteral("app_name")].toString(), QStringLiteral("Tolvane"));
        // The first notification replaces nothing. The next two carry 1, the id the server gave
        // the first, so each takes the place of the one before.
        QCOMPARE(told[0][QStringLiteral("replaces_id")].toInt(), 0);
        QCOMPARE(told[1][QStringLiteral("summary")].toString(),
                 QStringLiteral("Tolvane: publishing fails"));
        QVERIFY2(
            told[1][QStringLiteral("body")].toString().startsWith(QStringLiteral("login refused")),
            qPrintable(told[1][QStringLiteral("body")].toString()));
        // Urgency 2 is critical in the Desktop Notifications hints, sent only with the failure.
        QCOMPARE(told[1][QStringLiteral("hints")].toObject()[QStringLiteral("urgency")].toInt(), 2);
        QCOMPARE(told[2][QStringLiteral("summary")].toString(),
                 QStringLiteral("Tolvane: publishing works again"));
        QCOMPARE(told[2][QStringLiteral("body")].toString(),
                 QStringLiteral("The page carries 203.0.113.9."));
        // Each replaces the one before, so they never pile up.
        QCOMPARE(told[1][QStringLiteral("replaces_id")].toInt(), 1);
        QCOMPARE(told[2][QStringLiteral("replaces_id")].toInt(), 1);
        // When a screenshot directory is given, the raw record is copied there as
        // notifications.txt.
        if (!qEnvironmentVariableIsEmpty("TOLVANE_SCREENSHOTS"))
            QVERIFY(writeFile(qEnvironmentVariable("TOLVANE_SCREENSHOTS") +
                                  QStringLiteral("/notifications.txt"),
                              windowtest::readFile(record)));
    }

    // A read-back that does not match is failing (in the tray and in a notification) but
    // no failed upload; once visitors get the file, the next check recovers.
    void publicUrlMismatch_failsUntilVisitorsGetTheFile()
    {
        const QString record = m_dir.filePath(QStringLiteral("told-verify"));
        QFile::remove(record);
        NotificationServer server(record);
        QVERIFY(server.ready());
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        // The FTP server keeps only the first 10 bytes of what it is sent. The upload itself
        // succeeds, but what visitors get differs from what was sent.
        TestServer truncating =
            ftpServer(root, {QStringLiteral("--truncate-to"), QStringLiteral("10")});
        QVERIFY(truncating.start());
        // An HTTP server over the same root, so /files/www/ip.js serves exactly what the FTP
        // server stored.
        TestServer files(QStringLiteral("http_server.py"), {QStringLiteral("--root"), root.path()});
        QVERIFY(files.start());
        const QByteArray url = files.url("/files/www/ip.js");
        // Interval=0 makes btnStartClick a single "Update" rather than a schedule start. PublicURL
        // points the read-back at the truncated file.
        auto form = start(truncating.port(), "Interval=0\r\n", "PublicURL=" + url + "\r\n");
        QVERIFY(form);
        QSignalSpy delivered(form->Notifications, &Notifier::delivered);
        form->btnFTPClick();
        // The upload went through, so the address counts as published even though the state is
        // Failing.
        QCOMPARE(form->LastUploadedIP, QStringLiteral("203.0.113.9"));
        QCOMPARE(form->State.status(), tolvane::schedule::PublishState::Status::Failing);
        QVERIFY2(form->TrayIcon->toolTip().contains(
                     QStringLiteral("Last failure: it serves 10 bytes where ")),
                 qPrintable(form->TrayIcon->toolTip()));
        const QString warning = QStringLiteral(": Warning: %1 does not serve the uploaded file: "
                                               "it serves 10 bytes where ")
                                    .arg(QString::fromLatin1(url));
        QCOMPARE(windowtest::logSuffixes(*form).filter(warning).size(), 1);
        QTRY_COMPARE(delivered.size(), 2); // the new address, then the failure
        // The cache catches up: the next check reads it back and recovers.
        QFile output(form->OutputPath);
        QVERIFY(output.open(QIODevice::ReadOnly));
        QVERIFY(writeFile(root.filePath(QStringLiteral("www/ip.js")),
                          output.readAll().replace("\r\n", "\n")));
        // The address is unchanged, so nothing is uploaded. Only the read-back runs again, and it
        // now succeeds.
        form->btnStartClick(); // "Update": the address is unchanged
        QCOMPARE(form->State.status(), tolvane::schedule::PublishState::Status::UpToDate);
        QVERIFY(windowtest::logSuffixes(*form).contains(QStringLiteral(": Verified at ") +
                                                        QString::fromLatin1(url)));
        QTRY_COMPARE(delivered.size(), 3);
        const QList<QJsonObject> told = recorded(record);
        QCOMPARE(told.size(), 3);
        QCOMPARE(told[1][QStringLiteral("summary")].toString(),
                 QStringLiteral("Tolvane: publishing fails"));
        QCOMPARE(told[2][QStringLiteral("summary")].toString(),
                 QStringLiteral("Tolvane: publishing works again"));
    }

    void notifyZero_tellsNothing()
    {
        const QString record = m_dir.filePath(QStringLiteral("told-off"));
        QFile::remove(record);
        NotificationServer server(record);
        QVERIFY(server.ready());
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer refusing = ftpServer(root, {QStringLiteral("--password"), QStringLiteral("x")});
        QVERIFY(refusing.start());
        auto form = start(refusing.port(), "Notify=0\r\n");
        QVERIFY(form);
        // Notify=0 disables the notifier itself.
        QVERIFY(!form->Notifications->isEnabled());
        form->btnFTPClick();
        QCOMPARE(form->State.status(), tolvane::schedule::PublishState::Status::Failing);
        // Gives any notification that was sent anyway half a second to reach the record before it
        // is checked for emptiness.
        QTest::qWait(500);
        QVERIFY(recorded(record).isEmpty());
    }

    // Nobody owns the name, or the owner never answers: the upload's handler returns at
    // once all the same, and the window goes on.
    void noServiceThatAnswers_holdsNothingUp_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("no service") << false;
        // With a server that is running but silent, the call reaches the bus owner, yet no reply
        // ever comes back.
        QTest::newRow("a service that never answers") << true;
    }

    void noServiceThatAnswers_holdsNothingUp()
    {
        QFETCH(bool, running);
        const QString record = m_dir.filePath(QStringLiteral("told-silent"));
        QFile::remove(record);
        // Only the "never answers" row starts a server, and it starts it in silent mode. The other
        // row leaves the name unowned.
        std::unique_ptr<NotificationServer> server;
        if (running) {
            server = std::make_unique<NotificationServer>(record, true);
            QVERIFY(server->ready());
        }
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer refusing = ftpServer(root, {QStringLiteral("--password"), QStringLiteral("x")});
        QVERIFY(refusing.start());
        auto form = start(refusing.port());
        QVERIFY(form);
        QSignalSpy delivered(form->Notifications, &Notifier::delivered);
        QElapsedTimer clock;
        // Times the click alone. Even with no reply on the bus, the upload handler must return
        // within 3 s.
        clock.start();
        form->btnFTPClick();
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(form->State.status(), tolvane::schedule::PublishState::Status::Failing);
        // A failing upload with an unanswered notification shows no dialog.
        QVERIFY(m_dialogs.messages.isEmpty());
        // The failure's delivery is reported at the latest after the notifier's own reply timeout,
        // given 5 s of slack. Its false argument says nothing answered.
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, Notifier::ReplyTimeoutMs + 5000);
        QCOMPARE(delivered.first().at(0).toBool(), false);
        // The server did get it, and never answered.
        QCOMPARE(recorded(record).size(), running ? 1 : 0);
    }
};

// The application object comes first, and its look is set up before any window is built.
int main(int argc, char **argv)
{
    tolvane::app::Application app(argc, argv);
    tolvane::look::setUpApplication();
    TestNotify test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_notify.moc"
