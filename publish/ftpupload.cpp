#include "publish/ftpupload.h"

#include "net/transfer.h"

#include <QFile>
#include <QLoggingCategory>
#include <algorithm>
#include <cctype>
#include <cstring>

Q_LOGGING_CATEGORY(lcPublish, "tolvane.publish", QtWarningMsg)

namespace tolvane::publish {

namespace {

enum : int {
    ReplyLine = net::Transfer::FirstUserEvent, // one line of a server reply
    CommandSent,                               // a command line we sent (PASS masked)
    LoggedIn,
};

struct Upload
{
    QByteArray data;
    qsizetype sent = 0;
};

size_t readUpload(char *buffer, size_t size, size_t count, void *userdata)
{
    auto *u = static_cast<Upload *>(userdata);
    const size_t n = std::min(size * count, size_t(u->data.size() - u->sent));
    std::memcpy(buffer, u->data.constData() + u->sent, n);
    u->sent += qsizetype(n);
    return n;
}

size_t onReply(char *data, size_t size, size_t count, void *transfer)
{
    QByteArray line(data, qsizetype(size * count));
    static_cast<net::Transfer *>(transfer)->post(ReplyLine, line.trimmed());
    return size * count;
}

int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *transfer)
{
    if (type != CURLINFO_HEADER_OUT)
        return 0;
    QByteArray line = QByteArray(data, qsizetype(size)).trimmed();
    if (line.toUpper().startsWith("PASS"))
        line = "PASS";
    static_cast<net::Transfer *>(transfer)->post(CommandSent, line);
    return 0;
}

int onLoggedIn(void *transfer, char *, char *, int, int)
{
    static_cast<net::Transfer *>(transfer)->post(LoggedIn);
    return CURL_PREREQFUNC_OK;
}

bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n');
}

// Ways the server itself ends the control connection: nobody is left to say QUIT to.
bool connectionLost(CURLcode code)
{
    return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
           code == CURLE_FTP_WEIRD_SERVER_REPLY || code == CURLE_WEIRD_SERVER_REPLY;
}

} // namespace

QByteArray directoryFromReply(const QByteArray &reply)
{
    // The name is quoted, a quote inside it doubled (RFC 959).
    const qsizetype open = reply.indexOf('"');
    if (open < 0)
        return {};
    QByteArray name;
    for (qsizetype i = open + 1; i < reply.size(); ++i) {
        if (reply[i] != '"') {
            name += reply[i];
        } else if (i + 1 < reply.size() && reply[i + 1] == '"') {
            name += '"';
            ++i;
        } else {
            return name;
        }
    }
    return {}; // no closing quote
}

FtpUpload::FtpUpload(QObject *parent) : QObject(parent), m_transfer(new net::Transfer(this))
{
    connect(m_transfer, &net::Transfer::reported, this, &FtpUpload::onTransferEvent);
}

FtpUpload::~FtpUpload() = default;

bool FtpUpload::isBusy() const
{
    return m_transfer->isRunning();
}

void FtpUpload::abort()
{
    m_transfer->abort();
}

void FtpUpload::quit()
{
    if (!m_connected)
        return;
    m_connected = false;
    emit disconnected();
}

void FtpUpload::onTransferEvent(int kind, const QByteArray &data)
{
    switch (kind) {
    case ReplyLine:
        // Only a line starting with a code and a blank ends a reply; a 257 reply is
        // read from its first line.
        if (data.size() >= 3 && std::isdigit(uchar(data[0])) && std::isdigit(uchar(data[1])) &&
            std::isdigit(uchar(data[2])) && (data.size() == 3 || data[3] == ' ')) {
            // The goodbye after a failure is no news: keep the reply that told it.
            if (m_lastCommand != "QUIT")
                m_lastReply = data;
            if (data.startsWith("257")) {
                if (!m_loggedIn)
                    m_loginDirectory = directoryFromReply(data);
                else if (m_lastCommand == "PWD")
                    emit currentDirectory(directoryFromReply(data));
            }
        }
        break;
    case CommandSent:
        m_lastCommand = data;
        break;
    case LoggedIn:
        if (!m_loggedIn) {
            m_loggedIn = true;
            m_connected = true;
            emit connected();
            emit currentDirectory(m_loginDirectory);
        }
        break;
    default:
        break;
    }
}

