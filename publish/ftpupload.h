#pragma once

#include "publish/hosttrust.h"
#include "publish/remotehost.h"
#include "publish/uploaderror.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QString>
#include <map>
#include <memory>

namespace tolvane::net {
class Transfer;
}

namespace tolvane::publish {

struct UploadSession;

struct UploadRequest
{
    // A host name or address, optionally followed by ":port"; or an "ftps://" or
    // "sftp://" address of the same form.
    QByteArray host;
    QByteArray user;
    QByteArray password;
    QByteArray directory; // empty: stay in the login directory
    QByteArray remoteFile;
    QString localFile;
    bool passive = false;   // plain FTP only: FTPS is always passive, SFTP has no data channel
    QByteArray tlsPin;      // FTPS: "sha256//<base64>" of a key trusted without a CA
    QString keyFile;        // SFTP: a private key to log in with, tried before the password
    QString knownHostsFile; // SFTP: empty means ~/.ssh/known_hosts
    // Send the file under a temporary name in the same directory, then rename it over the
    // remote name, so that a dropped connection never leaves a part of a file online.
    bool atomic = true;
};

// What an upload that succeeded found out on the way.
struct UploadOutcome
{
    // This upload found that the server refuses to rename files, and stored the file
    // directly under its name; later uploads to the same account do so without asking.
    bool renameRefused = false;
};

struct UploadLimits
{
    long connectTimeoutSeconds = 120;
    long stallSeconds = 60; // a server silent this long, in a reply or a transfer, fails
    // How long an SFTP login waits for the user's answer: within the connect time-out and
    // the two minutes OpenSSH's server gives a login by default.
    int hostKeyAnswerSeconds = 100;
};

// One upload: log in, change to the directory, replace the remote file with the local
// one, quit. Over FTP the server is told TYPE A while the file's bytes go out unchanged,
// the data connection is active (PORT) unless passive is asked for; FTPS requires TLS
// on both channels and is passive; SFTP checks the host key against known_hosts. The
// connection never outlives the upload.
//
// With UploadRequest::atomic the file goes out as ".<name>.tolvane-part" beside the
// remote file and is renamed over it once whole (FTP: RNFR and RNTO; SFTP: rename). A
// server that will not rename onto an existing file has it deleted just before the rename,
// from then on; one that refuses renaming gets the file stored directly. Either is found
// out once, in a short session of its own, and remembered per host, port and user. After a
// failure the temporary copy is removed where the server still lets us, so that only the
// old whole file stays. The extra sessions are not reported.
//
// SFTP has no current directory: its login directory is what the server makes of ".",
// and the directory it changes to is the given one taken from there, "." and ".." and
// doubled slashes resolved (symbolic links stay as written), reported once the server
// has opened the file in it.
//
// The session reports its steps as signals, in the order a person reading the log
// expects: connected and the login directory, the new directory after a change, and
// the disconnect. When the server ends the connection (or the login fails) the
// disconnect comes before upload() throws; otherwise the connection counts as open
// until quit().
class FtpUpload : public QObject
{
    Q_OBJECT

public:
    explicit FtpUpload(QObject *parent = nullptr);
    ~FtpUpload() override;

    void setLimits(const UploadLimits &limits) { m_limits = limits; }
    // Without a policy an unknown host key is refused, and the failure names its
    // fingerprint: what an unattended run needs.
    void setHostKeyPolicy(HostKeyPolicy policy) { m_hostKeyPolicy = std::move(policy); }
    const HostKeyPolicy &hostKeyPolicy() const { return m_hostKeyPolicy; }

    // Waits in a nested event loop. Throws UploadError.
    UploadOutcome upload(const UploadRequest &request);
    // Ends the session: reports the disconnect if the connection still counts as open.
    void quit();

    bool isConnected() const { return m_connected; }
    bool isBusy() const;
    void abort();

signals:
    void connected();
    void currentDirectory(const QByteArray &directory);
    void disconnected();

private:
    // What the server answered in one session, kept for the message of a failure.
    struct Attempt
    {
        int code = 0; // a CURLcode
        QByteArray command;
        QByteArray reply; // the last complete reply
        QByteArray line;  // the last line received, a reply or not
        QByteArray errorText;
        bool bodyStarted = false; // the server took the file's first bytes, or was about to
    };
    // One login, with commands around an optional transfer.
    struct SessionPlan
    {
        QByteArray file;          // the remote name to store under; empty: no transfer
        QByteArrayList quote;     // after the login (FTP: after the directory change)
        QByteArrayList postquote; // after the transfer
        bool silent = false;      // a session of our own: the caller hears nothing of it
    };
    // How a server takes the rename of the temporary copy over the remote file.
    enum class Rename { OverTheFile, DeleteFirst, Refused };

    // The steps of upload().
    void forgetTheLastUpload();
    Rename &renameFor(const UploadRequest &request);
    SessionPlan firstPlan(const UploadRequest &request, bool readable, bool atomic,
                          Rename rename) const;
    Attempt runFirstSession(const UploadRequest &request, const SessionPlan &plan,
                            const QByteArray &data);
    UploadOutcome afterFailedFirstSession(const UploadRequest &request, const QByteArray &data,
                                          const Attempt &first, bool atomic, Rename &rename);
    void reportSftpDirectoryIfUnseen(const UploadRequest &request);

    // Sessions of our own, after the first one failed.
    UploadOutcome finishRename(const UploadRequest &request, const QByteArray &data,
                               const Attempt &first, Rename &rename);
    Attempt storeDirectly(const UploadRequest &request, const QByteArray &data);
    void removeTemporary(const UploadRequest &request, const Attempt &failure, Rename rename);
    bool mayRunAnotherSession() const;

    // One session and its steps.
    Attempt runSession(const UploadRequest &request, const SessionPlan &plan,
                       const QByteArray &data, UploadSession *session);
    void beginSession(const UploadRequest &request, UploadSession *session);
    void setConnectionOptions(const UploadRequest &request, const SessionPlan &plan,
                              UploadSession *session);
    void setSftpLogin(const UploadRequest &request, const SessionPlan &plan,
                      UploadSession *session);
    void setFtpChannels(const UploadRequest &request, UploadSession *session);
    Attempt attemptAfter(int result) const;

    // The text with the password of the running upload made unreadable.
    QByteArray masked(QByteArray text) const;
    void onTransferEvent(int kind, const QByteArray &data);
    void answerHostKey(const QByteArray &keyBlob);
    [[noreturn]] void fail(const Attempt &attempt);

    net::Transfer *m_transfer;
    UploadLimits m_limits;
    HostKeyPolicy m_hostKeyPolicy;
    std::unique_ptr<UploadSession> m_session; // what the worker's callbacks share, per upload
    RemoteEndpoint m_endpoint;
    bool m_connected = false;
    bool m_loggedIn = false;
    bool m_silent = false;      // a session the caller does not hear of is running
    bool m_abortAsked = false;  // by the user, during this upload
    bool m_bodyStarted = false; // in the running session
    bool m_quitSent = false;    // in the running session
    QByteArray m_hostKeyBlob;   // SFTP: the key the first session of an upload accepted
    QByteArray m_loginDirectory;
    QByteArray m_lastCommand;
    QByteArray m_lastReply;
    QByteArray m_lastLine;
    QByteArray m_host;
    QByteArray m_password; // only while an upload runs, to keep it out of messages
    // Learnt per host, port and user, for as long as this object lives.
    std::map<QByteArray, Rename> m_renames;
};

// The directory named by a 257 reply: the quoted name, with doubled quotes made single.
QByteArray directoryFromReply(const QByteArray &reply);

} // namespace tolvane::publish
