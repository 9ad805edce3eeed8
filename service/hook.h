#pragma once

#include "schedule/publishstate.h"
#include "service/engine.h"

#include <QByteArray>
#include <QList>
#include <QObject>

class QProcess;
class QTimer;

namespace tolvane::app {

// The program of `Hook=` in [System], run after each change of the publishing state.
// It is started directly, never through a shell, with the event, the address and the
// reason in TOLVANE_EVENT, TOLVANE_ADDRESS and TOLVANE_REASON; one runs at a time and
// the next waits for it. Each run gets a time limit and leaves one log line with its end.
class Hook : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultTimeLimitMs = 30000;

    Hook(const QByteArray &program, LogSink log, QObject *parent = nullptr);
    ~Hook() override;

    void setTimeLimit(int milliseconds) { m_timeLimitMs = milliseconds; }

    // Why the program cannot be run (missing, not executable, not an absolute path), or
    // empty. The first time it cannot, the log says so once.
    QString problem();
    void run(schedule::PublishState::Event event, const QByteArray &address,
             const QByteArray &reason);
    bool isRunning() const;
    // Blocks until every run asked for has ended, each within its limit: a single check
    // does not leave before its hook has been run.
    void waitForFinished();

signals:
    void finished();

private:
    struct Job
    {
        schedule::PublishState::Event event;
        QByteArray address;
        QByteArray reason;
    };
    void startNext();
    void ended(const QString &how);
    QString label() const;

    QByteArray m_program;
    LogSink m_log;
    int m_timeLimitMs = DefaultTimeLimitMs;
    bool m_problemLogged = false;
    QList<Job> m_queue;
    QProcess *m_process = nullptr;
    QTimer *m_limit = nullptr;
    Job m_current{};
    bool m_timedOut = false;
};

} // namespace tolvane::app
