#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

// A loopback test server from tests/servers/, run by Debian's Python. The server
// prints "PORT <n>" once it listens; the port is the kernel's choice.
class TestServer
{
public:
    TestServer(const QString &script, const QStringList &arguments = {});
    ~TestServer();

    bool start(); // false (with a test warning) when the server did not come up in time
    quint16 port() const { return m_port; }
    // Why the server cannot run on this machine ("SKIP <reason>"), or empty.
    QString skipReason() const { return m_skipReason; }
    QByteArray url(const QByteArray &path = "/") const;
    // The same on ::1, for a server started with --host ::1 or --dual.
    QByteArray url6(const QByteArray &path = "/") const;
    QByteArray output() const; // what the server wrote to its standard error
    // What the server printed on standard output since the last call (after its port line),
    // waiting briefly for lines still on their way.
    QByteArray readOutput();

private:
    QString m_script;
    QStringList m_arguments;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_skipReason;
};
