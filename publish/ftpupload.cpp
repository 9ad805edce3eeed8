#include "publish/ftpupload.h"

#include "net/transfer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>

Q_LOGGING_CATEGORY(lcPublish, "tolvane.publish", QtWarningMsg)

namespace tolvane::publish {

namespace {

enum : int {
    ReplyLine = net::Transfer::FirstUserEvent, // one line of a server reply
    CommandSent,                               // a command line we sent (PASS masked)
    LoggedIn,                                  // SFTP: data is the login directory
    AskHostKey,                                // data: the unknown SSH host key
    EnteredDirectory,                          // SFTP: the remote directory took the file
    BodyStarted,                               // the file's first bytes are asked for
};

} // namespace

// Shared by upload() and the transfer's callbacks on the worker thread. The worker's
// findings (pin, host key, directory) are read only after perform(), which joins it.
struct UploadSession
{
    net::Transfer *transfer = nullptr;
    CURL *curl = nullptr;
    Transport transport = Transport::Ftp;
    QByteArray directory;       // as the user wrote it
    QByteArray targetDirectory; // SFTP: the directory resolved against the login one
    bool directoryEntered = false;
    bool bodyStarted = false;

    QByteArray shownPin; // FTPS: the pin of the key the server showed

    enum class HostKey { Unchecked, Known, Mismatch, Unknown, Trusted };
    HostKey hostKey = HostKey::Unchecked;
    QByteArray shownKey;
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<HostKeyAnswer> answer;
    bool gaveUp = false;
    int answerSeconds = 0;
    QString knownHostsFile;
};

namespace {

using Session = UploadSession;

struct Upload
{
    QByteArray data;
    qsizetype sent = 0;
    Session *session = nullptr;
};

size_t readUpload(char *buffer, size_t size, size_t count, void *userdata)
{
    auto *u = static_cast<Upload *>(userdata);
    if (!u->session->bodyStarted) {
        u->session->bodyStarted = true;
        u->session->transfer->post(BodyStarted);
    }
    // The SFTP server opened the file: the directory is there.
    if (u->session->transport == Transport::Sftp && !u->session->directory.isEmpty() &&
        !u->session->directoryEntered) {
        u->session->directoryEntered = true;
        u->session->transfer->post(EnteredDirectory, u->session->targetDirectory);
    }
    const size_t n = std::min(size * count, size_t(u->data.size() - u->sent));
    std::memcpy(buffer, u->data.constData() + u->sent, n);
    u->sent += qsizetype(n);
    return n;
}

size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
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

// A path cleaned the way the server resolves it, short of symbolic links: "." and
// empty parts dropped, ".." taking one part back.
QByteArray cleanRemotePath(const QByteArray &path)
{
    QByteArrayList parts;
    for (const QByteArray &part : path.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts << part;
    }
    return "/" + parts.join('/');
}

int onLoggedIn(void *clientp, char *, char *, int, int)
{
    auto *s = static_cast<Session *>(clientp);
    QByteArray home;
    if (s->transport == Transport::Sftp) {
        // libcurl asked the server for the real path of "." right after the login.
        char *entry = nullptr;
        if (curl_easy_getinfo(s->curl, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry)
            home = entry;
        if (!s->directory.isEmpty()) {
            s->targetDirectory = cleanRemotePath(
                s->directory.startsWith('/') ? s->directory : home + "/" + s->directory);
        }
    }
    s->transfer->post(LoggedIn, home);
    return CURL_PREREQFUNC_OK;
}

// The type name an SSH key blob starts with (a length-prefixed string).
QByteArray sshKeyType(const QByteArray &blob)
{
    if (blob.size() < 4)
        return {};
    const quint32 n = (quint32(uchar(blob[0])) << 24) | (quint32(uchar(blob[1])) << 16) |
                      (quint32(uchar(blob[2])) << 8) | quint32(uchar(blob[3]));
    if (n == 0 || n > 64 || qsizetype(n) > blob.size() - 4)
        return {};
    return blob.mid(4, qsizetype(n));
}

int onHostKey(CURL *, const curl_khkey *, const curl_khkey *found, curl_khmatch match,
              void *clientp)
{
    auto *s = static_cast<Session *>(clientp);
    s->shownKey = found->len ? QByteArray(found->key, qsizetype(found->len))
                             : QByteArray::fromBase64(QByteArray(found->key));
    if (match == CURLKHMATCH_OK) {
        s->hostKey = UploadSession::HostKey::Known;
        return CURLKHSTAT_FINE;
    }
    if (match == CURLKHMATCH_MISMATCH) {
        // Someone may be in between: never up to the user.
        s->hostKey = UploadSession::HostKey::Mismatch;
        return CURLKHSTAT_REJECT;
    }

    s->hostKey = UploadSession::HostKey::Unknown;
    s->transfer->post(AskHostKey, s->shownKey);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s->answerSeconds);
    std::unique_lock lock(s->mutex);
    while (!s->answer) {
        if (s->transfer->abortRequested() || std::chrono::steady_clock::now() >= deadline) {
            s->gaveUp = true;
            return CURLKHSTAT_REJECT;
        }
        s->answered.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (*s->answer != HostKeyAnswer::Trust)
        return CURLKHSTAT_REJECT;
    s->hostKey = UploadSession::HostKey::Trusted;
    return CURLKHSTAT_FINE;
}

// What the FTPS server showed, whether or not it passes: on a failure the user is told
// the pin, to decide whether to trust it. Set for the worker thread's handshakes.
thread_local QByteArray *t_shownPin = nullptr;

QByteArray publicKeyPin(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n <= 0)
        return {};
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char *>(der), n), QCryptographicHash::Sha256);
    OPENSSL_free(der);
    return "sha256//" + digest.toBase64();
}

