#include "publish/ftpupload.h"

#include "net/transfer.h"
#include "publish/curllist.h"
#include "publish/uploadreasons.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <algorithm>
#include <cctype>
#include <cstring>

Q_LOGGING_CATEGORY(lcPublish, "tolvane.publish", QtWarningMsg)

namespace tolvane::publish {

using detail::bareHost;
using detail::CurlList;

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
    detail::SshHostCheck hostKey;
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

bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

// libcurl drops the connection after a reply it cannot read, as after a lost one.
// (CURLE_FTP_WEIRD_SERVER_REPLY is the same code.)
bool connectionGone(CURLcode code)
{
    return detail::connectionLost(code) || code == CURLE_WEIRD_SERVER_REPLY;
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

// Refuses what cannot be sent before anything is: each of the details goes into an FTP
// command line, where a line break would smuggle in another command.
RemoteEndpoint checkedEndpoint(const UploadRequest &request)
{
    for (const QByteArray *field : {&request.user, &request.password, &request.directory,
                                    &request.remoteFile, &request.tlsPin}) {
        if (hasLineBreak(*field))
            throw UploadError("the FTP details hold a line break");
    }
    const RemoteEndpoint endpoint = parseRemoteHost(request.host);
    if (endpoint.transport == Transport::Sftp && request.remoteFile.isEmpty())
        throw UploadError("SFTP needs a remote file name");
    if (!request.tlsPin.isEmpty() && !request.tlsPin.startsWith("sha256//"))
        throw UploadError("the TLS pin must start with sha256//");
    return endpoint;
}

// Clears the password of the running upload however upload() ends.
struct PasswordWipe
{
    QByteArray &password;
    ~PasswordWipe() { password.fill('\0'), password.clear(); }
};

struct LocalFile
{
    QByteArray data;
    QString failure; // why it could not be read; empty when it was
    bool readable() const { return failure.isEmpty(); }
};

// The file is small; reading it first means a missing file is known before the server
// creates an empty remote file for it.
LocalFile readLocalFile(const QString &path)
{
    LocalFile file;
    QFile local(path);
    if (local.open(QIODevice::ReadOnly)) {
        file.data = local.readAll();
        if (local.error() != QFileDevice::NoError)
            file.failure = local.errorString();
    } else {
        file.failure = local.errorString();
    }
    return file;
}

UploadError unreadable(const QString &path, const QString &failure)
{
    return UploadError("cannot read the file to upload (" + QFile::encodeName(path).toStdString() +
                       "): " + failure.toLocal8Bit().toStdString());
}

QByteArray sessionUrl(const RemoteEndpoint &endpoint, const QByteArray &directory,
                      const QByteArray &file)
{
    const QByteArray origin = endpoint.host + ":" + QByteArray::number(endpoint.port);
    if (endpoint.transport == Transport::Sftp) {
        // SFTP has no directory change: the directory goes into the path, "/~/" being
        // the login directory. Without a file to send the URL names the directory, and
        // the session only lists it.
        const QByteArray dir = directory.toPercentEncoding("/");
        QByteArray path = directory.startsWith('/') ? dir
                          : dir.isEmpty()           ? QByteArray("/~")
                                                    : "/~/" + dir;
        if (!path.endsWith('/'))
            path += '/';
        return "sftp://" + origin + path + file.toPercentEncoding();
    }
    // Without a file to send, the URL names no file: the session logs in, changes
    // directory and quits without touching the remote file.
    return "ftp://" + origin + "/" + file.toPercentEncoding();
}

// The commands after the login.
QByteArrayList quoteCommands(Transport transport, const QByteArray &directory, bool silent,
                             const QByteArrayList &planned)
{
    QByteArrayList lines;
    // The directory change runs as a command of its own, so its reply and the new
    // directory (PWD) are known even when no transfer follows.
    if (transport != Transport::Sftp && !directory.isEmpty()) {
        lines << "CWD " + directory;
        if (!silent)
            lines << "PWD";
    }
    return lines + planned;
}

void setBodyOptions(CURL *curl, Transport transport, bool sendsFile, Upload &upload)
{
    if (sendsFile) {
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
    const HostKeyQuestion question =
        detail::hostKeyQuestion(bareHost(m_endpoint.host), m_endpoint.port, keyBlob);
    HostKeyAnswer answer = HostKeyAnswer::Refuse;
    try {
        if (m_hostKeyPolicy)
            answer = m_hostKeyPolicy(question);
    } catch (const std::exception &e) {
        // Called from the event loop: nothing may leave it, and no answer is a no.
        qCWarning(lcPublish) << "the host key question failed:" << e.what();
    }
    m_session->hostKey.give(answer, question, keyBlob);
}

UploadOutcome FtpUpload::upload(const UploadRequest &request)
{
    if (m_transfer->isRunning())
        throw UploadError("another upload is still running");
    forgetTheLastUpload();
    m_endpoint = checkedEndpoint(request);
    m_password = request.password;
    m_host = bareHost(m_endpoint.host);
    const PasswordWipe wipe{m_password};

    const LocalFile local = readLocalFile(request.localFile);
    Rename &rename = renameFor(request);
    // Without a name there is nothing to rename, and the upload fails as it always did.
    const bool atomic = request.atomic && local.readable() && !request.remoteFile.isEmpty() &&
                        rename != Rename::Refused;
    const SessionPlan plan = firstPlan(request, local.readable(), atomic, rename);
    const Attempt first = runFirstSession(request, plan, local.data);
    if (first.code != CURLE_OK)
        return afterFailedFirstSession(request, local.data, first, atomic, rename);
    reportSftpDirectoryIfUnseen(request);
    if (!local.readable())
        throw unreadable(request.localFile, local.failure);
    return {};
}

void FtpUpload::forgetTheLastUpload()
{
    m_connected = false;
    m_loggedIn = false;
    m_abortAsked = false;
    m_loginDirectory.clear();
    m_hostKeyBlob.clear();
}

FtpUpload::Rename &FtpUpload::renameFor(const UploadRequest &request)
{
    // Line breaks are refused, so the key is unambiguous.
    return m_renames[m_host.toLower() + '\n' + QByteArray::number(m_endpoint.port) + '\n' +
                     request.user];
}

FtpUpload::SessionPlan FtpUpload::firstPlan(const UploadRequest &request, bool readable,
                                            bool atomic, Rename rename) const
{
    SessionPlan plan;
    if (readable)
        plan.file = atomic ? temporaryName(request.remoteFile) : request.remoteFile;
    if (atomic)
        plan.postquote =
            renameCommands(m_endpoint.transport, request, rename == Rename::DeleteFirst);
    return plan;
}

FtpUpload::Attempt FtpUpload::runFirstSession(const UploadRequest &request, const SessionPlan &plan,
                                              const QByteArray &data)
{
    m_session = std::make_unique<UploadSession>();
    const Attempt first = runSession(request, plan, data, m_session.get());
    // The sessions of our own that may follow take this key and no other.
    const HostKeyVerdict verdict = m_session->hostKey.verdict;
    if (verdict == HostKeyVerdict::Known || verdict == HostKeyVerdict::Trusted)
        m_hostKeyBlob = m_session->hostKey.shownKey;
    return first;
}

UploadOutcome FtpUpload::afterFailedFirstSession(const UploadRequest &request,
                                                 const QByteArray &data, const Attempt &first,
                                                 bool atomic, Rename &rename)
{
    // A server may quote the password back in its reply.
    qCDebug(lcPublish) << "upload failed:" << curl_easy_strerror(CURLcode(first.code))
                       << first.command << masked(first.reply) << masked(first.errorText);
    // Over SFTP the upload sends no commands of its own: only the rename can fail so.
    const bool renameFailed =
        atomic && first.code == CURLE_QUOTE_ERROR &&
        (m_endpoint.transport == Transport::Sftp || isRenameCommand(first.command));
    if (renameFailed)
        return finishRename(request, data, first, rename);
    if (atomic && first.bodyStarted)
        removeTemporary(request, first, rename);
    fail(first);
}

void FtpUpload::reportSftpDirectoryIfUnseen(const UploadRequest &request)
{
    // An empty file is never read from, and a listing reads nothing: the directory is
    // there all the same.
    if (m_endpoint.transport == Transport::Sftp && !request.directory.isEmpty() &&
        !m_session->directoryEntered)
        emit currentDirectory(m_session->targetDirectory);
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
    beginSession(request, session);
    const Transport transport = m_endpoint.transport;
    CURL *curl = session->curl;
    Upload upload;
    upload.data = data;
    upload.session = session;

    setConnectionOptions(request, plan, session);
    if (transport == Transport::Sftp)
        setSftpLogin(request, plan, session);
    else
        setFtpChannels(request, session);

    const CurlList quote(quoteCommands(transport, request.directory, plan.silent, plan.quote));
    const CurlList postquote(plan.postquote);
    CurlList prequote;
    // libcurl says TYPE I just before the transfer; TYPE A after it wins, and the bytes
    // still go out as they are.
    if (transport != Transport::Sftp && !plan.file.isEmpty())
        prequote.append("TYPE A");
    curl_easy_setopt(curl, CURLOPT_QUOTE, quote.get());
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, postquote.get());
    if (!prequote.isEmpty())
        curl_easy_setopt(curl, CURLOPT_PREQUOTE, prequote.get());
    setBodyOptions(curl, transport, !plan.file.isEmpty(), upload);

    m_silent = plan.silent;
    const CURLcode result = m_transfer->perform();
    m_silent = false;
    // Nothing of this session stays on the handle: the lists and the upload go with this
    // scope, and the password with the upload.
    curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
    curl_easy_setopt(curl, CURLOPT_KEYPASSWD, "");
    return attemptAfter(int(result));
}

void FtpUpload::beginSession(const UploadRequest &request, UploadSession *session)
{
    m_lastCommand.clear();
    m_lastReply.clear();
    m_lastLine.clear();
    m_quitSent = false;
    m_bodyStarted = false;

    m_transfer->reset();
    session->transfer = m_transfer;
    session->curl = m_transfer->handle();
    session->transport = m_endpoint.transport;
    session->directory = request.directory;
    session->hostKey.answerSeconds = m_limits.hostKeyAnswerSeconds;
    session->hostKey.askEvent = AskHostKey;
    session->hostKey.knownHostsFile =
        request.knownHostsFile.isEmpty() ? QDir::home().filePath(QStringLiteral(".ssh/known_hosts"))
                                         : request.knownHostsFile;
}

void FtpUpload::setConnectionOptions(const UploadRequest &request, const SessionPlan &plan,
                                     UploadSession *session)
{
    CURL *curl = session->curl;
    const QByteArray url = sessionUrl(m_endpoint, request.directory, plan.file);
    // A session of our own only finishes what the first one began: no reason to wait for a
    // server longer than for a silent one.
    const long connectTimeout =
        plan.silent ? std::min(m_limits.connectTimeoutSeconds, m_limits.stallSeconds)
                    : m_limits.connectTimeoutSeconds;
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR,
                     m_endpoint.transport == Transport::Sftp ? "sftp" : "ftp");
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
}

void FtpUpload::setSftpLogin(const UploadRequest &request, const SessionPlan &plan,
                             UploadSession *session)
{
    CURL *curl = session->curl;
    long methods = CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD;
    if (!request.keyFile.isEmpty()) {
        methods |= CURLSSH_AUTH_PUBLICKEY;
        const QByteArray keyFile = QFile::encodeName(request.keyFile);
        curl_easy_setopt(curl, CURLOPT_SSH_PRIVATE_KEYFILE, keyFile.constData());
        // A key with a passphrase is opened with the password.
        curl_easy_setopt(curl, CURLOPT_KEYPASSWD, request.password.constData());
    }
    curl_easy_setopt(curl, CURLOPT_SSH_AUTH_TYPES, methods);
    // The key this upload's first session accepted, and no other: nothing to ask.
    if (plan.silent && !m_hostKeyBlob.isEmpty())
        detail::acceptOnlySshHostKey(*m_transfer, m_hostKeyBlob);
    else
        detail::checkSshHostKey(*m_transfer, session->hostKey);
}

void FtpUpload::setFtpChannels(const UploadRequest &request, UploadSession *session)
{
    CURL *curl = session->curl;
    if (m_endpoint.transport == Transport::Ftps) {
        // TLS on both channels or nothing. libcurl 7.88 sends the data in the clear over an
        // active data connection with PROT P, so FTPS is always passive.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
        curl_easy_setopt(curl, CURLOPT_FTP_SSL_CCC, long(CURLFTPSSL_CCC_NONE));
        curl_easy_setopt(curl, CURLOPT_FTPPORT, nullptr);
        detail::trustTlsPeer(*m_transfer, request.tlsPin, &session->shownPin);
    } else if (request.passive) {
        curl_easy_setopt(curl, CURLOPT_FTPPORT, nullptr);
    } else {
        curl_easy_setopt(curl, CURLOPT_FTPPORT, "-"); // active mode
        // PORT over IPv4. Over IPv6, where PORT cannot name the address, libcurl announces
        // with EPRT whatever this says: the one place EPRT is sent.
        curl_easy_setopt(curl, CURLOPT_FTP_USE_EPRT, 0L);
        curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, m_limits.stallSeconds * 1000);
    }
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
}

