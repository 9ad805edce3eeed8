/*
 * Exercises the upload side of publishing: parseRemoteHost, which reads a host text into
 * transport, host and port, and FtpUpload, which sends one local file over FTPS or SFTP to
 * throwaway servers started through TestServer. runUpload drives an upload to its end and returns
 * the events it reported, filling in the failure reason and, when asked, the outcome; the tests
 * compare that event list, the reason's opening words, and the files that arrived under the
 * server's root. SFTP tests run OpenSSH through the Sshd helper, which also writes known_hosts
 * files and builds requests, and they cover host-key checks through the policy given to
 * setHostKeyPolicy. A test whose server cannot start is skipped when the server gives a reason,
 * and fails otherwise.
 */
#include "common/testserver.h"
#include "publish/ftpupload.h"
#include "uploadtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>
#include <sys/stat.h>

using namespace tolvane::publish;
using uploadtest::namesIn;
using uploadtest::readAll;
using uploadtest::runUpload;

// Lets Transport values fill a QTest data column in parseRemoteHost_data.
Q_DECLARE_METATYPE(tolvane::publish::Transport)

namespace {

// Writes setup files; a failed open is recorded against the running test, though QVERIFY returns
// only from this helper.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The value after "<word> " in what a server printed after its port line.
QByteArray valueOf(const QByteArray &output, const QByteArray &word)
{
    for (const QByteArray &line : output.split('\n')) {
        // Only a line starting with the word and a space counts, so a "PIN " line yields what
        // follows it, trimmed; the first match wins, and a missing word gives an empty array.
        if (line.startsWith(word + ' '))
            return line.mid(word.size() + 1).trimmed();
    }
    return {};
}

ino_t inode(const QString &path)
{
    // The inode tells a rename, which puts another file in place, from a rewrite of the same file;
    // 0 stands for a failed stat.
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// A key from an OpenSSH .pub file: "type base64 comment".
QByteArrayList publicKey(const QString &path)
{
    // Keeps the type and the base64 key and drops the comment, the two fields a known_hosts line
    // carries after the host.
    return readAll(path).trimmed().split(' ').mid(0, 2);
}

} // namespace

// The do-while(false) makes the macro a single statement; QSKIP and QFAIL return from the calling
// test slot, so nothing after it runs.
#define START_OR_SKIP(server)                                                                      \
    do {                                                                                           \
        if (!(server).start()) {                                                                   \
            if (!(server).skipReason().isEmpty())                                                  \
                QSKIP(qPrintable((server).skipReason()));                                          \
            QFAIL("the test server did not start");                                                \
        }                                                                                          \
    } while (false)

class TestTransports : public QObject
{
    Q_OBJECT

private slots:
    // Each test gets a new server root holding an empty "www" folder, and a separate local folder
    // with the file to upload, filled with m_content.
    void init()
    {
        m_root.reset(new QTemporaryDir);
        m_local.reset(new QTemporaryDir);
        QVERIFY(QDir(m_root->path()).mkdir(QStringLiteral("www")));
        m_file = m_local->filePath(QStringLiteral("out.tmp"));
        writeFile(m_file, m_content);
    }

    void parseRemoteHost_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<int>("port");

        QTest::newRow("plain name") << QByteArray("ftp.example.org") << Transport::Ftp
                                    << QByteArray("ftp.example.org") << 21;
        QTest::newRow("plain with port")
            << QByteArray("10.0.0.5:2121") << Transport::Ftp << QByteArray("10.0.0.5") << 2121;
        QTest::newRow("bare IPv6")
            << QByteArray("2001:db8::1") << Transport::Ftp << QByteArray("[2001:db8::1]") << 21;
        QTest::newRow("bracketed IPv6 with port")
            << QByteArray("[::1]:2121") << Transport::Ftp << QByteArray("[::1]") << 2121;
        QTest::newRow("ftps") << QByteArray("ftps://ftp.example.org") << Transport::Ftps
                              << QByteArray("ftp.example.org") << 21;
        QTest::newRow("ftps, scheme in capitals, port")
            << QByteArray("FTPS://example.org:990") << Transport::Ftps << QByteArray("example.org")
            << 990;
        QTest::newRow("sftp defaults to 22") << QByteArray("sftp://example.org") << Transport::Sftp
                                             << QByteArray("example.org") << 22;
        QTest::newRow("sftp with port") << QByteArray("sftp://127.0.0.1:2222") << Transport::Sftp
                                        << QByteArray("127.0.0.1") << 2222;
    }