int onVerifyPeer(int preverified, X509_STORE_CTX *store)
{
    if (t_shownPin) {
        if (X509 *leaf = X509_STORE_CTX_get0_cert(store))
            *t_shownPin = publicKeyPin(leaf);
    }
    return preverified; // the verdict stays libcurl's and OpenSSL's
}

CURLcode onSslContext(CURL *, void *sslctx, void *clientp)
{
    auto *ctx = static_cast<SSL_CTX *>(sslctx);
    t_shownPin = &static_cast<Session *>(clientp)->shownPin;
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &onVerifyPeer);
    return CURLE_OK;
}

bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

bool isControl(char c)
{
    return uchar(c) < 0x20 || uchar(c) == 0x7f;
}

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address.
RemoteEndpoint parseAuthority(const QByteArray &text, Transport transport, long defaultPort)
{
    RemoteEndpoint e;
    e.transport = transport;
    e.port = defaultPort;
    if (text.isEmpty())
        throw UploadError("no host name given");
    for (const char c : text) {
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == ' ')
            throw UploadError("the host may hold only a name or address and a port, not \"" +
                              text.toStdString() + "\"");
    }
    QByteArray portText;
    bool hasPort = false;
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        if (close < 0)
            throw UploadError("the IPv6 address in the host lacks its closing bracket");
        e.host = text.left(close + 1);
        const QByteArray rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(':'))
                throw UploadError("unexpected text after the IPv6 address in the host");
            portText = rest.mid(1);
            hasPort = true;
        }
    } else if (text.count(':') > 1) {
        e.host = "[" + text + "]"; // a bare IPv6 address: no port
    } else if (const qsizetype colon = text.indexOf(':'); colon >= 0) {
        e.host = text.left(colon);
        portText = text.mid(colon + 1);
        hasPort = true;
    } else {
        e.host = text;
    }
    if (e.host.isEmpty() || e.host == "[]")
        throw UploadError("no host name given");
    // A bracket anywhere but around an IPv6 address would have libcurl read another host
    // or port out of the URL than the ones taken here.
    const QByteArray inner = e.host.startsWith('[') ? e.host.mid(1, e.host.size() - 2) : e.host;
    if (inner.contains('[') || inner.contains(']'))
        throw UploadError("the host holds a bracket outside the pair around an IPv6 address");
    if (hasPort) {
        bool ok = false;
        const uint p = portText.toUInt(&ok);
        if (!ok || p == 0 || p > 65535 || portText.startsWith('+'))
            throw UploadError("the port in the host must be a number from 1 to 65535");
        e.port = long(p);
    }
    return e;
}

QByteArray bareHost(const QByteArray &host)
{
    return host.startsWith('[') ? host.mid(1, host.size() - 2) : host;
}

// Ways the server itself ends the control connection: nobody is left to say QUIT to.
bool connectionLost(CURLcode code)
{
    return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING;
}

