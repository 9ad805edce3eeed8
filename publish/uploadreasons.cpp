#include "publish/uploadreasons.h"

#include <string_view>

namespace tolvane::publish {

namespace {

// What has to hold, beyond the code, for a row to give the reason.
enum class When {
    Always,
    RefusedCwd,        // the refused command was the directory change
    SftpInDirectory,   // SFTP, with a directory to upload into
    HostKeyChanged,    // SFTP: known_hosts has another key for the host
    HostKeyUnanswered, // SFTP: an unknown key, and no answer came in time
    HostKeyUnknown,    // SFTP: an unknown key, not trusted
    Sftp,
    ServerAnswered, // logged in, or at least one reply came
};

struct Reason
{
    CURLcode code;
    When when;
    // {host}, {command} and {directory} (resolved) stand for themselves; {reply} is the
    // server's last reply in parentheses, {line} the last line received after a colon,
    // {pin} the TLS key's pin after a semicolon, each only when there is one; {key} is
    // the SSH host key's fingerprint and type, {error} libcurl's words.
    const char *text;
};

constexpr char NoDataConnection[] = "the server did not open the data connection{reply}";

// For each code, the first row whose condition holds.
constexpr Reason Reasons[] = {
    {CURLE_COULDNT_RESOLVE_HOST, When::Always, "host name not found: {host}"},
    {CURLE_COULDNT_CONNECT, When::Always, "cannot connect to {host}: refused or unreachable"},
    {CURLE_LOGIN_DENIED, When::Always, "login refused{reply}"},
    {CURLE_QUOTE_ERROR, When::RefusedCwd, "directory change refused{reply}"},
    {CURLE_QUOTE_ERROR, When::Always, "command refused: {command}{reply}"},
    {CURLE_UPLOAD_FAILED, When::Always, "upload refused{reply}"},
    {CURLE_REMOTE_ACCESS_DENIED, When::Always, "access refused{reply}"},
    // Over SFTP the directory is part of the file's path: opening the file in a missing
    // directory is the failed directory change.
    {CURLE_REMOTE_FILE_NOT_FOUND, When::SftpInDirectory,
     "directory change refused (no such directory: {directory})"},
    {CURLE_REMOTE_FILE_NOT_FOUND, When::Always, "upload refused{reply}"},
    {CURLE_REMOTE_DISK_FULL, When::Always, "upload refused: the server's disk is full"},
    {CURLE_FTP_PORT_FAILED, When::Always, NoDataConnection},
    {CURLE_FTP_ACCEPT_FAILED, When::Always, NoDataConnection},
    {CURLE_FTP_ACCEPT_TIMEOUT, When::Always, NoDataConnection},
    {CURLE_FTP_WEIRD_PASV_REPLY, When::Always, NoDataConnection},
    {CURLE_FTP_CANT_GET_HOST, When::Always, NoDataConnection},
    {CURLE_USE_SSL_FAILED, When::Always,
     "the server does not offer TLS, and the upload never goes out without it{reply}"},
    {CURLE_PEER_FAILED_VERIFICATION, When::HostKeyChanged,
     "the host key of {host} is not the one in known_hosts: someone may be in between; the "
     "server showed {key}"},
    {CURLE_PEER_FAILED_VERIFICATION, When::HostKeyUnanswered,
     "unknown host key of {host}, no answer in time: {key}"},
    {CURLE_PEER_FAILED_VERIFICATION, When::HostKeyUnknown,
     "unknown host key of {host}, not trusted: {key}"},
    {CURLE_PEER_FAILED_VERIFICATION, When::Sftp, "the host key of {host} was not accepted{reply}"},
    {CURLE_PEER_FAILED_VERIFICATION, When::Always,
     "the server's certificate is not trusted{reply}{pin}"},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, When::Always,
     "the server's key does not match the TLS pin{pin}"},
    {CURLE_SSL_CONNECT_ERROR, When::Always, "the TLS handshake failed ({error})"},
    {CURLE_OPERATION_TIMEDOUT, When::ServerAnswered, "the server stopped answering{reply}"},
    {CURLE_OPERATION_TIMEDOUT, When::Always, "the connection attempt timed out"},
    {CURLE_ABORTED_BY_CALLBACK, When::Always, "the upload was cancelled"},
    // Not a hang-up: the server said something, only not what an FTP client can read.
    {CURLE_WEIRD_SERVER_REPLY, When::Always,
     "the server sent a reply that could not be read{line}"},
};

bool holds(When when, const FailedSession &f)
{
    const bool sftp = f.transport == Transport::Sftp;
    switch (when) {
    case When::Always:
        return true;
    case When::RefusedCwd:
        return f.command.startsWith("CWD");
    case When::SftpInDirectory:
        return sftp && !f.directory.isEmpty();
    case When::HostKeyChanged:
        return sftp && f.hostKey == HostKeyVerdict::Mismatch;
    case When::HostKeyUnanswered:
        return sftp && f.hostKey == HostKeyVerdict::Unknown && f.hostKeyGaveUp;
    case When::HostKeyUnknown:
        return sftp && f.hostKey == HostKeyVerdict::Unknown;
    case When::Sftp:
        return sftp;
    case When::ServerAnswered:
        return f.loggedIn || !f.reply.isEmpty();
    }
    return false;
}

QByteArray masked(QByteArray text, const QByteArray &password)
{
    if (!password.isEmpty())
        text.replace(password, "******");
    return text;
}

QByteArray field(std::string_view name, const FailedSession &f)
{
    // SFTP has no replies to quote; libcurl's own words say what the server answered.
    const bool sftp = f.transport == Transport::Sftp;
    if (name == "host")
        return f.host;
    if (name == "command")
        return f.command;
    if (name == "directory")
        return f.resolvedDirectory;
    if (name == "error")
        return f.errorText;
    if (name == "reply") {
        const QByteArray reply = masked(sftp ? f.errorText : f.reply, f.password);
        return reply.isEmpty() ? QByteArray() : " (" + reply + ")";
    }
    if (name == "line") {
        QByteArray line = masked(sftp ? f.errorText : f.line, f.password);
        if (line.size() > 200)
            line = line.left(200) + "...";
        return line.isEmpty() ? QByteArray() : ": \"" + line + "\"";
    }
    if (name == "key")
        return sshFingerprint(f.shownKey) + " (" + detail::sshKeyType(f.shownKey) + ")";
    if (name == "pin")
        return f.shownPin.isEmpty() ? QByteArray()
                                    : "; the key it showed has the pin " + f.shownPin;
    Q_ASSERT_X(false, "failureReason", "a reason names a field there is none of");
    return {};
}

// The text with each {name} replaced by its field; what the fields hold is not read again.
QByteArray expand(std::string_view text, const FailedSession &f)
{
    QByteArray out;
    for (size_t i = 0; i < text.size();) {
        const size_t open = text.find('{', i);
        const size_t close = open == text.npos ? text.npos : text.find('}', open);
        if (close == text.npos) {
            out.append(text.data() + i, qsizetype(text.size() - i));
            break;
        }
        out.append(text.data() + i, qsizetype(open - i));
        out += field(text.substr(open + 1, close - open - 1), f);
        i = close + 1;
    }
    return out;
}

} // namespace

QByteArray failureReason(const FailedSession &failed)
{
    for (const Reason &reason : Reasons) {
        if (reason.code == failed.code && holds(reason.when, failed))
            return expand(reason.text, failed);
    }
    if (detail::connectionLost(failed.code))
        return expand("the server closed the connection{reply}", failed);
    return curl_easy_strerror(failed.code) + expand("{reply}", failed);
}

namespace detail {

bool connectionLost(CURLcode code)
{
    return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING;
}

} // namespace detail

} // namespace tolvane::publish
