// The reason a failed upload gives, from what the session met, without a server. The
// situations are the ones the server tests meet (their replies as the test servers and
// vsftpd word them), and the texts are what the log's ":Reason:" line shows.

#include "publish/uploadreasons.h"

#include <QTest>

using namespace tolvane::publish;

// Checks that failureReason turns each kind of failed upload session into one exact byte string,
// with no network involved. failureReason_data builds a table of FailedSession values with the
// small helpers below, changes only the fields that matter for each case, and pairs each one with
// its expected text. failureReason then runs once per row. Every helper uses the same host and
// password, and the masking rows depend on that password turning up inside replies.
// Q_DECLARE_METATYPE is what allows FailedSession to be used as a QTest column type.
Q_DECLARE_METATYPE(tolvane::publish::FailedSession)

namespace {

// An ssh-ed25519 key blob (key bytes 0 to 31); ssh-keygen -l names it by this fingerprint.
const QByteArray Ed25519Key =
    QByteArray::fromBase64("AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f");
// The text the host-key rows expect for Ed25519Key, a fingerprint followed by the key type in
// parentheses. Because shownKey holds the raw blob, these rows check that failureReason works the
// fingerprint out itself rather than repeating its input.
const QByteArray Ed25519Shown = "SHA256:ZkAslGjFiUHdGf/WUL8rQvkib4PTvQatUV0OUQSncCA (ssh-ed25519)";

// The FTPS rows pass this as shownPin and expect it appended unchanged, so only its echo is
// checked, not its meaning.
const QByteArray Pin = "sha256//Vd2uC0c1/BK4xPfxsOtHfnGuBSmsVNPDEGBGDLjd7o0=";

// Copies the reply into both reply and line. A row that tests unreadable lines must therefore
// change line on its own. The transport is left at the FailedSession default.
FailedSession ftp(CURLcode code, bool loggedIn, const QByteArray &command, const QByteArray &reply)
{
    FailedSession f;
    f.code = code;
    f.host = "127.0.0.1";
    f.password = "secret";
    f.loggedIn = loggedIn;
    f.command = command;
    f.reply = reply;
    f.line = reply;
    return f;
}

// The failure comes right after AUTH TLS was accepted, so the expected reasons quote the 234
// reply. shownPin is empty when no server key was seen.
FailedSession ftps(CURLcode code, const QByteArray &shownPin)
{
    FailedSession f = ftp(code, false, "AUTH TLS", "234 Proceed with negotiation.");
    f.transport = Transport::Ftps;
    f.shownPin = shownPin;
    return f;
}

// SFTP has no command or reply here, so the reason has to come from errorText. loggedIn, command
// and reply keep their default values.
FailedSession sftp(CURLcode code, const QByteArray &errorText)
{
    FailedSession f;
    f.code = code;
    f.transport = Transport::Sftp;
    f.host = "127.0.0.1";
    f.password = "secret";
    f.errorText = errorText;
    return f;
}

// Every host-key row fails with the same code. The verdict and gaveUp choose the wording, and
// errorText only appears in the Unchecked row.
FailedSession sftpHostKey(HostKeyVerdict verdict, bool gaveUp)
{
    FailedSession f =
        sftp(CURLE_PEER_FAILED_VERIFICATION, "SSL peer certificate or SSH remote key was not OK");
    f.hostKey = verdict;
    f.hostKeyGaveUp = gaveUp;
    f.shownKey = Ed25519Key;
    return f;
}

} // namespace