// libcurl drops the connection after a reply it cannot read, as after a lost one.
// (CURLE_FTP_WEIRD_SERVER_REPLY is the same code.)
bool connectionGone(CURLcode code)
{
    return connectionLost(code) || code == CURLE_WEIRD_SERVER_REPLY;
}

// The temporary copy's name: beside the remote file, hidden, and the same each time, so
// that a leftover is overwritten by the next upload instead of piling up.
QByteArray temporaryName(const QByteArray &remoteFile)
{
    const qsizetype slash = remoteFile.lastIndexOf('/');
    return remoteFile.left(slash + 1) + "." + remoteFile.mid(slash + 1) + ".tolvane-part";
}

// An SFTP quote argument. Quoted, a name keeps its blanks and libcurl takes it as it is; a
// relative path is taken from the login directory by the server, as the upload's own
// "/~/" path is by libcurl.
QByteArray sftpArgument(const QByteArray &directory, const QByteArray &name)
{
    QByteArray path = directory;
    if (!path.isEmpty() && !path.endsWith('/'))
        path += '/';
    path += name;
    path.replace("\\", "\\\\").replace("\"", "\\\"");
    return "\"" + path + "\"";
}

// The commands that put the temporary copy in the remote file's place. A leading "*" lets
// a deletion fail: the file may not be there yet.
QByteArrayList renameCommands(Transport transport, const UploadRequest &request, bool deleteFirst)
{
    const QByteArray temporary = temporaryName(request.remoteFile);
    QByteArrayList commands;
    if (transport == Transport::Sftp) {
        const QByteArray target = sftpArgument(request.directory, request.remoteFile);
        if (deleteFirst)
            commands << "*rm " + target;
        commands << "rename " + sftpArgument(request.directory, temporary) + " " + target;
    } else {
        if (deleteFirst)
            commands << "*DELE " + request.remoteFile;
        commands << "RNFR " + temporary << "RNTO " + request.remoteFile;
    }
    return commands;
}

QByteArray removeCommand(Transport transport, const UploadRequest &request)
{
    const QByteArray temporary = temporaryName(request.remoteFile);
    return transport == Transport::Sftp ? "*rm " + sftpArgument(request.directory, temporary)
                                        : "*DELE " + temporary;
}

bool isRenameCommand(const QByteArray &command)
{
    return command.startsWith("RNFR ") || command.startsWith("RNTO ");
}

} // namespace

RemoteEndpoint parseRemoteHost(const QByteArray &text)
{
    if (std::any_of(text.begin(), text.end(), isControl))
        throw UploadError("the host holds a control character");
    const qsizetype scheme = text.indexOf("://");
    if (scheme < 0)
        return parseAuthority(text, Transport::Ftp, 21);
    const QByteArray name = text.left(scheme).toLower();
    const QByteArray rest = text.mid(scheme + 3);
    if (name == "ftps")
        return parseAuthority(rest, Transport::Ftps, 21);
    if (name == "sftp")
        return parseAuthority(rest, Transport::Sftp, 22);
    throw UploadError("unknown kind of server \"" + text.left(scheme).toStdString() +
                      "://\": write the host alone for FTP, or start it with ftps:// or sftp://");
}

QByteArray sshFingerprint(const QByteArray &keyBlob)
{
    QByteArray digest = QCryptographicHash::hash(keyBlob, QCryptographicHash::Sha256).toBase64();
    while (digest.endsWith('='))
        digest.chop(1);
    return "SHA256:" + digest;
}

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

FtpUpload::~FtpUpload()
{
    // The transfer first: its worker may still be in a callback that uses the session.
    delete m_transfer;
}

bool FtpUpload::isBusy() const
{
    return m_transfer->isRunning();
}

