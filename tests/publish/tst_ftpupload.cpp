/*
 * Tests FtpUpload against two FTP test servers. One is a script that logs every command it
 * receives as a "CMD " line; the other is a vsftpd script that tests skip when the script gives a
 * reason it cannot run. Before each test, init() creates a fresh server root holding a www
 * directory and a local out.tmp with CRLF line ends. A test builds an UploadRequest with
 * request(), runs it through runUpload, which returns the event names and fills the failure reason
 * and UploadOutcome, and then checks the events, the stored file and the command log.
 * significant() reduces that log to the commands that change files or start and end a session.
 */
#include "common/testserver.h"
#include "publish/ftpupload.h"
#include "uploadtest.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <unistd.h>

using namespace tolvane::publish;
using uploadtest::namesIn;
using uploadtest::readAll;
using uploadtest::runUpload;

// The name an atomic upload of ip.js sends the file under.
static const QByteArray Temporary = ".ip.js.tolvane-part";

class TestFtpUpload : public QObject
{
    Q_OBJECT

private slots:
    // init runs before every test function. Resetting both pointers deletes the previous test's
    // directories, so each test starts with an empty server root and a new local file.
    void init()
    {
        m_root.reset(new QTemporaryDir);
        m_local.reset(new QTemporaryDir);
        QVERIFY(QDir(m_root->path()).mkdir(QStringLiteral("www")));
        m_file = m_local->filePath(QStringLiteral("out.tmp"));
        QFile f(m_file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // CRLF line ends make the transfer mode visible. The logging server stores "\n" after a
        // TYPE A upload, while vsftpd keeps the bytes as sent.
        f.write("function address(port) {\r\n}\r\n");
    }

    void upload_logsInChangesDirectoryAndReplacesTheFile()
    {
        TestServer server = ftpServer();
        QVERIFY(server.start());
        QFile old(m_root->filePath(QStringLiteral("www/ip.js")));
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The old copy is longer than the new one, so an upload that overwrote it without
        // truncating would leave trailing bytes and fail the comparison below.
        old.write("an older and much longer copy of the file\n");
        old.close();

        FtpUpload upload;
        QByteArray reason;
        const QByteArrayList events = runUpload(upload, request(server, "www"), &reason);
        // "connected" comes after login and "dir" reports each directory the server names. When
        // every step succeeds, "done" precedes "disconnected".
        QCOMPARE(events,
                 QByteArrayList({"connected", "dir /", "dir /www", "done", "disconnected"}));
        // Sent as TYPE A: the server stores its own line ends, and no CR was doubled.
        QCOMPARE(readAll(m_root->filePath(QStringLiteral("www/ip.js"))),
                 QByteArray("function address(port) {\n}\n"));

        // Sent whole under the temporary name, then renamed over the old file.
        const QByteArrayList commands = commandsOf(server);
        const qsizetype stor = commands.indexOf("STOR " + Temporary);
        // Greater than zero: login and directory commands must come before the store.
        QVERIFY(stor > 0);
        // After the store the session only renames the copy over ip.js and quits. The old file is
        // never opened for writing.
        QCOMPARE(commands.mid(stor),
                 QByteArrayList({"STOR " + Temporary, "RNFR " + Temporary, "RNTO ip.js", "QUIT"}));
        QVERIFY(!commands.contains("STOR ip.js") && !commands.contains("APPE ip.js"));
        QVERIFY(commands.indexOf("TYPE A") < stor);
        QVERIFY(commands.indexOf("TYPE A") > commands.lastIndexOf("TYPE I"));
        // Active mode is the default: the client names its data port with PORT, and the server is
        // never asked for one.
        QVERIFY(std::any_of(commands.begin(), commands.end(),
                            [](const QByteArray &c) { return c.startsWith("PORT "); }));
        QVERIFY(!commands.contains("PASV") && !commands.contains("EPSV"));
        QCOMPARE(commands.last(), QByteArray("QUIT"));
        // The command log must not hold the password line in clear text.
        QVERIFY(!commands.contains("PASS secret"));
    }

    void upload_withoutDirectory_staysInTheLoginDirectory()
    {
        TestServer server = ftpServer();
        QVERIFY(server.start());
        FtpUpload upload;
        // An empty directory sends no CWD at all, so the file lands wherever the login leaves the
        // client, here the server root.
        const QByteArrayList events = runUpload(upload, request(server, ""), nullptr);
        QCOMPARE(events, QByteArrayList({"connected", "dir /", "done", "disconnected"}));
        QVERIFY(QFile::exists(m_root->filePath(QStringLiteral("ip.js"))));
        const QByteArrayList commands = commandsOf(server);
        QVERIFY(std::none_of(commands.begin(), commands.end(),
                             [](const QByteArray &c) { return c.startsWith("CWD"); }));
    }

    void directoryWithBlanksAndQuotes_isReportedAsTheServerNamesIt()
    {
        QVERIFY(QDir(m_root->path()).mkpath(QStringLiteral("my \"site\"")));
        // The directory name holds a blank and double quotes. The "dir" event must report it
        // unescaped, as the server quotes it in its directory reply (see directoryFromReply).
        TestServer server = ftpServer({QStringLiteral("--long-banner")});
        QVERIFY(server.start());
        FtpUpload upload;
        const QByteArrayList events = runUpload(upload, request(server, "my \"site\""), nullptr);
        QCOMPARE(events, QByteArrayList(
                             {"connected", "dir /", "dir /my \"site\"", "done", "disconnected"}));
        QVERIFY(QFile::exists(m_root->filePath(QStringLiteral("my \"site\"/ip.js"))));
    }

    void absoluteDirectory_isTakenFromTheRoot()
    {
        TestServer server = ftpServer();
        QVERIFY(server.start());
        FtpUpload upload;
        const QByteArrayList events = runUpload(upload, request(server, "/www"), nullptr);
        QCOMPARE(events,
                 QByteArrayList({"connected", "dir /", "dir /www", "done", "disconnected"}));
        // A leading slash is sent unchanged in CWD, so the path starts at the server root and not
        // at the login directory.
        QVERIFY(commandsOf(server).contains("CWD /www"));
    }

    void vsftpd_acceptsTheUploadAndItsReplacement()
    {
        TestServer server(QStringLiteral("vsftpd_server.py"),
                          {QStringLiteral("--root"), m_root->path()});
        // An empty skip reason means the script should have started, so the test fails instead of
        // skipping.
        if (!server.start()) {
            if (!server.skipReason().isEmpty())
                QSKIP(qPrintable(server.skipReason()));
            QFAIL("vsftpd did not start");
        }
        UploadRequest r = request(server, "www");
        r.user = "anonymous";
        r.password = "tolvane@";
        const QString remote = m_root->filePath(QStringLiteral("www/ip.js"));

        FtpUpload upload;
        QCOMPARE(runUpload(upload, r, nullptr),
                 QByteArrayList({"connected", "dir /", "dir /www", "done", "disconnected"}));
        // vsftpd stores the CRLF line ends unchanged, unlike the logging server.
        QCOMPARE(readAll(remote), QByteArray("function address(port) {\r\n}\r\n"));

        QFile f(m_file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x\r\n");
        f.close();
        // Renamed over the old file: the production server neither refuses it nor keeps
        // the temporary copy.
        UploadOutcome outcome;
        // Set to true beforehand, so the check below proves that runUpload writes false when the
        // rename succeeds.
        outcome.renameRefused = true;
        QCOMPARE(runUpload(upload, r, nullptr, &outcome).last(), QByteArray("disconnected"));
        QCOMPARE(readAll(remote), QByteArray("x\r\n"));
        QVERIFY(!outcome.renameRefused);
        // Only ip.js is left: the temporary copy was renamed away, not left next to it.
        QCOMPARE(namesIn(m_root->filePath(QStringLiteral("www"))),
                 QStringList{QStringLiteral("ip.js")});

        // The production server refuses a login it does not know.
        UploadRequest stranger = r;
        stranger.user = "stranger";
        QByteArray reason;
        // A refused login yields no "connected" event, only "disconnected" and then "error".
        QCOMPARE(runUpload(upload, stranger, &reason), QByteArrayList({"disconnected", "error"}));
        QVERIFY2(reason.startsWith("login refused (530 "), reason.constData());

        // An 8-bit name reaches the server byte for byte.
        r.remoteFile = "caf\xe9.js";
        // Index 3 is "done" after "connected", "dir /" and "dir /www".
        QCOMPARE(runUpload(upload, r, nullptr).at(3), QByteArray("done"));
        // The path is built from raw bytes and checked with access(), so the 8-bit name is
        // compared without any decoding into a QString.
        const QByteArray raw = QFile::encodeName(m_root->path()) + "/www/caf\xe9.js";
        QCOMPARE(::access(raw.constData(), F_OK), 0);
    }

    void passiveMode_opensTheDataConnectionFromTheClient()
    {
        TestServer server = ftpServer();
        QVERIFY(server.start());
        FtpUpload upload;
        UploadRequest r = request(server, "www");
        r.passive = true;
        QCOMPARE(runUpload(upload, r, nullptr),
                 QByteArrayList({"connected", "dir /", "dir /www", "done", "disconnected"}));
        QCOMPARE(readAll(m_root->filePath(QStringLiteral("www/ip.js"))),
                 QByteArray("function address(port) {\n}\n"));
        const QByteArrayList commands = commandsOf(server);
        // The server may be asked for a data port by either command, but the client must never
        // announce one of its own.
        QVERIFY(commands.contains("EPSV") || commands.contains("PASV"));
        QVERIFY(std::none_of(commands.begin(), commands.end(), [](const QByteArray &c) {
            return c.startsWith("PORT") || c.startsWith("EPRT");
        }));
        // The transfer type is set before the store in passive mode too.
        QVERIFY(commands.indexOf("TYPE A") < commands.indexOf("STOR " + Temporary));
    }

    void passiveMode_withVsftpd()
    {
        TestServer server(QStringLiteral("vsftpd_server.py"),
                          {QStringLiteral("--root"), m_root->path()});
        if (!server.start()) {
            if (!server.skipReason().isEmpty())
                QSKIP(qPrintable(server.skipReason()));
            QFAIL("vsftpd did not start");
        }
        UploadRequest r = request(server, "www");
        r.user = "anonymous";
        r.password = "tolvane@";
        r.passive = true;
        FtpUpload upload;
        QCOMPARE(runUpload(upload, r, nullptr),
                 QByteArrayList({"connected", "dir /", "dir /www", "done", "disconnected"}));
        QCOMPARE(readAll(m_root->filePath(QStringLiteral("www/ip.js"))),
                 QByteArray("function address(port) {\r\n}\r\n"));
    }

    // Over IPv6, PORT cannot name the data connection's address: active mode announces it
    // with EPRT, passive mode asks with EPSV. The host is an address, or a name that
    // resolves to one ("localhost" is ::1 and 127.0.0.1 to libcurl; only ::1 answers).
    void ipv6_data()
    {
        // Each row picks the server script, the host to connect to, the data mode, and the command
        // prefix the server must log. An empty prefix skips the log checks for vsftpd rows.
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("host"); // <port>: the server's
        QTest::addColumn<bool>("passive");
        QTest::addColumn<QByteArray>("announcement"); // pyftpdlib's commands only

        const QString pyftpdlib = QStringLiteral("ftp_server.py");
        const QString vsftpd = QStringLiteral("vsftpd_server.py");
        QTest::newRow("pyftpdlib, active, address")
            << pyftpdlib << QByteArray("[::1]:<port>") << false << QByteArray("EPRT |2|::1|");
        QTest::newRow("pyftpdlib, active, name")
            << pyftpdlib << QByteArray("localhost:<port>") << false << QByteArray("EPRT |2|::1|");
        QTest::newRow("pyftpdlib, passive, address")
            << pyftpdlib << QByteArray("[::1]:<port>") << true << QByteArray("EPSV");
        QTest::newRow("vsftpd, active, address")
            << vsftpd << QByteArray("[::1]:<port>") << false << QByteArray();
        QTest::newRow("vsftpd, passive, address")
            << vsftpd << QByteArray("[::1]:<port>") << true << QByteArray();
    }

    void ipv6()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, host);
        QFETCH(bool, passive);
        QFETCH(QByteArray, announcement);

        // The server kind is told apart by the script's name.
        const bool vsftpd = server.startsWith(QLatin1String("vsftpd"));
        QStringList arguments{QStringLiteral("--root"), m_root->path(), QStringLiteral("--host"),
                              QStringLiteral("::1")};
        // Only the logging server accepts --log-commands, so only its rows can check the
        // announcement.
        if (!vsftpd)
            arguments << QStringLiteral("--log-commands");
        TestServer ftp(server, arguments);
        if (!ftp.start()) {
            if (!ftp.skipReason().isEmpty())
                QSKIP(qPrintable(ftp.skipReason()));
            QFAIL("the test server did not start");
        }
        // replace() changes host in place and puts in the port the server actually listens on.
        UploadRequest r = request(host.replace("<port>", QByteArray::number(ftp.port())), "www");
        r.passive = passive;
        if (vsftpd) {
            r.user = "anonymous";
            r.password = "tolvane@";
        }
        FtpUpload upload;
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason),
                 QByteArrayList({"connected", "dir /", "dir /www", "done", "disconnected"}));
        QVERIFY2(reason.isEmpty(), reason.constData());
        // Line ends differ by server, as in the IPv4 tests.
        QCOMPARE(readAll(m_root->filePath(QStringLiteral("www/ip.js"))),
                 vsftpd ? QByteArray("function address(port) {\r\n}\r\n")
                        : QByteArray("function address(port) {\n}\n"));
        if (announcement.isEmpty())
            return;
        const QByteArrayList commands = commandsOf(ftp);
        QVERIFY2(std::any_of(commands.begin(), commands.end(),
                             [&](const QByteArray &c) { return c.startsWith(announcement); }),
                 commands.join(", ").constData());
        // Neither IPv4-only data command may appear in an IPv6 session.
        QVERIFY(std::none_of(commands.begin(), commands.end(), [](const QByteArray &c) {
            return c.startsWith("PORT") || c.startsWith("PASV");
        }));
    }

    // Over IPv4 nothing changes: PORT, and the server never sees EPRT.
    void activeModeOverIPv4_neverSendsEprt()
    {
        TestServer server = ftpServer();
        QVERIFY(server.start());
        const UploadRequest r = request(server, "www");
        FtpUpload upload;
        QCOMPARE(runUpload(upload, r, nullptr).at(3), QByteArray("done"));
        const QByteArrayList commands = commandsOf(server);
        QVERIFY(std::any_of(commands.begin(), commands.end(),
                            [](const QByteArray &c) { return c.startsWith("PORT "); }));
        QVERIFY(std::none_of(commands.begin(), commands.end(),
                             [](const QByteArray &c) { return c.startsWith("EPRT"); }));
    }

    void failures_data()
    {
        // Each row gives extra server arguments, the password, the directory, the expected events
        // and the start of the expected reason.
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("directory");
        QTest::addColumn<QByteArrayList>("expectedEvents");
        QTest::addColumn<QByteArray>("expectedReason");

        // When the session fails before login, "connected" never appears.
        const QByteArrayList beforeLogin{"disconnected", "error"};
        QTest::newRow("wrong password") << QStringList() << QByteArray("wrong") << QByteArray("www")
                                        << beforeLogin << QByteArray("login refused (530 ");
        // Where the server refuses a command, "error" comes before "disconnected": the failure is
        // reported first and the session is closed afterwards. Where the server drops or stalls
        // the connection, the order can be the other way round.
        QTest::newRow("missing directory")
            << QStringList() << QByteArray("secret") << QByteArray("nowhere")
            << QByteArrayList{"connected", "dir /", "error", "disconnected"}
            << QByteArray("directory change refused (550 ");
        QTest::newRow("transfer refused")
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("STOR=553")}
            << QByteArray("secret") << QByteArray("www")
            << QByteArrayList{"connected", "dir /", "dir /www", "error", "disconnected"}
            << QByteArray("upload refused (553 Refused by the test server.)");
        // A server silent after PASS fails on the stall limit; the reason quotes the last reply
        // seen, the 331 that asked for the password.
        QTest::newRow("no answer to the password")
            << QStringList{QStringLiteral("--silent"), QStringLiteral("PASS")}
            << QByteArray("secret") << QByteArray("www") << beforeLogin
            << QByteArray("the server stopped answering (331 ");
        QTest::newRow("transfer refused, try later")
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("STOR=451")}
            << QByteArray("secret") << QByteArray("www")
            << QByteArrayList{"connected", "dir /", "dir /www", "error", "disconnected"}
            << QByteArray("upload refused (451 Refused by the test server.)");
        QTest::newRow("transfer refused, no space")
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("STOR=552")}
            << QByteArray("secret") << QByteArray("www")
            << QByteArrayList{"connected", "dir /", "dir /www", "error", "disconnected"}
            << QByteArray("upload refused (552 Refused by the test server.)");
        // When the server drops the connection, "disconnected" comes before "error".
        QTest::newRow("server hangs up at the directory change")
            << QStringList{QStringLiteral("--drop"), QStringLiteral("CWD")} << QByteArray("secret")
            << QByteArray("www") << QByteArrayList{"connected", "dir /", "disconnected", "error"}
            << QByteArray("the server closed the connection");
        QTest::newRow("server hangs up at the transfer")
            << QStringList{QStringLiteral("--drop"), QStringLiteral("STOR")} << QByteArray("secret")
            << QByteArray("www")
            << QByteArrayList{"connected", "dir /", "dir /www", "disconnected", "error"}
            << QByteArray("the server closed the connection");
        // A 120 greeting means "ready later". The reason quotes the reply that could not be
        // handled.
        QTest::newRow("greeting libcurl cannot read")
            << QStringList{QStringLiteral("--greeting"), QStringLiteral("120 Ready in 5 minutes.")}
            << QByteArray("secret") << QByteArray("www") << beforeLogin
            << QByteArray("the server sent a reply that could not be read: \"120 Ready in 5 "
                          "minutes.\"");
        // A silent server fails on the stall limit; here the failure is reported before the
        // disconnect.
        QTest::newRow("server goes silent at the transfer")
            << QStringList{QStringLiteral("--silent"), QStringLiteral("STOR")}
            << QByteArray("secret") << QByteArray("www")
            << QByteArrayList{"connected", "dir /", "dir /www", "error", "disconnected"}
            << QByteArray("the server stopped answering");
    }

    void failures()
    {
        QFETCH(QStringList, serverArguments);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, directory);
        QFETCH(QByteArrayList, expectedEvents);
        QFETCH(QByteArray, expectedReason);

        TestServer server = ftpServer(serverArguments);
        QVERIFY(server.start());
        FtpUpload upload;
        UploadLimits limits;
        // With two seconds of stall allowed, the silent-server rows end quickly. The 15-second
        // check below catches a limit that is not applied.
        limits.stallSeconds = 2;
        upload.setLimits(limits);
        UploadRequest r = request(server, directory);
        r.password = password;

        QElapsedTimer clock;
        clock.start();
        QByteArray reason;
        const QByteArrayList events = runUpload(upload, r, &reason);
        QCOMPARE(events, expectedEvents);
        QVERIFY2(reason.startsWith(expectedReason), reason.constData());
        // Reasons must never carry the password, whichever one the row used.
        QVERIFY(!reason.contains(password));
        QVERIFY2(clock.elapsed() < 15000, "a silent server must fail after the stall time");
        // Every failure path must leave the control connection closed.
        QVERIFY(!upload.isConnected());
    }

    // How each kind of server gets the file in place, and what the object learns from it
    // for the next upload to the same account. The caller hears of one session only.
    void atomicReplacement_data()
    {
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<bool>("atomic");
        QTest::addColumn<QByteArrayList>("firstCommands");
        QTest::addColumn<bool>("renameRefused");
        QTest::addColumn<QByteArrayList>("nextCommands");

        // Command sequences expected from significant(): USER starts each session, so a
        // concatenation like renamed + deleteThenRename means two sessions.
        const QByteArray login("USER user"), cwd("CWD www"), quit("QUIT");
        const QByteArray stor = "STOR " + Temporary, rnfr = "RNFR " + Temporary;
        const QByteArray rnto("RNTO ip.js"), dele("DELE ip.js");
        const QByteArrayList renamed{login, cwd, stor, rnfr, rnto, quit};
        const QByteArrayList deleteThenRename{login, cwd, dele, rnfr, rnto, quit};
        const QByteArrayList direct{login, cwd, "DELE " + Temporary, "STOR ip.js", quit};
        const QByteArrayList plain{login, cwd, "STOR ip.js", quit};

        QTest::newRow("renamed over the old file")
            << QStringList() << true << renamed << false << renamed;
        // RNTO onto an existing file is refused. A second session deletes ip.js and renames the
        // copy. The object remembers this, so the next upload stores, deletes and renames in one
        // session. renameRefused stays false because the result is still a replacement by rename.
        QTest::newRow("rename onto a file refused: deleted first, from then on in one session")
            << QStringList{QStringLiteral("--refuse-rename-over")} << true
            << renamed + deleteThenRename << false
            << QByteArrayList{login, cwd, stor, dele, rnfr, rnto, quit};
        for (const char *code : {"502", "500", "550"}) {
            // RNFR is refused. The copy is deleted in a second session and ip.js is stored
            // directly. renameRefused reports this, and later uploads store plainly without trying
            // the temporary name.
            QTest::addRow("RNFR refused (%s): stored directly, from then on without asking", code)
                << QStringList{QStringLiteral("--refuse"),
                               QStringLiteral("RNFR=") + QLatin1String(code)}
                << true << QByteArrayList{login, cwd, stor, rnfr, quit} + direct << true << plain;
        }
        // The refused RNTO after the delete shows that renaming fails even onto a free name. After
        // that, the direct store follows, as in the RNFR rows.
        QTest::newRow("RNTO refused even onto a free name: stored directly")
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("RNTO=553")}
            << true
            // libcurl hangs up without QUIT after a command refused before any transfer.
            << renamed + QByteArrayList{login, cwd, dele, rnfr, rnto} + direct << true << plain;
        QTest::newRow("not atomic: stored under its name")
            << QStringList() << false << plain << false << plain;
    }

    void atomicReplacement()
    {
        QFETCH(QStringList, serverArguments);
        QFETCH(bool, atomic);
        QFETCH(QByteArrayList, firstCommands);
        QFETCH(bool, renameRefused);
        QFETCH(QByteArrayList, nextCommands);

        TestServer server = ftpServer(serverArguments);
        QVERIFY(server.start());
        const QString www = m_root->filePath(QStringLiteral("www"));
        // An old, longer ip.js forces the replace path in every row, and a wrong truncation would
        // show in the content check.
        writeFile(www + QStringLiteral("/ip.js"), "an older and much longer copy of the file\n");
        FtpUpload upload;
        UploadRequest r = request(server, "www");
        r.atomic = atomic;
        const QByteArrayList events{"connected", "dir /", "dir /www", "done", "disconnected"};

        UploadOutcome outcome;
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason, &outcome), events);
        QVERIFY2(reason.isEmpty(), reason.constData());
        QCOMPARE(outcome.renameRefused, renameRefused);
        QCOMPARE(readAll(www + QStringLiteral("/ip.js")),
                 QByteArray("function address(port) {\n}\n"));
        // Whatever path was taken, no temporary copy may be left beside ip.js.
        QCOMPARE(namesIn(www), QStringList{QStringLiteral("ip.js")});
        // Only the file-changing commands and session starts are compared, so differences in TYPE,
        // PORT or PWD do not matter.
        QCOMPARE(significant(commandsOf(server)), firstCommands);

        // Told once: the next upload goes the way the first one found, and says nothing.
        writeFile(m_file, "second\r\n");
        // Set to true beforehand: the second upload must clear it even in the rows where the first
        // one set it.
        outcome.renameRefused = true;
        QCOMPARE(runUpload(upload, r, &reason, &outcome), events);
        QVERIFY2(reason.isEmpty(), reason.constData());
        QVERIFY(!outcome.renameRefused);
        QCOMPARE(readAll(www + QStringLiteral("/ip.js")), QByteArray("second\n"));
        QCOMPARE(namesIn(www), QStringList{QStringLiteral("ip.js")});
        // commandsOf returns only the second upload's commands here, so readOutput yields output
        // not read before.
        QCOMPARE(significant(commandsOf(server)), nextCommands);
    }

    // A failure once the temporary copy went out: the old file stays whole, and the copy is
    // removed in a short session of its own, unless the user cancelled or the server went
    // silent (asking it again would only keep the user waiting).
    void failureAfterTheCopyWentOut_data()
    {
        QTest::addColumn<QStringList>("serverArguments");
        QTest::addColumn<bool>("abort");
        QTest::addColumn<QByteArrayList>("expectedEvents");
        QTest::addColumn<QByteArray>("expectedReason");
        QTest::addColumn<QByteArrayList>("expectedCommands");
        QTest::addColumn<bool>("copyLeft");

        // Sequences: the failed session, then an optional cleanup session that deletes the
        // temporary copy.
        const QByteArray login("USER user"), cwd("CWD www"), quit("QUIT");
        const QByteArray stor = "STOR " + Temporary, removal = "DELE " + Temporary;
        const QByteArrayList cleanup{login, cwd, removal, quit};
        const QByteArrayList dropped{"connected", "dir /", "dir /www", "disconnected", "error"};
        const QByteArrayList refused{"connected", "dir /", "dir /www", "error", "disconnected"};
        const QString dropAfter = QStringLiteral("--drop-after-bytes");
        const QString stallAfter = QStringLiteral("--stall-after-bytes");

        // The server closes the connection after 64 KiB of data. A new session deletes the copy.
        QTest::newRow("connection dropped mid-transfer: copy removed")
            << QStringList{dropAfter, QStringLiteral("65536")} << false << dropped
            << QByteArray("the server closed the connection")
            << QByteArrayList{login, cwd, stor} + cleanup << false;
        // The cleanup's DELE is refused, so the copy stays, but ip.js is untouched.
        QTest::newRow("dropped, and the server will not delete: the old file still whole")
            << QStringList{dropAfter, QStringLiteral("65536"), QStringLiteral("--refuse"),
                           QStringLiteral("DELE=550")}
            << false << dropped << QByteArray("the server closed the connection")
            << QByteArrayList{login, cwd, stor} + cleanup << true;
        // A 450 on RNFR is a transient refusal. The copy is deleted, but the next upload still
        // tries the rename.
        QTest::newRow("rename to try later: copy removed, nothing remembered")
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("RNFR=450")} << false
            << refused
            << QByteArray("command refused: RNFR " + Temporary +
                          " (450 Refused by the test server.)")
            << QByteArrayList{login, cwd, stor, "RNFR " + Temporary, quit} + cleanup << false;
        // The server stops reading after 64 KiB. The stall limit ends the upload, and no cleanup
        // session is tried.
        QTest::newRow("server stops reading: no second session")
            << QStringList{stallAfter, QStringLiteral("65536")} << false << refused
            << QByteArray("the server stopped answering") << QByteArrayList{login, cwd, stor}
            << true;
        // A cancel during the stalled transfer also skips cleanup, and the copy stays.
        QTest::newRow("cancelled mid-transfer: no second session")
            << QStringList{stallAfter, QStringLiteral("65536")} << true
            << QByteArrayList{"connected", "dir /", "dir /www", "disconnected", "error"}
            << QByteArray("the upload was cancelled") << QByteArrayList{login, cwd, stor} << true;
    }

    void failureAfterTheCopyWentOut()
    {
        QFETCH(QStringList, serverArguments);
        QFETCH(bool, abort);
        QFETCH(QByteArrayList, expectedEvents);
        QFETCH(QByteArray, expectedReason);
        QFETCH(QByteArrayList, expectedCommands);
        QFETCH(bool, copyLeft);

        TestServer server = ftpServer(serverArguments);
        QVERIFY(server.start());
        const QString www = m_root->filePath(QStringLiteral("www"));
        const QByteArray old = "the old, whole file\n";
        writeFile(www + QStringLiteral("/ip.js"), old);
        // Larger than the loopback's socket buffers, so that a server that stops reading
        // stalls the transfer.
        writeFile(m_file, QByteArray(32 * 1024 * 1024, 'x'));

        FtpUpload upload;
        UploadLimits limits;
        limits.stallSeconds = 2;
        upload.setLimits(limits);
        // Cancelling 500 ms after entering /www puts the abort inside the stalled store.
        if (abort) {
            connect(&upload, &FtpUpload::currentDirectory, this, [&](const QByteArray &d) {
                if (d == "/www")
                    QTimer::singleShot(500, &upload, [&] { upload.abort(); });
            });
        }
        QElapsedTimer clock;
        clock.start();
        QByteArray reason;
        QCOMPARE(runUpload(upload, request(server, "www"), &reason), expectedEvents);
        QVERIFY2(reason.startsWith(expectedReason), reason.constData());
        // Both stall and cancel rows must end well before 15 s, cleanup session included.
        QVERIFY(clock.elapsed() < 15000);
        // The old file survives every failure after the copy went out.
        QCOMPARE(readAll(www + QStringLiteral("/ip.js")), old);
        QCOMPARE(namesIn(www).contains(QString::fromLatin1(Temporary)), copyLeft);
        QCOMPARE(significant(commandsOf(server)), expectedCommands);
    }

    // Port 1 on the loopback has no listener. Failing to connect gives "disconnected" then
    // "error", with no "connected".
    void refusedConnection_reportsDisconnectThenFails()
    {
        FtpUpload upload;
        const UploadRequest r = request("127.0.0.1:1", "www");
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason), QByteArrayList({"disconnected", "error"}));
        QVERIFY2(reason.startsWith("cannot connect to 127.0.0.1"), reason.constData());
    }

    // The local file is opened only after the directory change, as the events show. When it is
    // missing, no STOR is sent and no ip.js appears on the server.
    void missingLocalFile_failsAfterTheDirectoryChangeWithoutTouchingTheServerFile()
    {
        TestServer server = ftpServer();
        QVERIFY(server.start());
        FtpUpload upload;
        UploadRequest r = request(server, "www");
        r.localFile = m_local->filePath(QStringLiteral("missing.tmp"));
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason),
                 QByteArrayList({"connected", "dir /", "dir /www", "error", "disconnected"}));
        QVERIFY2(reason.startsWith("cannot read the file to upload"), reason.constData());
        QVERIFY(!QFile::exists(m_root->filePath(QStringLiteral("www/ip.js"))));
        QVERIFY(!commandsOf(server).contains("STOR ip.js"));
    }

    // The server never answers QUIT. The upload still reports "done" just before its last event,
    // and it ends on the stall limit well within ten seconds.
    void silentQuit_stillEndsTheUploadInTime()
    {
        TestServer server = ftpServer({QStringLiteral("--silent"), QStringLiteral("QUIT")});
        QVERIFY(server.start());
        FtpUpload upload;
        UploadLimits limits;
        limits.stallSeconds = 2;
        upload.setLimits(limits);
        QElapsedTimer clock;
        clock.start();
        QByteArray reason;
        const QByteArrayList events = runUpload(upload, request(server, "www"), &reason);
        QCOMPARE(events.at(events.size() - 2), QByteArray("done"));
        QVERIFY(clock.elapsed() < 10000);
        QVERIFY(QFile::exists(m_root->filePath(QStringLiteral("www/ip.js"))));
    }

    // The server never answers STOR, and no stall limit is set. Only abort() can end the upload
    // within three seconds, with exactly the cancel reason and with the object no longer busy.
    void abort_endsAStalledUploadAtOnce()
    {
        TestServer server = ftpServer({QStringLiteral("--silent"), QStringLiteral("STOR")});
        QVERIFY(server.start());
        FtpUpload upload;
        connect(&upload, &FtpUpload::currentDirectory, this, [&](const QByteArray &d) {
            if (d == "/www")
                QTimer::singleShot(300, &upload, [&] { upload.abort(); });
        });
        QElapsedTimer clock;
        clock.start();
        QByteArray reason;
        const QByteArrayList events = runUpload(upload, request(server, "www"), &reason);
        QVERIFY(clock.elapsed() < 3000);
        QCOMPARE(reason, QByteArray("the upload was cancelled"));
        QCOMPARE(events.last(), QByteArray("error"));
        QVERIFY(!upload.isBusy());
    }

    // A CRLF in the directory would put a second command line on the wire. upload() must throw
    // UploadError at once; no disconnected signal shows that no connection was ever attempted.
    void lineBreaksInTheDetails_areRefusedBeforeConnecting()
    {
        FtpUpload upload;
        const UploadRequest r = request("127.0.0.1:1", "www\r\nDELE index.htm");
        QSignalSpy disconnects(&upload, &FtpUpload::disconnected);
        QVERIFY_THROWS_EXCEPTION(UploadError, upload.upload(r));
        QCOMPARE(disconnects.size(), 0);
    }

    void directoryFromReply_data()
    {
        // directoryFromReply takes the text between the first pair of double quotes, and a doubled
        // quote inside stands for one quote. For example, 257 "/say ""hi""" gives /say "hi". No
        // quotes, one quote or empty quotes give an empty result.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("directory");
        QTest::newRow("plain") << QByteArray("257 \"/www\" is the current directory.")
                               << QByteArray("/www");
        QTest::newRow("root") << QByteArray("257 \"/\"") << QByteArray("/");
        QTest::newRow("first pair only") << QByteArray("257 \"/a\" and \"/b\"") << QByteArray("/a");
        QTest::newRow("blanks") << QByteArray("257 \"/my site/www\" is current.")
                                << QByteArray("/my site/www");
        QTest::newRow("doubled quote")
            << QByteArray("257 \"/say \"\"hi\"\"\" is current.") << QByteArray("/say \"hi\"");
        QTest::newRow("empty quotes") << QByteArray("257 \"\" odd") << QByteArray();
        QTest::newRow("no quotes") << QByteArray("257 /www") << QByteArray();
        QTest::newRow("one quote") << QByteArray("257 \"/www") << QByteArray();
    }

    void directoryFromReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, directory);
        QCOMPARE(tolvane::publish::directoryFromReply(reply), directory);
    }