    void parseRemoteHost()
    {
        QFETCH(QByteArray, text);
        QFETCH(Transport, transport);
        QFETCH(QByteArray, host);
        QFETCH(int, port);
        const RemoteEndpoint e = tolvane::publish::parseRemoteHost(text);
        QCOMPARE(e.transport, transport);
        QCOMPARE(e.host, host);
        // The endpoint's port is a long, hence the cast of the int column.
        QCOMPARE(e.port, long(port));
    }

    // Each reason is checked by its opening words only, so rows give just enough text to tell the
    // refusals apart.
    void parseRemoteHost_refuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("ftp:// is not a form")
            << QByteArray("ftp://example.org") << QByteArray("unknown kind of server \"ftp://\"");
        QTest::newRow("http") << QByteArray("http://example.org")
                              << QByteArray("unknown kind of server");
        QTest::newRow("empty after the scheme")
            << QByteArray("sftp://") << QByteArray("no host name given");
        QTest::newRow("empty") << QByteArray() << QByteArray("no host name given");
        QTest::newRow("a path") << QByteArray("sftp://example.org/www")
                                << QByteArray("the host may hold only");
        QTest::newRow("a user part")
            << QByteArray("ftps://me@example.org") << QByteArray("the host may hold only");
        QTest::newRow("a blank") << QByteArray("example.org extra")
                                 << QByteArray("the host may hold only");
        // The port must be all digits and from 1 to 65535: 0, 65536, a name and a leading sign are
        // refused alike.
        QTest::newRow("port 0") << QByteArray("example.org:0") << QByteArray("the port");
        QTest::newRow("port too large")
            << QByteArray("sftp://example.org:65536") << QByteArray("the port");
        QTest::newRow("port not a number")
            << QByteArray("example.org:ftp") << QByteArray("the port");
        QTest::newRow("signed port") << QByteArray("example.org:+21") << QByteArray("the port");
        // Control characters are refused wherever they sit: a trailing tab, DEL inside the name,
        // CR LF after the host.
        QTest::newRow("tab") << QByteArray("example.org\t")
                             << QByteArray("the host holds a control character");
        QTest::newRow("delete") << QByteArray("exa\x7fmple.org")
                                << QByteArray("the host holds a control character");
        QTest::newRow("line break after the scheme")
            << QByteArray("sftp://example.org\r\nX")
            << QByteArray("the host holds a control character");
        // A bracket outside the pair would make libcurl's URL name another host or port.
        QTest::newRow("stray bracket after a bare IPv6 address")
            << QByteArray("sftp://2001:db8::7]]:2222") << QByteArray("the host holds a bracket");
        QTest::newRow("stray bracket in a name")
            << QByteArray("exa[mple.org:21") << QByteArray("the host holds a bracket");
        // Brackets are accepted only as the single outer pair around an IPv6 address.
        QTest::newRow("bracket inside the IPv6 pair")
            << QByteArray("[[::1]:21") << QByteArray("the host holds a bracket");
        QTest::newRow("unclosed IPv6")
            << QByteArray("[::1:21")
            << QByteArray("the IPv6 address in the host lacks its closing bracket");
    }

    void parseRemoteHost_refuses()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, reason);
        try {
            tolvane::publish::parseRemoteHost(text);
            QFAIL("accepted");
        } catch (const UploadError &e) {
            QVERIFY2(QByteArray(e.what()).startsWith(reason), e.what());
        }
    }

    // An unknown scheme ends the upload with a lone "error" event: there is neither "connected"
    // nor "disconnected", so no connection was made.
    void refusedHost_failsBeforeAnyConnection()
    {
        FtpUpload upload;
        UploadRequest r = request("gopher://127.0.0.1:1", "www");
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason), QByteArrayList({"error"}));
        QVERIFY2(reason.startsWith("unknown kind of server"), reason.constData());
    }

    // vsftpd with TLS required on both channels, a self-signed certificate.
    void ftps_data()
    {
        // Each row runs against vsftpd requiring TLS, varying the user, the target folder and the
        // pin.
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("directory");
        QTest::addColumn<QByteArray>("pin"); // "server": the server's own
        QTest::addColumn<QByteArrayList>("expectedEvents");
        QTest::addColumn<QByteArray>("expectedReason");

        const QByteArray anonymous("anonymous");
        const QByteArray server("server");
        // A failure before login reports "disconnected" and then "error"; after login, as with the
        // missing folder, "error" comes before "disconnected".
        const QByteArrayList beforeLogin{"disconnected", "error"};
        QTest::newRow("pinned key: uploaded")
            << anonymous << QByteArray("www") << server
            << QByteArrayList{"connected", "dir /", "dir /www", "done", "disconnected"}
            << QByteArray();
        QTest::newRow("no pin: the self-signed certificate is not trusted")
            << anonymous << QByteArray("www") << QByteArray() << beforeLogin
            << QByteArray("the server's certificate is not trusted");
        // A pin in the same form as the server's, but for another key, so the mismatch itself is
        // what fails.
        QTest::newRow("another key's pin")
            << anonymous << QByteArray("www")
            << QByteArray("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=") << beforeLogin
            << QByteArray("the server's key does not match the TLS pin");
        QTest::newRow("refused login") << QByteArray("stranger") << QByteArray("www") << server
                                       << beforeLogin << QByteArray("login refused (530 ");
        QTest::newRow("missing directory")
            << anonymous << QByteArray("nowhere") << server
            << QByteArrayList{"connected", "dir /", "error", "disconnected"}
            << QByteArray("directory change refused (550 ");
    }

    void ftps()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, directory);
        QFETCH(QByteArray, pin);
        QFETCH(QByteArrayList, expectedEvents);
        QFETCH(QByteArray, expectedReason);

        // With --tls the server prints its own pin after the port line; a row's "server" pin is
        // replaced by it.
        TestServer server(QStringLiteral("vsftpd_server.py"),
                          {QStringLiteral("--root"), m_root->path(), QStringLiteral("--tls")});
        START_OR_SKIP(server);
        const QByteArray serverPin = valueOf(server.readOutput(), "PIN");
        QVERIFY(serverPin.startsWith("sha256//"));

        UploadRequest r =
            request("ftps://127.0.0.1:" + QByteArray::number(server.port()), directory);
        r.user = user;
        r.password = "tolvane@";
        r.tlsPin = pin == "server" ? serverPin : pin;
        FtpUpload upload;
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason), expectedEvents);
        const QString remote = m_root->filePath(QStringLiteral("www/ip.js"));
        if (expectedReason.isEmpty()) {
            // The server refuses data outside TLS, so the file arrived encrypted.
            QCOMPARE(readAll(remote), m_content);
            // Replaced through the temporary copy, renamed over the file on the same
            // encrypted session.
            writeFile(m_file, "second\r\n");
            UploadOutcome outcome;
            // Preset to true, so the check below shows the upload clears it when the rename went
            // through.
            outcome.renameRefused = true;
            QCOMPARE(runUpload(upload, r, &reason, &outcome), expectedEvents);
            QVERIFY(!outcome.renameRefused);
            QCOMPARE(readAll(remote), QByteArray("second\r\n"));
            // Only ip.js remains: the temporary copy was renamed onto it, not left beside it.
            QCOMPARE(namesIn(QFileInfo(remote).path()), QStringList{QStringLiteral("ip.js")});
            return;
        }
        // Reasons may go on with the server's reply, so only their start is compared.
        QVERIFY2(reason.startsWith(expectedReason), reason.constData());
        QVERIFY(!QFile::exists(remote));
        // Where the key is the trouble, the user is told the one the server showed.
        if (expectedReason.contains("trusted") || expectedReason.contains("pin"))
            QVERIFY2(reason.endsWith("the key it showed has the pin " + serverPin),
                     reason.constData());
    }

    // Asks for FTPS from a plain FTP server that logs every command: the upload must stop once
    // AUTH TLS is refused, before the user name or password could go out unencrypted.
    void ftps_againstAServerWithoutTls_sendsNoLoginAndNoData()
    {
        TestServer server(
            QStringLiteral("ftp_server.py"),
            {QStringLiteral("--root"), m_root->path(), QStringLiteral("--log-commands")});
        // Here a failed start fails the test instead of skipping it.
        QVERIFY(server.start());
        FtpUpload upload;
        QByteArray reason;
        const UploadRequest r =
            request("ftps://127.0.0.1:" + QByteArray::number(server.port()), "www");
        QCOMPARE(runUpload(upload, r, &reason), QByteArrayList({"disconnected", "error"}));
        QVERIFY2(reason.startsWith("the server does not offer TLS, and the upload never goes "
                                   "out without it (500 "),
                 reason.constData());
        // The commands the server received are its output lines starting with "CMD ".
        QByteArrayList commands;
        for (const QByteArray &line : server.readOutput().split('\n')) {
            if (line.startsWith("CMD "))
                commands << line.mid(4).trimmed();
        }
        QVERIFY(commands.contains("AUTH TLS"));
        for (const QByteArray &c : commands)
            QVERIFY2(!c.startsWith("USER") && !c.startsWith("PASS"), c.constData());
        QVERIFY(!QFile::exists(m_root->filePath(QStringLiteral("www/ip.js"))));
    }

    // The same encrypted upload to a server on ::1: the data connection over EPSV.
    void ftps_overIPv6()
    {
        TestServer server(QStringLiteral("vsftpd_server.py"),
                          {QStringLiteral("--root"), m_root->path(), QStringLiteral("--tls"),
                           QStringLiteral("--host"), QStringLiteral("::1")});
        START_OR_SKIP(server);
        const QByteArray serverPin = valueOf(server.readOutput(), "PIN");
        QVERIFY(serverPin.startsWith("sha256//"));
        // An IPv6 host in the URL form is bracketed, then followed by the port.
        UploadRequest r = request("ftps://[::1]:" + QByteArray::number(server.port()), "www");
        r.user = "anonymous";
        r.password = "tolvane@";
        r.tlsPin = serverPin;
        FtpUpload upload;
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason),
                 QByteArrayList({"connected", "dir /", "dir /www", "done", "disconnected"}));
        QVERIFY2(reason.isEmpty(), reason.constData());
        QCOMPARE(readAll(m_root->filePath(QStringLiteral("www/ip.js"))), m_content);
    }

    // SFTP to OpenSSH on the IPv6 loopback address, logging in with the key alone.
    void sftp_overIPv6()
    {
        Sshd sshd(m_root->path(), {QStringLiteral("--host"), QStringLiteral("::1")});
        START_OR_SKIP(sshd.server);
        sshd.read();
        UploadRequest r = sshd.request("www", m_file);
        // Sshd::request builds an IPv4 host, so host and port are replaced here.
        r.host = "sftp://[::1]:" + QByteArray::number(sshd.server.port());
        // With the password cleared, only the client key can log in.
        r.password.clear();
        // known_hosts names a server on an IPv6 address as OpenSSH writes it.
        r.knownHostsFile =
            sshd.writeKnownHosts({}, "[::1]:" + QByteArray::number(sshd.server.port()) + " " +
                                         sshd.hostKey().join(' ') + "\n");
        FtpUpload upload;
        QByteArray reason;
        const QByteArray root = QFile::encodeName(m_root->path());
        QCOMPARE(runUpload(upload, r, &reason),
                 QByteArrayList(
                     {"connected", "dir " + root, "dir " + root + "/www", "done", "disconnected"}));
        QVERIFY2(reason.isEmpty(), reason.constData());
        QCOMPARE(readAll(m_root->filePath(QStringLiteral("www/ip.js"))), m_content);
    }

    // expectedDirectory is the path below the root that the second "dir" event must name; an empty
    // one means the upload stays in the login folder and reports one "dir" only.
    void sftp_data()
    {
        QTest::addColumn<bool>("withKey"); // otherwise the password logs in
        QTest::addColumn<QByteArray>("directory");
        QTest::addColumn<QByteArray>("expectedDirectory"); // below the root, "" for none
        QTest::addColumn<QString>("remote");

        QTest::newRow("key, relative directory")
            << true << QByteArray("www") << QByteArray("/www") << QStringLiteral("www/ip.js");
        QTest::newRow("password, relative directory")
            << false << QByteArray("www") << QByteArray("/www") << QStringLiteral("www/ip.js");
        QTest::newRow("no directory")
            << true << QByteArray() << QByteArray() << QStringLiteral("ip.js");
        // Dots and a trailing slash in the folder are resolved: the event shows the plain path.
        QTest::newRow("dots resolved") << true << QByteArray("./www/../www/") << QByteArray("/www")
                                       << QStringLiteral("www/ip.js");
        // "<root>" is replaced in the test with the root's encoded path, making the folder
        // absolute.
        QTest::newRow("absolute directory") << true << QByteArray("<root>/www")
                                            << QByteArray("/www") << QStringLiteral("www/ip.js");
    }

    void sftp()
    {
        QFETCH(bool, withKey);
        QFETCH(QByteArray, directory);
        QFETCH(QByteArray, expectedDirectory);
        QFETCH(QString, remote);
        Sshd sshd(m_root->path());
        START_OR_SKIP(sshd.server);
        sshd.read();
        // Password login depends on the host running the server; its PASSWORD line says "yes" or
        // why not, and that text becomes the skip reason.
        if (!withKey && sshd.passwordLogin != "yes")
            QSKIP(sshd.passwordLogin.constData());
        const QByteArray root = QFile::encodeName(m_root->path());
        directory.replace("<root>", root);

        const QString remotePath = m_root->filePath(remote);
        // A longer earlier copy sits at the destination, so an upload that wrote over it without
        // truncating would leave its tail behind.
        writeFile(remotePath, "an older and much longer copy of the file\n");
        UploadRequest r = sshd.request(directory, m_file);
        // Sshd::request sets both ways of logging in, so one is cleared to test the other alone.
        if (withKey) {
            r.password.clear();
        } else {
            r.keyFile.clear();
        }
        r.knownHostsFile = sshd.writeKnownHosts(sshd.hostKey());
        FtpUpload upload;
        QByteArray reason;
        // Events: connected, the login folder, the target folder when there is one, done,
        // disconnected.
        QByteArrayList expected{"connected", "dir " + root};
        if (!expectedDirectory.isEmpty())
            expected << "dir " + root + expectedDirectory;
        expected << "done"
                 << "disconnected";
        QCOMPARE(runUpload(upload, r, &reason), expected);
        QVERIFY2(reason.isEmpty(), reason.constData());
        // Replaced, byte for byte: no line ends rewritten.
        QCOMPARE(readAll(remotePath), m_content);
        QCOMPARE(namesIn(QFileInfo(remotePath).path()), QStringList{QStringLiteral("ip.js")});
    }

    // OpenSSH's server refuses to rename onto an existing file (libssh2 1.10 speaks SFTP 3,
    // without the posix-rename extension), and may be told to refuse renaming at all. A
    // rename puts another file in place; a direct upload rewrites the same one.
    void sftp_atomicReplacement_data()
    {
        // Each row gives an optional --sftp-deny value for the server, the expected renameRefused,
        // and whether the file ends up as another inode.
        QTest::addColumn<QString>("deny");
        QTest::addColumn<bool>("renameRefused");
        QTest::addColumn<bool>("renamed");
        // Rename onto the existing file refused: the upload removes the file first and renames;
        // renameRefused stays false and the file gets a new inode.
        QTest::newRow("rename onto the file refused: removed first, from then on")
            << QString() << false << true;
        // Any rename refused: the upload stores straight into the file, reports renameRefused, and
        // the inode stays the same.
        QTest::newRow("renaming refused: stored directly, from then on without asking")
            << QStringLiteral("rename") << true << false;
    }

    void sftp_atomicReplacement()
    {
        QFETCH(QString, deny);
        QFETCH(bool, renameRefused);
        QFETCH(bool, renamed);
        QStringList extra;
        if (!deny.isEmpty())
            extra << QStringLiteral("--sftp-deny") << deny;
        Sshd sshd(m_root->path(), extra);
        START_OR_SKIP(sshd.server);
        sshd.read();
        const QString www = m_root->filePath(QStringLiteral("www"));
        const QString remote = www + QStringLiteral("/ip.js");
        const QByteArray wwwPath = QFile::encodeName(www);
        writeFile(remote, "an older and much longer copy of the file\n");
        UploadRequest r = sshd.request("www", m_file);
        r.knownHostsFile = sshd.writeKnownHosts(sshd.hostKey());
        int asked = 0;
        FtpUpload upload;
        // A policy that counts its calls and would refuse; with the host key already in
        // known_hosts it must never run.
        upload.setHostKeyPolicy([&](const HostKeyQuestion &) {
            ++asked;
            return HostKeyAnswer::Refuse;
        });
        const QByteArray root = QFile::encodeName(m_root->path());
        const QByteArrayList events{"connected", "dir " + root, "dir " + wwwPath, "done",
                                    "disconnected"};

        UploadOutcome outcome;
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason, &outcome), events);
        QVERIFY2(reason.isEmpty(), reason.constData());
        QCOMPARE(outcome.renameRefused, renameRefused);
        QCOMPARE(readAll(remote), m_content);
        QCOMPARE(namesIn(www), QStringList{QStringLiteral("ip.js")});

        // The next upload goes the way the first one found, in one session.
        const ino_t before = inode(remote);
        writeFile(m_file, "second\n");
        // Preset to true: on the second upload the way is already known, no refusal happens, and
        // the flag must be cleared.
        outcome.renameRefused = true;
        QCOMPARE(runUpload(upload, r, &reason, &outcome), events);
        QVERIFY2(reason.isEmpty(), reason.constData());
        QVERIFY(!outcome.renameRefused);
        QCOMPARE(readAll(remote), QByteArray("second\n"));
        QCOMPARE(namesIn(www), QStringList{QStringLiteral("ip.js")});
        // A new inode means a rename put another file in place; the same one means the file was
        // rewritten.
        QCOMPARE(inode(remote) != before, renamed);
        // The sessions of our own took the key the first one checked: nobody was asked.
        QCOMPARE(asked, 0);
    }

    // Login failures end with "disconnected" then "error"; a failure after login with "error" then
    // "disconnected". The test puts the real root path in place of "<root>".
    void sftp_failures_data()
    {
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QByteArray>("directory");
        QTest::addColumn<QByteArrayList>("expectedEvents");
        QTest::addColumn<QByteArray>("expectedReason");

        QTest::newRow("wrong password, no key")
            << false << QByteArray("www") << QByteArrayList{"disconnected", "error"}
            << QByteArray("login refused");
        QTest::newRow("wrong user")
            << true << QByteArray("www") << QByteArrayList{"disconnected", "error"}
            << QByteArray("login refused");
        QTest::newRow("missing directory")
            << true << QByteArray("nowhere")
            << QByteArrayList{"connected", "dir <root>", "error", "disconnected"}
            << QByteArray("directory change refused (no such directory: <root>/nowhere)");
    }

    void sftp_failures()
    {
        QFETCH(bool, withKey);
        QFETCH(QByteArray, directory);
        QFETCH(QByteArrayList, expectedEvents);
        QFETCH(QByteArray, expectedReason);
        Sshd sshd(m_root->path());
        START_OR_SKIP(sshd.server);
        sshd.read();
        const QByteArray root = QFile::encodeName(m_root->path());
        for (QByteArray &e : expectedEvents)
            e.replace("<root>", root);
        expectedReason.replace("<root>", root);

        UploadRequest r = sshd.request(directory, m_file);
        // Every row sends the password "wrong"; a later check makes sure it never shows up in the
        // reason.
        r.password = "wrong";
        if (!withKey)
            r.keyFile.clear();
        // The wrong-user row keeps the valid key but names a user other than the server's.
        if (QByteArray(QTest::currentDataTag()) == "wrong user")
            r.user = "tolvane-nobody";
        r.knownHostsFile = sshd.writeKnownHosts(sshd.hostKey());
        FtpUpload upload;
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason), expectedEvents);
        QVERIFY2(reason.startsWith(expectedReason), reason.constData());
        QVERIFY(!reason.contains("wrong"));
        QVERIFY(!QFile::exists(m_root->filePath(QStringLiteral("www/ip.js"))));
    }

    // The remote folder is entered before the local file is read: a missing local file fails only
    // after both "dir" events.
    void sftp_missingLocalFile_failsAfterTheDirectoryIsFound()
    {
        Sshd sshd(m_root->path());
        START_OR_SKIP(sshd.server);
        sshd.read();
        const QByteArray root = QFile::encodeName(m_root->path());
        UploadRequest r = sshd.request("www", m_local->filePath(QStringLiteral("missing.tmp")));
        r.knownHostsFile = sshd.writeKnownHosts(sshd.hostKey());
        FtpUpload upload;
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason),
                 QByteArrayList({"connected", "dir " + root, "dir " + root + "/www", "error",
                                 "disconnected"}));
        QVERIFY2(reason.startsWith("cannot read the file to upload"), reason.constData());
        QVERIFY(!QFile::exists(m_root->filePath(QStringLiteral("www/ip.js"))));

        // Same missing file with a missing folder: the folder change fails first, so the file is
        // never reached.
        r.directory = "nowhere";
        QCOMPARE(runUpload(upload, r, &reason),
                 QByteArrayList({"connected", "dir " + root, "error", "disconnected"}));
        QVERIFY2(reason.startsWith("directory change refused"), reason.constData());
    }

    // With no policy set, an unknown host key is refused outright; the reason gives the
    // fingerprint and key type, and known_hosts, named in a folder that does not exist, is not
    // created.
    void sftp_unknownHostKey_withoutAPolicyIsRefusedWithItsFingerprint()
    {
        Sshd sshd(m_root->path());
        START_OR_SKIP(sshd.server);
        sshd.read();
        UploadRequest r = sshd.request("www", m_file);
        r.knownHostsFile = m_local->filePath(QStringLiteral("ssh/known_hosts"));
        FtpUpload upload;
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason), QByteArrayList({"disconnected", "error"}));
        QCOMPARE(reason, "unknown host key of 127.0.0.1, not trusted: " + sshd.fingerprint +
                             " (ssh-ed25519)");
        QVERIFY(!QFile::exists(r.knownHostsFile));
        QVERIFY(!QFile::exists(m_root->filePath(QStringLiteral("www/ip.js"))));
    }

    void sftp_unknownHostKey_isAskedOnceAndRememberedOnYes()
    {
        Sshd sshd(m_root->path());
        START_OR_SKIP(sshd.server);
        sshd.read();
        UploadRequest r = sshd.request("www", m_file);
        // Lines already there stay as they are.
        const QByteArray other = "example.org " + sshd.otherKey().join(' ') + "\n";
        r.knownHostsFile = sshd.writeKnownHosts({}, other);

        QList<HostKeyQuestion> questions;
        FtpUpload upload;
        // A trusting policy that records each question, to check what the user would be shown.
        upload.setHostKeyPolicy([&](const HostKeyQuestion &q) {
            questions << q;
            return HostKeyAnswer::Trust;
        });
        // The fourth event is "done"; a null reason pointer is accepted.
        QCOMPARE(runUpload(upload, r, nullptr).at(3), QByteArray("done"));
        QCOMPARE(questions.size(), 1);
        QCOMPARE(questions[0].host, QByteArray("127.0.0.1"));
        QCOMPARE(questions[0].port, long(sshd.server.port()));
        QCOMPARE(questions[0].keyType, QByteArray("ssh-ed25519"));
        QCOMPARE(questions[0].fingerprint, sshd.fingerprint);
        // Trust appends one line, in the bracketed host-and-port form, after the lines already
        // there.
        QCOMPARE(readAll(r.knownHostsFile),
                 other + "[127.0.0.1]:" + QByteArray::number(sshd.server.port()) + " " +
                     sshd.hostKey().join(' ') + "\n");

        // Known now: no second question.
        writeFile(m_file, "second\n");
        QCOMPARE(runUpload(upload, r, nullptr).at(3), QByteArray("done"));
        QCOMPARE(questions.size(), 1);
        QCOMPARE(readAll(m_root->filePath(QStringLiteral("www/ip.js"))), QByteArray("second\n"));
    }

    // Refuse ends the upload after one question and writes no known_hosts.
    void sftp_unknownHostKey_refusedOnNo()
    {
        Sshd sshd(m_root->path());
        START_OR_SKIP(sshd.server);
        sshd.read();
        UploadRequest r = sshd.request("www", m_file);
        r.knownHostsFile = m_local->filePath(QStringLiteral("known_hosts"));
        FtpUpload upload;
        int asked = 0;
        upload.setHostKeyPolicy([&](const HostKeyQuestion &) {
            ++asked;
            return HostKeyAnswer::Refuse;
        });
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason), QByteArrayList({"disconnected", "error"}));
        QCOMPARE(asked, 1);
        QVERIFY2(reason.contains(sshd.fingerprint), reason.constData());
        QVERIFY(!QFile::exists(r.knownHostsFile));
    }

    // A different key already recorded for this host and port is refused without asking even a
    // trusting policy; the reason ends with the shown key's fingerprint and type, and known_hosts
    // stays unchanged.
    void sftp_changedHostKey_isRefusedWithoutAsking()
    {
        Sshd sshd(m_root->path());
        START_OR_SKIP(sshd.server);
        sshd.read();
        UploadRequest r = sshd.request("www", m_file);
        r.knownHostsFile = sshd.writeKnownHosts(sshd.otherKey());
        const QByteArray before = readAll(r.knownHostsFile);
        FtpUpload upload;
        int asked = 0;
        upload.setHostKeyPolicy([&](const HostKeyQuestion &) {
            ++asked;
            return HostKeyAnswer::Trust;
        });
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason), QByteArrayList({"disconnected", "error"}));
        QCOMPARE(asked, 0);
        QVERIFY2(reason.startsWith("the host key of 127.0.0.1 is not the one in known_hosts"),
                 reason.constData());
        QVERIFY2(reason.endsWith(sshd.fingerprint + " (ssh-ed25519)"), reason.constData());
        QCOMPARE(readAll(r.knownHostsFile), before);
        QVERIFY(!QFile::exists(m_root->filePath(QStringLiteral("www/ip.js"))));
    }

    void sftp_lateAnswer_endsTheLoginAndRemembersNothing_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::addColumn<QByteArray>("expectedReason");
        // The user takes a while; meanwhile the window closes and aborts the upload...
        QTest::newRow("aborted") << true << QByteArray("the upload was cancelled");
        // ...or the login stops waiting for the answer.
        QTest::newRow("past the time limit")
            << false << QByteArray("unknown host key of 127.0.0.1, no answer in time: SHA256:");
    }

    // The policy holds its answer for 2.5 seconds in a nested event loop while the answer limit is
    // 1 second, and in the aborted row a timer calls abort after 200 ms. Either way the late Trust
    // counts for nothing: the upload fails, writes no known_hosts, uploads nothing and is no
    // longer busy, all within 15 seconds.
    void sftp_lateAnswer_endsTheLoginAndRemembersNothing()
    {
        QFETCH(bool, abort);
        QFETCH(QByteArray, expectedReason);
        Sshd sshd(m_root->path());
        START_OR_SKIP(sshd.server);
        sshd.read();
        UploadRequest r = sshd.request("www", m_file);
        r.knownHostsFile = m_local->filePath(QStringLiteral("known_hosts"));
        FtpUpload upload;
        UploadLimits limits;
        // One second, well under the 2.5 seconds the policy waits, so the limit runs out first.
        limits.hostKeyAnswerSeconds = 1;
        upload.setLimits(limits);
        upload.setHostKeyPolicy([&](const HostKeyQuestion &) {
            QEventLoop wait;
            if (abort)
                QTimer::singleShot(200, &upload, [&] { upload.abort(); });
            // Tied to the local loop, so it cannot fire once the loop is gone.
            QTimer::singleShot(2500, &wait, &QEventLoop::quit);
            wait.exec();
            return HostKeyAnswer::Trust;
        });
        QElapsedTimer clock;
        clock.start();
        QByteArray reason;
        QCOMPARE(runUpload(upload, r, &reason), QByteArrayList({"disconnected", "error"}));
        QVERIFY2(reason.startsWith(expectedReason), reason.constData());
        QVERIFY(clock.elapsed() < 15000);
        QVERIFY(!QFile::exists(r.knownHostsFile));
        QVERIFY(!QFile::exists(m_root->filePath(QStringLiteral("www/ip.js"))));
        QVERIFY(!upload.isBusy());
    }

