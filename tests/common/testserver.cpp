/*
 * Runs a loopback server script with the configured Python and learns its port from a line the
 * script prints. start reads standard output until PORT or SKIP within one deadline. The URL
 * helpers build addresses from that port, and the destructor terminates the process, killing it
 * after three seconds.
 */
#include "common/testserver.h"

#include <QDeadlineTimer>
#include <QTest>

TestServer::TestServer(const QString &script, const QStringList &arguments)
    : m_script(QStringLiteral(TOLVANE_TEST_SERVERS "/") + script), m_arguments(arguments)
{}

TestServer::~TestServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

bool TestServer::start()
{
    // Standard error stays apart, so the port line is read alone and output() returns the
    // diagnostics.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(QStringLiteral(TOLVANE_TEST_PYTHON), QStringList{m_script} + m_arguments);
    if (!m_process.waitForStarted(5000)) {
        qWarning("test server %s did not start", qPrintable(m_script));
        return false;
    }
    QByteArray line;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // A line already buffered is read without waiting; otherwise this waits for data and gives
        // up once none arrives before the deadline.
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(int(deadline.remainingTime())))
            break;
        line = m_process.readLine().trimmed();
        if (line.startsWith("SKIP ")) {
            m_skipReason = QString::fromLocal8Bit(line.mid(5));
            return false;
        }
        if (line.startsWith("PORT ")) {
            m_port = quint16(line.mid(5).toUInt());
            // Text that is not a number parses as 0 and fails; "PORT 8080" gives 8080.
            return m_port != 0;
        }
    }
    qWarning("test server %s did not report its port: %s", qPrintable(m_script),
             m_process.readAllStandardError().constData());
    return false;
}

QByteArray TestServer::url(const QByteArray &path) const
{
    return "http://127.0.0.1:" + QByteArray::number(m_port) + path;
}

QByteArray TestServer::url6(const QByteArray &path) const
{
    return "http://[::1]:" + QByteArray::number(m_port) + path;
}

QByteArray TestServer::output() const
{
    // Reading drains the buffer, which changes the QProcess, so each call returns only what
    // arrived since the last one.
    return const_cast<QProcess &>(m_process).readAllStandardError();
}

QByteArray TestServer::readOutput()
{
    QByteArray out = m_process.readAllStandardOutput();
    // Returns once 200 ms pass with nothing new.
    while (m_process.waitForReadyRead(200))
        out += m_process.readAllStandardOutput();
    return out;
}
