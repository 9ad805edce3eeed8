#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace tolvane::schedule {

// What the schedule needs of whoever shows it: the window, or the headless service.
class ScheduleHost
{
public:
    enum class Notice {
        UpdateNotRequired,
        ConnectionLost,
        ConnectionEstablished,
        CheckFailed,     // a scheduled check failed; the text says why
        NoAddressReason, // why the detection found no address
    };

    virtual ~ScheduleHost() = default;

    virtual int interval() const = 0;
    virtual void detectAddress() = 0;
    virtual QByteArray currentAddress() const = 0;
    // Why the last detection found no address; empty when it found one.
    virtual QByteArray detectionFailure() const = 0;
    virtual QByteArray lastUploadedAddress() const = 0;
    virtual void writeOutput(const QByteArray &address) = 0; // may throw
    virtual void upload() = 0;                               // re-arms the countdown itself
    // True while a detection or an upload waits on the network.
    virtual bool isBusy() const = 0;
    virtual void notify(Notice notice, const QByteArray &text = {}) = 0;
    virtual void showCountdown(int secondsLeft) = 0;
    virtual void showManual() = 0;
    virtual void startTimer() = 0; // keeps the phase of a timer already running
};

// The countdown and the decisions of each check.
class Scheduler
{
public:
    explicit Scheduler(ScheduleHost &host) : m_host(host) {}

    // "Start" or "Update".
    void start();
    // One tick of the one-second timer.
    void tick();
    // A check that fell due while a detection started elsewhere waited on the network runs
    // as soon as that detection has ended: the host calls this then.
    bool hasPendingCheck() const { return m_checkPending; }
    void runPendingCheck();
    // The countdown starts again from the interval; a check still waiting is moot.
    void rearm() { SecondsLeft = m_host.interval(), m_checkPending = false; }

    // A check publishes when there is an address, it moved, and there is a connection.
    bool needsUpload() const;
    // What start-up records once it has seen a real address.
    void setConnectionUpLogged() { ConnectionUpLogged = true, ConnectionLostLogged = false; }

    int SecondsLeft = 0;
    bool ConnectionLostLogged = false;
    bool ConnectionUpLogged = false;

private:
    void check();

    ScheduleHost &m_host;
    bool m_checking = false;
    bool m_checkPending = false;
    QByteArray m_reasonLogged; // the last reason given for having no address
};

// True for the no-connection address and for empty text: neither is ever published.
bool isNoAddress(const QByteArray &address);

// The log line, less its time stamp, that reports a notice of the schedule.
QString noticeLogSuffix(ScheduleHost::Notice notice, const QByteArray &text = {});

// The arrows' step for a value of the interval field.
int spinStep(int value);

} // namespace tolvane::schedule