// A data-driven QTest case whose data and test functions share the columns "failed" and "reason".
class TestUploadReasons : public QObject
{
    Q_OBJECT

private slots:
    void failureReason_data()
    {
        QTest::addColumn<FailedSession>("failed");
        QTest::addColumn<QByteArray>("reason");

        // Put on a STOR row to show that when a server reply is present, the reason quotes that
        // reply and ignores errorText.
        const QByteArray inetNtop =
            "sa_addr inet_ntop() failed with errno 97: Address family not supported by protocol";
        // Reused across rows. Streaming into newRow stores a copy, so later edits to f do not
        // change rows already added.
        FailedSession f;

        // Before the login.
        f = ftp(CURLE_COULDNT_RESOLVE_HOST, false, {}, {});
        // Overrides the default host so the expected text names the host that could not be
        // resolved.
        f.host = "ftp.example.invalid";
        QTest::newRow("unknown host name")
            << f << QByteArray("host name not found: ftp.example.invalid");
        QTest::newRow("connection refused")
            << ftp(CURLE_COULDNT_CONNECT, false, {}, {})
            << QByteArray("cannot connect to 127.0.0.1: refused or unreachable");
        QTest::newRow("no answer to the connection")
            << ftp(CURLE_OPERATION_TIMEDOUT, false, {}, {})
            << QByteArray("the connection attempt timed out");
        // Same timeout code as the row above, but with a command and reply present the wording
        // changes from "attempt timed out" to "stopped answering", with the reply quoted.
        QTest::newRow("no answer to the password")
            << ftp(CURLE_OPERATION_TIMEDOUT, false, "PASS", "331 Username ok, send password.")
            << QByteArray("the server stopped answering (331 Username ok, send password.)");
        QTest::newRow("login refused")
            << ftp(CURLE_LOGIN_DENIED, false, "PASS", "530 Authentication failed.")
            << QByteArray("login refused (530 Authentication failed.)");
        // The helper's password "secret" appears inside the reply and must come out as "******".
        QTest::newRow("login refused, quoting the password back: masked")
            << ftp(CURLE_LOGIN_DENIED, false, "PASS", "530 Login incorrect for password secret.")
            << QByteArray("login refused (530 Login incorrect for password ******.)");
        f = ftp(CURLE_WEIRD_SERVER_REPLY, false, {}, "120 Ready in 5 minutes.");
        QTest::newRow("greeting libcurl cannot read")
            << f
            << QByteArray("the server sent a reply that could not be read: \"120 Ready in 5 "
                          "minutes.\"");
        // With reply empty, line is the only source, which shows the unreadable-reply text is
        // taken from line.
        f.reply.clear();
        // The cut falls inside the password: no part of it may show.
        f.line = QByteArray(197, 'x') + "secret" + QByteArray(100, 'y');
        // Masking comes before cutting: 197 x's plus "******" is 203 bytes, and cutting to 200
        // keeps 197 x's and three asterisks before "...". If the cut came first, "sec" would show.
        QTest::newRow("unreadable line: masked, then cut at 200 bytes")
            << f
            << "the server sent a reply that could not be read: \"" + QByteArray(197, 'x') +
                   "***...\"";
        // An empty line drops the colon and the quotes entirely.
        f.line.clear();
        QTest::newRow("unreadable, and no line at all")
            << f << QByteArray("the server sent a reply that could not be read");

        // Refusals after the login: the connection stays open.
        QTest::newRow("missing directory")
            << ftp(CURLE_QUOTE_ERROR, true, "CWD nowhere", "550 No such file or directory.")
            << QByteArray("directory change refused (550 No such file or directory.)");
        // The same code as the CWD row, but any other command is named in full after "command
        // refused:".
        QTest::newRow("rename to try later: the command named")
            << ftp(CURLE_QUOTE_ERROR, true, "RNFR .ip.js.tolvane-part",
                   "450 Refused by the test server.")
            << QByteArray(
                   "command refused: RNFR .ip.js.tolvane-part (450 Refused by the test server.)");
        f = ftp(CURLE_UPLOAD_FAILED, true, "STOR .ip.js.tolvane-part",
                "553 Refused by the test server.");
        f.errorText = inetNtop;
        QTest::newRow("transfer refused: the reply, not libcurl's words")
            << f << QByteArray("upload refused (553 Refused by the test server.)");
        QTest::newRow("access refused")
            << ftp(CURLE_REMOTE_ACCESS_DENIED, true, "STOR ip.js", "550 Permission denied.")
            << QByteArray("access refused (550 Permission denied.)");
        // This row and the PASV row have different codes but the same wording, since both mean the
        // data connection never opened.
        QTest::newRow("active data connection never opened")
            << ftp(CURLE_FTP_ACCEPT_TIMEOUT, true, "STOR ip.js", "200 PORT command successful.")
            << QByteArray("the server did not open the data connection (200 PORT command "
                          "successful.)");
        QTest::newRow("passive reply unreadable")
            << ftp(CURLE_FTP_WEIRD_PASV_REPLY, true, "PASV", "227 Entering Passive Mode.")
            << QByteArray("the server did not open the data connection (227 Entering Passive "
                          "Mode.)");
        // Braces in the command or reply come through literally, so the reason is not built by
        // substituting into a template.
        QTest::newRow("the server's words hold braces: taken as they are")
            << ftp(CURLE_QUOTE_ERROR, true, "RNTO {host}.js", "553 {reply} not allowed.")
            << QByteArray("command refused: RNTO {host}.js (553 {reply} not allowed.)");

        // The server goes away.
        QTest::newRow("hang-up at the directory change")
            << ftp(CURLE_RECV_ERROR, true, "CWD www", "257 \"/\" is the current directory.")
            << QByteArray("the server closed the connection (257 \"/\" is the current "
                          "directory.)");
        QTest::newRow("hang-up mid-transfer")
            << ftp(CURLE_SEND_ERROR, true, "STOR .ip.js.tolvane-part",
                   "125 Data connection already open. Transfer starting.")
            << QByteArray("the server closed the connection (125 Data connection already open. "
                          "Transfer starting.)");
        // With no reply at all, the parenthesised part is left out.
        QTest::newRow("hang-up before a word") << ftp(CURLE_GOT_NOTHING, false, {}, {})
                                               << QByteArray("the server closed the connection");
        QTest::newRow("silent at the transfer")
            << ftp(CURLE_OPERATION_TIMEDOUT, true, "STOR .ip.js.tolvane-part",
                   "200 Type set to: ASCII.")
            << QByteArray("the server stopped answering (200 Type set to: ASCII.)");
        // Cancellation ignores the reply even though one is set.
        QTest::newRow("cancelled")
            << ftp(CURLE_ABORTED_BY_CALLBACK, true, "STOR .ip.js.tolvane-part",
                   "125 Data connection already open. Transfer starting.")
            << QByteArray("the upload was cancelled");
        // Codes with no wording of their own fall back to libcurl's text for the code, here "Out
        // of memory", followed by the reply.
        QTest::newRow("anything else: libcurl's words")
            << ftp(CURLE_OUT_OF_MEMORY, true, "STOR ip.js", "150 Ok to send data.")
            << QByteArray("Out of memory (150 Ok to send data.)");

        // FTPS.
        QTest::newRow("no TLS offered")
            << ftp(CURLE_USE_SSL_FAILED, false, "AUTH SSL", "500 Command \"AUTH\" not understood.")
            << QByteArray("the server does not offer TLS, and the upload never goes out without "
                          "it (500 Command \"AUTH\" not understood.)");
        // The last reply is quoted, then the pin of the key the server showed is added after a
        // semicolon.
        QTest::newRow("self-signed certificate: its key's pin named")
            << ftps(CURLE_PEER_FAILED_VERIFICATION, Pin)
            << "the server's certificate is not trusted (234 Proceed with negotiation.); the key "
               "it showed has the pin " +
                   Pin;
        QTest::newRow("another key's pin")
            << ftps(CURLE_SSL_PINNEDPUBKEYNOTMATCH, Pin)
            << "the server's key does not match the TLS pin; the key it showed has the pin " + Pin;
        // An empty shownPin drops the whole pin clause.
        QTest::newRow("another key's pin, no key seen")
            << ftps(CURLE_SSL_PINNEDPUBKEYNOTMATCH, {})
            << QByteArray("the server's key does not match the TLS pin");
        f = ftps(CURLE_SSL_CONNECT_ERROR, {});
        // A handshake failure quotes errorText instead of the 234 reply that the ftps helper
        // stored.
        f.errorText = "OpenSSL SSL_connect: Connection reset by peer in connection to 127.0.0.1:21";
        QTest::newRow("TLS handshake failed")
            << f
            << QByteArray("the TLS handshake failed (OpenSSL SSL_connect: Connection reset by "
                          "peer in connection to 127.0.0.1:21)");

        // SFTP: libcurl's words stand in for the replies.
        QTest::newRow("SFTP login refused") << sftp(CURLE_LOGIN_DENIED, "Authentication failure")
                                            << QByteArray("login refused (Authentication failure)");
        QTest::newRow("SFTP refusal quoting the password: masked")
            << sftp(CURLE_REMOTE_ACCESS_DENIED, "Permission denied for secret")
            << QByteArray("access refused (Permission denied for ******)");
        // With directory set, this code is read as a missing directory, and the text names
        // resolvedDirectory, not the relative path.
        f = sftp(CURLE_REMOTE_FILE_NOT_FOUND, "Upload failed: No such file or directory (2/-31)");
        f.directory = "../site/nowhere";
        f.resolvedDirectory = "/srv/site/nowhere";
        QTest::newRow("SFTP missing directory: named as resolved")
            << f << QByteArray("directory change refused (no such directory: /srv/site/nowhere)");
        // Without a directory, the same code and errorText become a file refusal that quotes
        // libcurl's words.
        f.directory.clear();
        QTest::newRow("SFTP file refused in the login directory")
            << f << QByteArray("upload refused (Upload failed: No such file or directory (2/-31))");
        // A full disk has its own fixed text and leaves errorText out.
        QTest::newRow("SFTP disk full")
            << sftp(CURLE_REMOTE_DISK_FULL, "Upload failed: Failure (4/-31)")
            << QByteArray("upload refused: the server's disk is full");
        // gaveUp is false, so the text says "not trusted". The next row sets it and gets "no
        // answer in time" instead.
        QTest::newRow("unknown host key, not trusted")
            << sftpHostKey(HostKeyVerdict::Unknown, false)
            << "unknown host key of 127.0.0.1, not trusted: " + Ed25519Shown;
        QTest::newRow("unknown host key, no answer in time")
            << sftpHostKey(HostKeyVerdict::Unknown, true)
            << "unknown host key of 127.0.0.1, no answer in time: " + Ed25519Shown;
        // A mismatch is worded as a possible interception and ends with the key the server showed.
        QTest::newRow("changed host key")
            << sftpHostKey(HostKeyVerdict::Mismatch, false)
            << "the host key of 127.0.0.1 is not the one in known_hosts: someone may be in "
               "between; the server showed " +
                   Ed25519Shown;
        // Unchecked is the only verdict whose text ends with errorText in parentheses instead of
        // the shown key.
        QTest::newRow("pinned host key of a later session not accepted")
            << sftpHostKey(HostKeyVerdict::Unchecked, false)
            << QByteArray("the host key of 127.0.0.1 was not accepted (SSL peer certificate or "
                          "SSH remote key was not OK)");
    }

    void failureReason()
    {
        // QFETCH takes the row's values by the names given to addColumn. A different name would
        // fail at run time.
        QFETCH(FailedSession, failed);
        QFETCH(QByteArray, reason);
        // The comparison is byte-exact, so any change in spacing or punctuation in failureReason
        // breaks the row.
        QCOMPARE(tolvane::publish::failureReason(failed), reason);
    }
};

// Starts a QCoreApplication rather than a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestUploadReasons)
#include "tst_uploadreasons.moc"
