#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>

namespace tolvane::net {
class Transfer;
}

namespace tolvane::publish {

struct UploadSession;

enum class Transport { Ftp, Ftps, Sftp };

// Where the Host text says to upload to: "host[:port]" is plain FTP, "ftps://host[:port]"
// FTP with explicit TLS, "sftp://host[:port]" SFTP.
struct RemoteEndpoint
{
    Transport transport = Transport::Ftp;
    QByteArray host; // for libcurl's URL: an IPv6 address keeps its brackets
    long port = 21;
};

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

// An SFTP server whose key is not yet in known_hosts.
struct HostKeyQuestion
{
    QByteArray host;
    long port = 22;
    QByteArray keyType;     // as in known_hosts: "ssh-ed25519", "ecdsa-sha2-nistp256", ...
    QByteArray fingerprint; // "SHA256:<base64>", as ssh shows it
};

enum class HostKeyAnswer { Refuse, Trust };
// Called on the thread that runs upload(), while the login waits; may show a dialog.
// Trust adds the key to known_hosts.
using HostKeyPolicy = std::function<HostKeyAnswer(const HostKeyQuestion &)>;

// A failed upload; what() says in plain words what failed, with the server's reply
// where there was one. It never holds the password.
class UploadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Reads the Host text. Throws UploadError for control characters, an unknown scheme, a
// path or user part, or a bad port.
RemoteEndpoint parseRemoteHost(const QByteArray &text);

// The SSH fingerprint of a public key blob: "SHA256:" and the unpadded base64 digest.
QByteArray sshFingerprint(const QByteArray &keyBlob);

// One upload: log in, change to the directory, replace the remote file with the local
// one, quit. Over FTP the server is told TYPE A while the file's bytes go out unchanged,
// the data connection is active (PORT) unless passive is asked for; FTPS requires TLS
// on both channels and is passive; SFTP checks the host key against known_hosts. The
// connection never outlives the upload.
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
    void onTransferEvent(int kind, const QByteArray &data);
    void answerHostKey(const QByteArray &keyBlob);
    [[noreturn]] void fail(int code);

    net::Transfer *m_transfer;
    UploadLimits m_limits;
    HostKeyPolicy m_hostKeyPolicy;
    std::unique_ptr<UploadSession> m_session; // what the worker's callbacks share, per upload
    RemoteEndpoint m_endpoint;
    bool m_connected = false;
    bool m_loggedIn = false;
    QByteArray m_loginDirectory;
    QByteArray m_lastCommand;
    QByteArray m_lastReply;
    QByteArray m_host;
    QByteArray m_password; // only while an upload runs, to keep it out of messages
};

// The directory named by a 257 reply: the quoted name, with doubled quotes made single.
QByteArray directoryFromReply(const QByteArray &reply);

} // namespace tolvane::publish
