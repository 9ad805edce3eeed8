/*
 * Runs the configured hook program once per queued job, one process at a time. run() checks the
 * program through problem(), appends a job and starts it only when nothing runs. startNext() takes
 * the oldest job, builds its environment and starts a QProcess, with the single-shot timer as its
 * limit. ended() logs the end, drops the process and calls startNext() again, which emits
 * finished() once the queue is empty. waitForFinished() drives the same chain synchronously.
 */
#include "service/hook.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <algorithm>

namespace tolvane::app {

Hook::Hook(const QByteArray &program, LogSink log, QObject *parent)
    : QObject(parent), m_program(program), m_log(std::move(log)), m_limit(new QTimer(this))
{
    m_limit->setSingleShot(true);
    // Setting m_timedOut before the kill makes the finished handler report the time limit rather
    // than a signal.
    connect(m_limit, &QTimer::timeout, this, [this] {
        if (!m_process)
            return;
        m_timedOut = true;
        m_process->kill();
    });
}

Hook::~Hook()
{
    // Whatever still runs is not waited for, and never left behind.
    if (m_process) {
        // Disconnecting first keeps the kill's finished signal from calling ended(), which would
        // log and start the next job during destruction.
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

QString Hook::problem()
{
    const QString path = QFile::decodeName(m_program);
    const QFileInfo info(path);
    QString why;
    if (!info.isAbsolute())
        why = QStringLiteral("it is not an absolute path");
    else if (!info.exists())
        why = QStringLiteral("it does not exist");
    else if (!info.isFile() || !info.isExecutable())
        why = QStringLiteral("it is not an executable file");
    // problem() is called on every run, so without the flag each run would repeat the warning.
    if (!why.isEmpty() && !m_problemLogged) {
        m_problemLogged = true;
        if (m_log)
            m_log(QStringLiteral(": Warning: the hook %1 cannot be run: %2").arg(path, why));
    }
    return why;
}

void Hook::run(schedule::PublishState::Event event, const QByteArray &address,
               const QByteArray &reason)
{
    if (!problem().isEmpty())
        return;
    m_queue.append({event, address, reason});
    // A job added while another runs waits in the queue until ended() starts it.
    if (!m_process)
        startNext();
}

bool Hook::isRunning() const
{
    // A non-empty queue counts as running even while no process exists.
    return m_process || !m_queue.isEmpty();
}

QString Hook::label() const
{
    return QStringLiteral(": Hook %1 (%2): ")
        .arg(QFile::decodeName(m_program), QString::fromLatin1(eventName(m_current.event)));
}

void Hook::startNext()
{
    if (m_queue.isEmpty()) {
        emit finished();
        return;
    }
    m_current = m_queue.takeFirst();
    m_timedOut = false;
    m_process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TOLVANE_EVENT"),
               QString::fromLatin1(schedule::eventName(m_current.event)));
    env.insert(QStringLiteral("TOLVANE_ADDRESS"), QString::fromLocal8Bit(m_current.address));
    env.insert(QStringLiteral("TOLVANE_REASON"), QString::fromLocal8Bit(m_current.reason));
    m_process->setProcessEnvironment(env);
    // Its output is its own business; what it says on standard error goes where ours goes.
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With the default limit of 30000 ms, a timed-out run logs "stopped after 30 s".
    connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        if (m_timedOut)
            ended(QStringLiteral("stopped after %1 s").arg(m_timeLimitMs / 1000.0));
        else if (status == QProcess::CrashExit)
            ended(QStringLiteral("ended by a signal"));
        else
            ended(QStringLiteral("exit status %1").arg(code));
    });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only FailedToStart ends the job here, since a process that never started emits no
        // finished signal; other errors are followed by finished.
        if (error == QProcess::FailedToStart)
            ended(QStringLiteral("could not be started: ") + m_process->errorString());
    });
    // A failed start runs ended() inside start(), which may already have replaced m_process with
    // null or with the next job's process.
    QProcess *started = m_process;
    m_process->start(QFile::decodeName(m_program), QStringList());
    // One that could not start has ended already.
    if (m_process == started)
        m_limit->start(m_timeLimitMs);
}

void Hook::ended(const QString &how)
{
    m_limit->stop();
    if (m_log)
        m_log(label() + how);
    // Disconnecting before deleteLater stops any late signal from this process from ending the job
    // a second time.
    m_process->disconnect(this);
    m_process->deleteLater();
    m_process = nullptr;
    startNext();
}

void Hook::waitForFinished()
{
    while (m_process) {
        QProcess *process = m_process;
        // remainingTime() is -1 for an inactive timer and 0 when due, and waiting on -1 would
        // block forever, so the wait is at least 1 ms.
        const int left = std::max(1, m_limit->remainingTime());
        if (!process->waitForFinished(left) && m_process == process) {
            m_timedOut = true;
            process->kill();
            process->waitForFinished(2000);
        }
        // The finished signal has run ended() by now, which starts the next one.
        if (m_process == process)
            ended(m_timedOut ? QStringLiteral("stopped after %1 s").arg(m_timeLimitMs / 1000.0)
                             : QStringLiteral("exit status %1").arg(process->exitCode()));
    }
}

} // namespace tolvane::app