void FtpUpload::abort()
{
    m_abortAsked = m_transfer->isRunning();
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
        // The goodbye after a failure is no news: keep the reply that told it.
        if (m_quitSent)
            break;
        m_lastLine = data;
        // Only a line starting with a code and a blank ends a reply; a 257 reply is
        // read from its first line.
        if (data.size() >= 3 && std::isdigit(uchar(data[0])) && std::isdigit(uchar(data[1])) &&
            std::isdigit(uchar(data[2])) && (data.size() == 3 || data[3] == ' ')) {
            m_lastReply = data;
            if (data.startsWith('1') && m_lastCommand.startsWith("STOR "))
                m_bodyStarted = true; // an empty file is never read, but it is created
            if (m_silent)
                break;
            if (data.startsWith("257")) {
                if (!m_loggedIn)
                    m_loginDirectory = directoryFromReply(data);
                else if (m_lastCommand == "PWD")
                    emit currentDirectory(directoryFromReply(data));
            }
        }
        break;
    case CommandSent:
        // libcurl says QUIT after a refused command too: the command that failed stays.
        if (data == "QUIT")
            m_quitSent = true;
        else
            m_lastCommand = data;
        break;
    case LoggedIn:
        if (!m_loggedIn && !m_silent) {
            if (m_endpoint.transport == Transport::Sftp)
                m_loginDirectory = data;
            m_loggedIn = true;
            m_connected = true;
            emit connected();
            emit currentDirectory(m_loginDirectory);
        }
        break;
    case AskHostKey:
        answerHostKey(data);
        break;
    case EnteredDirectory:
        if (!m_silent)
            emit currentDirectory(data);
        break;
    case BodyStarted:
        m_bodyStarted = true;
        break;
    default:
        break;
    }
}

void FtpUpload::answerHostKey(const QByteArray &keyBlob)
{
    UploadSession *s = m_session.get();
    HostKeyQuestion question;
    question.host = bareHost(m_endpoint.host);
    question.port = m_endpoint.port;
    question.keyType = sshKeyType(keyBlob);
    question.fingerprint = sshFingerprint(keyBlob);
    HostKeyAnswer answer = HostKeyAnswer::Refuse;
    try {
        if (m_hostKeyPolicy)
            answer = m_hostKeyPolicy(question);
    } catch (const std::exception &e) {
        // Called from the event loop: nothing may leave it, and no answer is a no.
        qCWarning(lcPublish) << "the host key question failed:" << e.what();
    }

    std::lock_guard lock(s->mutex);
    if (s->gaveUp)
        return; // the login ended meanwhile: the key was not taken, so not remembered
    if (answer == HostKeyAnswer::Trust) {
        // Appended by hand: rewriting the file from libssh2's reading of it would drop
        // the lines it does not understand (certificate authorities, newer key types).
        const QString path = s->knownHostsFile;
        const QString folder = QFileInfo(path).absolutePath();
        if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile file(path);
        const bool existed = file.exists();
        if (file.open(QIODevice::ReadWrite | QIODevice::Append)) {
            if (!existed)
                file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            QByteArray line;
            if (file.size() > 0 && file.seek(file.size() - 1) && file.read(1) != "\n")
                line += '\n';
            line += (question.port == 22
                         ? question.host
                         : "[" + question.host + "]:" + QByteArray::number(question.port)) +
                    " " + question.keyType + " " + keyBlob.toBase64() + "\n";
            file.write(line);
        }
        if (!file.isOpen() || file.error() != QFileDevice::NoError)
            qCWarning(lcPublish) << "cannot add the host key to" << path << file.errorString();
    }
    s->answer = answer;
    s->answered.notify_all();
}