void FtpUpload::upload(const UploadRequest &request)
{
    if (m_transfer->isRunning())
        throw UploadError("another upload is still running");
    m_connected = false;
    m_loggedIn = false;
    m_loginDirectory.clear();
    m_lastCommand.clear();
    m_lastReply.clear();

    // Each of these goes into an FTP command line: a line break would smuggle in another
    // command.
    for (const QByteArray *field : {&request.host, &request.user, &request.password,
                                    &request.directory, &request.remoteFile}) {
        if (hasLineBreak(*field))
            throw UploadError("the FTP details hold a line break");
    }

    m_password = request.password;
    m_host = request.host;
    long port = 21;
    const qsizetype colon = request.host.lastIndexOf(':');
    if (colon >= 0) {
        bool ok = false;
        const uint p = request.host.mid(colon + 1).toUInt(&ok);
        if (ok && p > 0 && p < 65536) {
            port = long(p);
            m_host = request.host.left(colon);
        }
    }

    // The file is small; reading it first means a missing file is known before the
    // server creates an empty remote file for it.
    Upload upload;
    QString readFailure;
    QFile local(request.localFile);
    if (local.open(QIODevice::ReadOnly)) {
        upload.data = local.readAll();
        if (local.error() != QFileDevice::NoError)
            readFailure = local.errorString();
    } else {
        readFailure = local.errorString();
    }

    m_transfer->reset();
    CURL *curl = m_transfer->handle();
    // Without a file to send, the URL names no file: the session logs in, changes
    // directory and quits without touching the remote file.
    const QByteArray path =
        readFailure.isEmpty() ? request.remoteFile.toPercentEncoding() : QByteArray();
    const QByteArray url = "ftp://" + m_host + ":" + QByteArray::number(port) + "/" + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.constData());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.constData());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_FTPPORT, "-"); // active mode
    curl_easy_setopt(curl, CURLOPT_FTP_USE_EPRT, 0L);
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L); // QUIT and close after each upload
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, m_limits.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, m_limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, m_limits.stallSeconds * 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onReply);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, m_transfer);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, m_transfer);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L); // feeds the debug callback, nothing printed
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &onLoggedIn);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, m_transfer);

    // The directory change runs as a command of its own, so its reply and the new
    // directory (PWD) are known even when no transfer follows.
    curl_slist *quote = nullptr;
    if (!request.directory.isEmpty()) {
        quote = curl_slist_append(quote, ("CWD " + request.directory).constData());
        quote = curl_slist_append(quote, "PWD");
    }
    curl_easy_setopt(curl, CURLOPT_QUOTE, quote);
    // libcurl says TYPE I just before the transfer; TYPE A after it wins, and the bytes
    // still go out as they are.
    curl_slist *prequote = curl_slist_append(nullptr, "TYPE A");
    if (readFailure.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_PREQUOTE, prequote);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &readUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(upload.data.size()));
    } else {
        // Log in and change directory as usual, but transfer nothing.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }

    const CURLcode result = m_transfer->perform();
    curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
    const struct PasswordWipe
    {
        QByteArray &password;
        ~PasswordWipe() { password.fill('\0'), password.clear(); }
    } wipe{m_password};
    curl_slist_free_all(quote);
    curl_slist_free_all(prequote);

    if (result != CURLE_OK) {
        qCDebug(lcPublish) << "upload failed:" << curl_easy_strerror(result) << m_lastCommand
                           << m_lastReply;
        fail(int(result));
    }
    if (!readFailure.isEmpty()) {
        throw UploadError("cannot read the file to upload (" +
                          QFile::encodeName(request.localFile).toStdString() +
                          "): " + readFailure.toLocal8Bit().toStdString());
    }
}

void FtpUpload::fail(int code)
{
    const auto result = CURLcode(code);
    QByteArray lastReply = m_lastReply;
    if (!m_password.isEmpty())
        lastReply.replace(m_password, "******");
    const std::string reply =
        lastReply.isEmpty() ? std::string() : " (" + lastReply.toStdString() + ")";
    const std::string host = m_host.toStdString();
    std::string reason;
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
        reason = "host name not found: " + host;
        break;
    case CURLE_COULDNT_CONNECT:
        reason = "cannot connect to " + host + ": refused or unreachable";
        break;
    case CURLE_LOGIN_DENIED:
        reason = "login refused" + reply;
        break;
    case CURLE_QUOTE_ERROR:
        if (m_lastCommand.startsWith("CWD"))
            reason = "directory change refused" + reply;
        else
            reason = "command refused: " + m_lastCommand.toStdString() + reply;
        break;
    case CURLE_UPLOAD_FAILED:
        reason = "upload refused" + reply;
        break;
    case CURLE_REMOTE_ACCESS_DENIED:
        reason = "access refused" + reply;
        break;
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
        reason = "the server did not open the data connection" + reply;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        reason = m_loggedIn || !m_lastReply.isEmpty() ? "the server stopped answering" + reply
                                                      : "the connection attempt timed out";
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        reason = "the upload was cancelled";
        break;
    default:
        reason = connectionLost(result) ? "the server closed the connection" + reply
                                        : std::string(curl_easy_strerror(result)) + reply;
        break;
    }

    // Before the login, or once the server has hung up, the connection is gone now;
    // after a refusal it counts as open until quit().
    if (!m_loggedIn || connectionLost(result) || result == CURLE_ABORTED_BY_CALLBACK) {
        const bool wasConnected = m_connected || !m_loggedIn;
        m_connected = false;
        if (wasConnected)
            emit disconnected();
    }
    throw UploadError(reason);
}

} // namespace tolvane::publish