FtpUpload::Attempt FtpUpload::attemptAfter(int result) const
{
    Attempt attempt;
    attempt.code = result;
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
    FailedSession failed;
    failed.code = result;
    failed.transport = m_endpoint.transport;
    failed.host = m_host;
    failed.password = m_password;
    failed.loggedIn = m_loggedIn;
    failed.command = attempt.command;
    failed.reply = attempt.reply;
    failed.line = attempt.line;
    failed.errorText = attempt.errorText;
    failed.directory = session->directory;
    failed.resolvedDirectory = session->targetDirectory;
    failed.hostKey = session->hostKey.verdict;
    failed.hostKeyGaveUp = session->hostKey.gaveUp;
    failed.shownKey = session->hostKey.shownKey;
    failed.shownPin = session->shownPin;
    const QByteArray reason = failureReason(failed);

    // Before the login, or once the server has hung up, the connection is gone now;
    // after a refusal it counts as open until quit().
    // libcurl closes the connection after a reply it cannot read as well.
    if (!m_loggedIn || connectionGone(result) || result == CURLE_ABORTED_BY_CALLBACK) {
        const bool wasConnected = m_connected || !m_loggedIn;
        m_connected = false;
        if (wasConnected)
            emit disconnected();
    }
    throw UploadError(reason.toStdString());
}

} // namespace tolvane::publish