UploadOutcome FtpUpload::upload(const UploadRequest &request)
{
    if (m_transfer->isRunning())
        throw UploadError("another upload is still running");
    m_connected = false;
    m_loggedIn = false;
    m_abortAsked = false;
    m_loginDirectory.clear();
    m_hostKeyBlob.clear();

    // Each of these goes into an FTP command line: a line break would smuggle in another
    // command.
    for (const QByteArray *field : {&request.user, &request.password, &request.directory,
                                    &request.remoteFile, &request.tlsPin}) {
        if (hasLineBreak(*field))
            throw UploadError("the FTP details hold a line break");
    }
    m_endpoint = parseRemoteHost(request.host);
    const Transport transport = m_endpoint.transport;
    if (transport == Transport::Sftp && request.remoteFile.isEmpty())
        throw UploadError("SFTP needs a remote file name");
    if (!request.tlsPin.isEmpty() && !request.tlsPin.startsWith("sha256//"))
        throw UploadError("the TLS pin must start with sha256//");

    m_password = request.password;
    m_host = bareHost(m_endpoint.host);
    const struct PasswordWipe
    {
        QByteArray &password;
        ~PasswordWipe() { password.fill('\0'), password.clear(); }
    } wipe{m_password};

    // The file is small; reading it first means a missing file is known before the
    // server creates an empty remote file for it.
    QByteArray data;
    QString readFailure;
    QFile local(request.localFile);
    if (local.open(QIODevice::ReadOnly)) {
        data = local.readAll();
        if (local.error() != QFileDevice::NoError)
            readFailure = local.errorString();
    } else {
        readFailure = local.errorString();
    }

    // Line breaks are refused above, so the key is unambiguous.
    Rename &rename = m_renames[m_host.toLower() + '\n' + QByteArray::number(m_endpoint.port) +
                               '\n' + request.user];
    // Without a name there is nothing to rename, and the upload fails as it always did.
    const bool atomic = request.atomic && readFailure.isEmpty() && !request.remoteFile.isEmpty() &&
                        rename != Rename::Refused;

    SessionPlan plan;
    if (readFailure.isEmpty())
        plan.file = atomic ? temporaryName(request.remoteFile) : request.remoteFile;
    if (atomic)
        plan.postquote = renameCommands(transport, request, rename == Rename::DeleteFirst);
    m_session = std::make_unique<UploadSession>();
    const Attempt first = runSession(request, plan, data, m_session.get());
    if (m_session->hostKey == UploadSession::HostKey::Known ||
        m_session->hostKey == UploadSession::HostKey::Trusted)
        m_hostKeyBlob = m_session->shownKey;

    if (first.code != CURLE_OK) {
        // A server may quote the password back in its reply.
        qCDebug(lcPublish) << "upload failed:" << curl_easy_strerror(CURLcode(first.code))
                           << first.command << masked(first.reply) << masked(first.errorText);
        // Over SFTP the upload sends no commands of its own: only the rename can fail so.
        const bool renameFailed = atomic && first.code == CURLE_QUOTE_ERROR &&
                                  (transport == Transport::Sftp || isRenameCommand(first.command));
        if (renameFailed)
            return finishRename(request, data, first, rename);
        if (atomic && first.bodyStarted)
            removeTemporary(request, first, rename);
        fail(first);
    }
    // An empty file is never read from, and a listing reads nothing: the directory is
    // there all the same.
    if (transport == Transport::Sftp && !request.directory.isEmpty() &&
        !m_session->directoryEntered)
        emit currentDirectory(m_session->targetDirectory);
    if (!readFailure.isEmpty()) {
        throw UploadError("cannot read the file to upload (" +
                          QFile::encodeName(request.localFile).toStdString() +
                          "): " + readFailure.toLocal8Bit().toStdString());
    }
    return {};
}

// The whole file is on the server under the temporary name, and the rename failed.
UploadOutcome FtpUpload::finishRename(const UploadRequest &request, const QByteArray &data,
                                      const Attempt &first, Rename &rename)
{
    const Transport transport = m_endpoint.transport;
    Attempt cancelled;
    cancelled.code = CURLE_ABORTED_BY_CALLBACK;
    const bool fromRefused = first.command.startsWith("RNFR ");
    // "Try later" is no refusal to remember: the next upload asks again.
    if (fromRefused && !first.reply.startsWith('5')) {
        removeTemporary(request, first, rename);
        fail(first);
    }
    if (!fromRefused && rename == Rename::OverTheFile) {
        // Most likely the server keeps an existing file from being renamed over: delete it
        // just before the rename. The quote lists cannot branch, so this takes a session
        // of its own, once; later uploads delete first in the same session.
        if (!mayRunAnotherSession())
            fail(cancelled);
        SessionPlan plan;
        plan.silent = true;
        plan.quote = renameCommands(transport, request, true);
        UploadSession session;
        const Attempt second = runSession(request, plan, {}, &session);
        if (second.code == CURLE_OK) {
            rename = Rename::DeleteFirst;
            return {};
        }
        const bool refusedAgain = second.code == CURLE_QUOTE_ERROR &&
                                  (transport == Transport::Sftp || isRenameCommand(second.command));
        if (!refusedAgain)
            fail(second);
    }
    // Renaming is refused even onto a free name: store the file under its name, as an
    // upload without the temporary copy does.
    if (!mayRunAnotherSession())
        fail(cancelled);
    const Attempt direct = storeDirectly(request, data);
    if (direct.code != CURLE_OK)
        fail(direct);
    rename = Rename::Refused;
    UploadOutcome outcome;
    outcome.renameRefused = true;
    return outcome;
}

