#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <stdexcept>

namespace tolvane::net {
class Transfer;
}

namespace tolvane::publish {

struct UploadRequest
{
    QByteArray host; // a host name or address, optionally followed by ":port"
    QByteArray user;
    QByteArray password;
    QByteArray directory; // empty: stay in the login directory
    QByteArray remoteFile;
    QString localFile;
};

struct UploadLimits
{
    long connectTimeoutSeconds = 120;
    long stallSeconds = 60; // a server silent this long, in a reply or a transfer, fails
};

// A failed upload; what() says in plain words what failed, with the server's reply
// where there was one. It never holds the password.
class UploadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One FTP upload: log in, change to the directory, replace the remote file with the
// local one, quit. The server is told TYPE A while the file's bytes go out unchanged,
// the data connection is active (PORT), and the connection never outlives the upload.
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

    // Waits in a nested event loop. Throws UploadError.
    void upload(const UploadRequest &request);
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
    [[noreturn]] void fail(int code);

    net::Transfer *m_transfer;
    UploadLimits m_limits;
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