private:
    // OpenSSH's server for one test; its keys live in their own temporary folder.
    struct Sshd
    {
        // The server's arguments name the key folder, the root and the test password, followed by
        // any extra options.
        explicit Sshd(const QString &root, const QStringList &extra = {})
            : server(QStringLiteral("sshd_server.py"),
                     QStringList{QStringLiteral("--root"), root, QStringLiteral("--keys"),
                                 keys.path(), QStringLiteral("--password"),
                                 QString::fromUtf8(password)} +
                         extra)
        {}
        // Reads what the server printed after its port: the host key's fingerprint, the login user
        // and whether password login works.
        void read()
        {
            const QByteArray out = server.readOutput();
            fingerprint = valueOf(out, "FINGERPRINT");
            user = valueOf(out, "USER");
            passwordLogin = valueOf(out, "PASSWORD");
            QVERIFY(fingerprint.startsWith("SHA256:"));
        }
        // The server's public host key as type and base64 key.
        QByteArrayList hostKey() const
        {
            return publicKey(keys.filePath(QStringLiteral("host_key.pub")));
        }
        // A second key that is not the server's, for unrelated or changed known_hosts entries.
        QByteArrayList otherKey() const
        {
            return publicKey(keys.filePath(QStringLiteral("other_key.pub")));
        }
        // A known_hosts file naming the given key for this server (none: only `extra`).
        QString writeKnownHosts(const QByteArrayList &key, const QByteArray &extra = {})
        {
            // Always the same file in the key folder, overwritten on each call.
            const QString path = keys.filePath(QStringLiteral("known_hosts"));
            QByteArray text = extra;
            // The server does not listen on port 22, so the host is written in brackets with its
            // port, as OpenSSH does.
            if (!key.isEmpty())
                text +=
                    "[127.0.0.1]:" + QByteArray::number(server.port()) + " " + key.join(' ') + "\n";
            writeFile(path, text);
            return path;
        }
        // A request that can log in either way: the test password and the client key are both set,
        // and tests clear one of them.
        UploadRequest request(const QByteArray &directory, const QString &localFile) const
        {
            UploadRequest r;
            r.host = "sftp://127.0.0.1:" + QByteArray::number(server.port());
            r.user = user;
            r.password = password;
            r.directory = directory;
            r.remoteFile = "ip.js";
            r.localFile = localFile;
            r.keyFile = keys.filePath(QStringLiteral("client_key"));
            return r;
        }

        static constexpr char password[] = "pass word \xc3\xa9"; // UTF-8, as the window sends it
        // Declared before server: members are built in declaration order, and the server's
        // arguments read keys.path().
        QTemporaryDir keys;
        TestServer server;
        QByteArray fingerprint;
        QByteArray user;
        QByteArray passwordLogin; // "yes", or "no" and why not
    };

    // Request for the FTP tests, with placeholder credentials that the FTPS tests replace.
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

    // CR LF line ends let the SFTP tests show that the file arrives byte for byte, with no line
    // ends rewritten.
    const QByteArray m_content = "function address(port) {\r\n}\r\n";
    // Recreated by init: m_root is the servers' root, m_local holds the file to upload.
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<QTemporaryDir> m_local;
    QString m_file;
};

// Runs without a GUI application object; the included moc file supplies the meta-object code.
QTEST_GUILESS_MAIN(TestTransports)
#include "tst_transports.moc"