FtpUpload::Attempt FtpUpload::storeDirectly(const UploadRequest &request, const QByteArray &data)
{
    SessionPlan plan;
    plan.silent = true;
    plan.file = request.remoteFile;
    // First, so that no temporary copy stays even when the upload fails.
    plan.quote << removeCommand(m_endpoint.transport, request);
    UploadSession session;
    return runSession(request, plan, data, &session);
}

// Best effort, after a failure once the temporary copy was on its way: nothing but the
// old whole file should stay on the server.
void FtpUpload::removeTemporary(const UploadRequest &request, const Attempt &failure, Rename rename)
{
    const auto code = CURLcode(failure.code);
    // A cancelled upload ends now; a server that stopped answering would only keep the
    // user waiting once more.
    if (code == CURLE_OPERATION_TIMEDOUT || !mayRunAnotherSession())
        return;
    const Transport transport = m_endpoint.transport;
    SessionPlan plan;
    plan.silent = true;
    // The remote file was deleted for the rename, and the connection broke before it: the
    // temporary copy is whole (its transfer was confirmed), so put it in place instead.
    const bool renaming = failure.command.startsWith("DELE " + request.remoteFile) ||
                          isRenameCommand(failure.command);
    if (transport != Transport::Sftp && rename == Rename::DeleteFirst && renaming &&
        connectionGone(code))
        plan.quote = renameCommands(transport, request, false);
    else
        plan.quote << removeCommand(transport, request);
    UploadSession session;
    const Attempt cleanup = runSession(request, plan, {}, &session);
    qCDebug(lcPublish) << "after the failure, the temporary copy:"
                       << curl_easy_strerror(CURLcode(cleanup.code));
}

QByteArray FtpUpload::masked(QByteArray text) const
{
    if (!m_password.isEmpty())
        text.replace(m_password, "******");
    return text;
}

bool FtpUpload::mayRunAnotherSession() const
{
    return !m_abortAsked;
}