private:
    // The logging server script, rooted at this test's temporary directory, with command logging
    // on so commandsOf has lines to read. Extra arguments are appended.
    TestServer ftpServer(const QStringList &extra = {})
    {
        return TestServer(QStringLiteral("ftp_server.py"),
                          QStringList{QStringLiteral("--root"), m_root->path(),
                                      QStringLiteral("--log-commands")} +
                              extra);
    }

    // Servers in these tests listen on the IPv4 loopback at the port reported by the running
    // server.
    UploadRequest request(const TestServer &server, const QByteArray &directory) const
    {
        return request("127.0.0.1:" + QByteArray::number(server.port()), directory);
    }

    // Default login user/secret, remote name ip.js and the local file from init(). Tests change
    // single fields afterwards.
    UploadRequest request(const QByteArray &host, const QByteArray &directory) const
    {
        UploadRequest r;
        r.host = host;
        r.user = "user";
        r.password = "secret";
        r.directory = directory;
        r.remoteFile = "ip.js";
        r.localFile = m_file;
        return r;
    }

    // The commands that say what happened to the files, and where each session begins.
    static QByteArrayList significant(const QByteArrayList &commands)
    {
        QByteArrayList kept;
        for (const QByteArray &c : commands) {
            const QByteArray verb = c.split(' ').first();
            if (QByteArrayList{"USER", "CWD", "STOR", "APPE", "DELE", "RNFR", "RNTO", "QUIT"}
                    .contains(verb))
                kept << c;
        }
        return kept;
    }

    // A failed check here is recorded for the test but only returns from this helper. The calling
    // test carries on.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }

    // Extracts the commands from the server's "CMD " log lines. trimmed() removes a trailing CR or
    // blank left by the split.
    static QByteArrayList commandsOf(TestServer &server)
    {
        QByteArrayList commands;
        for (const QByteArray &line : server.readOutput().split('\n')) {
            if (line.startsWith("CMD "))
                commands << line.mid(4).trimmed();
        }
        return commands;
    }

    // The server root. It is recreated in init() so no test sees another's files.
    std::unique_ptr<QTemporaryDir> m_root;
    // Holds the local file that is uploaded.
    std::unique_ptr<QTemporaryDir> m_local;
    // The local file each request sends by default. Some tests rewrite it between uploads.
    QString m_file;
};

QTEST_GUILESS_MAIN(TestFtpUpload)
#include "tst_ftpupload.moc"