FtpUpload::Attempt FtpUpload::runSession(const UploadRequest &request, const SessionPlan &plan,
                                         const QByteArray &data, UploadSession *session)
{
    m_lastCommand.clear();
    m_lastReply.clear();
    m_lastLine.clear();
    m_quitSent = false;
    m_bodyStarted = false;
    const Transport transport = m_endpoint.transport;

    m_transfer->reset();
    CURL *curl = m_transfer->handle();
    session->transfer = m_transfer;
    session->curl = curl;
    session->transport = transport;
    session->directory = request.directory;
    session->answerSeconds = m_limits.hostKeyAnswerSeconds;
    session->knownHostsFile = request.knownHostsFile.isEmpty()
                                  ? QDir::home().filePath(QStringLiteral(".ssh/known_hosts"))
                                  : request.knownHostsFile;
    Upload upload;
    upload.data = data;
    upload.session = session;

    const QByteArray origin = m_endpoint.host + ":" + QByteArray::number(m_endpoint.port);
    QByteArray url;
    if (transport == Transport::Sftp) {
        // SFTP has no directory change: the directory goes into the path, "/~/" being
        // the login directory. Without a file to send the URL names the directory, and
        // the session only lists it.
        const QByteArray dir = request.directory.toPercentEncoding("/");
        QByteArray path = request.directory.startsWith('/') ? dir
                          : dir.isEmpty()                   ? QByteArray("/~")
                                                            : "/~/" + dir;
        if (!path.endsWith('/'))
            path += '/';
        url = "sftp://" + origin + path + plan.file.toPercentEncoding();
    } else {
        // Without a file to send, the URL names no file: the session logs in, changes
        // directory and quits without touching the remote file.
        url = "ftp://" + origin + "/" + plan.file.toPercentEncoding();
    }
    // A session of our own only finishes what the first one began: no reason to wait for a
    // server longer than for a silent one.
    const long connectTimeout =
        plan.silent ? std::min(m_limits.connectTimeoutSeconds, m_limits.stallSeconds)
                    : m_limits.connectTimeoutSeconds;
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, transport == Transport::Sftp ? "sftp" : "ftp");
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.constData());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.constData());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L); // QUIT and close after each session
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeout);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, m_limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onReply);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, m_transfer);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, m_transfer);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L); // feeds the debug callback, nothing printed
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &onLoggedIn);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, session);

    const QByteArray knownHosts = QFile::encodeName(session->knownHostsFile);
    const QByteArray keyFile = QFile::encodeName(request.keyFile);
    const QByteArray hostKeyPin = sshFingerprint(m_hostKeyBlob).mid(int(std::strlen("SHA256:")));
    QByteArrayList quoteLines;
    curl_slist *quote = nullptr;
    curl_slist *prequote = nullptr;
    curl_slist *postquote = nullptr;
    if (transport == Transport::Sftp) {
        long methods = CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD;
        if (!request.keyFile.isEmpty()) {
            methods |= CURLSSH_AUTH_PUBLICKEY;
            curl_easy_setopt(curl, CURLOPT_SSH_PRIVATE_KEYFILE, keyFile.constData());
            // A key with a passphrase is opened with the password.
            curl_easy_setopt(curl, CURLOPT_KEYPASSWD, request.password.constData());
        }
        curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES, methods);
        if (plan.silent && !m_hostKeyBlob.isEmpty()) {
            // The key this upload's first session accepted, and no other: nothing to ask.
            curl_easy_setopt(curl, CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, hostKeyPin.constData());
        } else {
            curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, knownHosts.constData());
            curl_easy_setopt(curl, CURLOPT_SSH_KEYFUNCTION, &onHostKey);
            curl_easy_setopt(curl, CURLOPT_SSH_KEYDATA, session);
        }
    } else {
        if (transport == Transport::Ftps) {
            // TLS on both channels or nothing. libcurl 7.88 sends the data in the clear
            // over an active data connection with PROT P, so FTPS is always passive.
            curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
            curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
            curl_easy_setopt(curl, CURLOPT_FTP_SSL_CCC, long(CURLFTPSSL_CCC_NONE));
            curl_easy_setopt(curl, CURLOPT_FTPPORT, nullptr);
            if (request.tlsPin.isEmpty()) {
                curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
                curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
            } else {
                // A self-signed certificate has no authority to check it: the key itself
                // is what the user chose to trust, and nothing but that key passes.
                curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
                curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
                curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, request.tlsPin.constData());
            }
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, session);
        } else if (request.passive) {
            curl_easy_setopt(curl, CURLOPT_FTPPORT, nullptr);
        } else {
            curl_easy_setopt(curl, CURLOPT_FTPPORT, "-"); // active mode
            curl_easy_setopt(curl, CURLOPT_FTP_USE_EPRT, 0L);
            curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, m_limits.stallSeconds * 1000);
        }
        curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));

        // The directory change runs as a command of its own, so its reply and the new
        // directory (PWD) are known even when no transfer follows.
        if (!request.directory.isEmpty()) {
            quoteLines << "CWD " + request.directory;
            if (!plan.silent)
                quoteLines << "PWD";
        }
        // libcurl says TYPE I just before the transfer; TYPE A after it wins, and the
        // bytes still go out as they are.
        if (!plan.file.isEmpty())
            prequote = curl_slist_append(nullptr, "TYPE A");
    }
    quoteLines << plan.quote;
    for (const QByteArray &line : std::as_const(quoteLines))
        quote = curl_slist_append(quote, line.constData());
    for (const QByteArray &line : plan.postquote)
        postquote = curl_slist_append(postquote, line.constData());
    curl_easy_setopt(curl, CURLOPT_QUOTE, quote);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, postquote);
    if (!plan.file.isEmpty()) {
        if (prequote)
            curl_easy_setopt(curl, CURLOPT_PREQUOTE, prequote);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &readUpload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(upload.data.size()));
    } else if (transport == Transport::Sftp) {
        // Listing the directory stands in for the directory change: it fails when the
        // directory is missing.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    } else {
        // Log in and change directory as usual, but transfer nothing.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }

    m_silent = plan.silent;
    const CURLcode result = m_transfer->perform();
    m_silent = false;
    curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
    curl_easy_setopt(curl, CURLOPT_KEYPASSWD, "");
    curl_slist_free_all(quote);
    curl_slist_free_all(prequote);
    curl_slist_free_all(postquote);

    Attempt attempt;
    attempt.code = int(result);
    attempt.command = m_lastCommand;
    attempt.reply = m_lastReply;
    attempt.line = m_lastLine;
    if (result != CURLE_OK)
        attempt.errorText = m_transfer->errorText();
    attempt.bodyStarted = m_bodyStarted;
    return attempt;
}

void FtpUpload::fail(const Attempt &attempt)
{
    const auto result = CURLcode(attempt.code);
    const UploadSession *session = m_session.get();
    const Transport transport = m_endpoint.transport;
    QByteArray lastReply = attempt.reply;
    // SFTP has no replies to quote; libcurl's own words say what the server answered.
    if (transport == Transport::Sftp)
        lastReply = attempt.errorText;
    lastReply = masked(lastReply);
    QByteArray lastLine = masked(transport == Transport::Sftp ? attempt.errorText : attempt.line);
    if (lastLine.size() > 200)
        lastLine = lastLine.left(200) + "...";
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
        if (attempt.command.startsWith("CWD"))
            reason = "directory change refused" + reply;
        else
            reason = "command refused: " + attempt.command.toStdString() + reply;
        break;
    case CURLE_UPLOAD_FAILED:
        reason = "upload refused" + reply;
        break;
    case CURLE_REMOTE_ACCESS_DENIED:
        reason = "access refused" + reply;
        break;
    case CURLE_REMOTE_FILE_NOT_FOUND:
        // Over SFTP the directory is part of the file's path: opening the file in a
        // missing directory is the failed directory change.
        if (transport == Transport::Sftp && !session->directory.isEmpty())
            reason = "directory change refused (no such directory: " +
                     session->targetDirectory.toStdString() + ")";
        else
            reason = "upload refused" + reply;
        break;
    case CURLE_REMOTE_DISK_FULL:
        reason = "upload refused: the server's disk is full";
        break;
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_CANT_GET_HOST:
        reason = "the server did not open the data connection" + reply;
        break;
    case CURLE_USE_SSL_FAILED:
        reason = "the server does not offer TLS, and the upload never goes out without it" + reply;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        if (transport == Transport::Sftp) {
            const std::string fingerprint = sshFingerprint(session->shownKey).toStdString() + " (" +
                                            sshKeyType(session->shownKey).toStdString() + ")";
            if (session->hostKey == UploadSession::HostKey::Mismatch)
                reason = "the host key of " + host +
                         " is not the one in known_hosts: someone may be in between; the "
                         "server showed " +
                         fingerprint;
            else if (session->hostKey == UploadSession::HostKey::Unknown)
                reason = "unknown host key of " + host +
                         (session->gaveUp ? ", no answer in time: " : ", not trusted: ") +
                         fingerprint;
            else
                reason = "the host key of " + host + " was not accepted" + reply;
        } else {
            reason = "the server's certificate is not trusted" + reply;
            if (!session->shownPin.isEmpty())
                reason += "; the key it showed has the pin " + session->shownPin.toStdString();
        }
        break;
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        reason = "the server's key does not match the TLS pin";
        if (!session->shownPin.isEmpty())
            reason += "; the key it showed has the pin " + session->shownPin.toStdString();
        break;
    case CURLE_SSL_CONNECT_ERROR:
        reason = "the TLS handshake failed (" + attempt.errorText.toStdString() + ")";
        break;
    case CURLE_OPERATION_TIMEDOUT:
        reason = m_loggedIn || !attempt.reply.isEmpty() ? "the server stopped answering" + reply
                                                        : "the connection attempt timed out";
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        reason = "the upload was cancelled";
        break;
    case CURLE_WEIRD_SERVER_REPLY:
        // Not a hang-up: the server said something, only not what an FTP client can read.
        reason = "the server sent a reply that could not be read";
        if (!lastLine.isEmpty())
            reason += ": \"" + lastLine.toStdString() + "\"";
        break;
    default:
        reason = connectionLost(result) ? "the server closed the connection" + reply
                                        : std::string(curl_easy_strerror(result)) + reply;
        break;
    }

    // Before the login, or once the server has hung up, the connection is gone now;
    // after a refusal it counts as open until quit().
    // libcurl closes the connection after a reply it cannot read as well.
    if (!m_loggedIn || connectionGone(result) || result == CURLE_ABORTED_BY_CALLBACK) {
        const bool wasConnected = m_connected || !m_loggedIn;
        m_connected = false;
        if (wasConnected)
            emit disconnected();
    }
    throw UploadError(reason);
}

} // namespace tolvane::publish
