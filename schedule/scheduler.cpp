#include "schedule/scheduler.h"

#include "address/addresstext.h"

namespace tolvane::schedule {

bool isNoAddress(const QByteArray &address)
{
    return address.isEmpty() || address == address::NoConnectionAddress;
}

bool Scheduler::needsUpload() const
{
    const QByteArray address = m_host.currentAddress();
    return address != m_host.lastUploadedAddress() && !isNoAddress(address);
}

void Scheduler::start()
{
    // 1. The output for the address shown; it is not detected again here.
    m_host.writeOutput(m_host.currentAddress());
    // 2. Publish a changed address, or just start counting.
    const int interval = m_host.interval();
    bool uploaded = false;
    if (needsUpload()) {
        m_host.upload();
        uploaded = true;
    } else if (interval != 0) {
        m_host.startTimer();
    }
    // 3. In manual mode, say that there was nothing to do.
    const QByteArray address = m_host.currentAddress();
    if (interval == 0 && !uploaded && address == m_host.lastUploadedAddress() &&
        !isNoAddress(address))
        m_host.notify(ScheduleHost::Notice::UpdateNotRequired);
    // 4. The countdown from the interval.
    SecondsLeft = interval;
    if (interval != 0)
        m_host.showCountdown(SecondsLeft);
    else
        m_host.showManual();
}

void Scheduler::tick()
{
    // The check due waits for the detection in flight; the countdown waits with it.
    if (m_checkPending)
        return;
    // 1.-2. Count down; a check is due only at 0.
    --SecondsLeft;
    m_host.showCountdown(SecondsLeft);
    if (SecondsLeft != 0)
        return;

    // A check due while another one, or an upload, still waits on the network would run
    // nested inside it: it runs once that has ended instead.
    if (m_checking || m_host.isBusy()) {
        m_checkPending = true;
        return;
    }
    check();
}

void Scheduler::runPendingCheck()
{
    if (!m_checkPending || m_checking || m_host.isBusy())
        return;
    m_checkPending = false;
    check();
}

void Scheduler::check()
{
    m_checking = true;
    try {
        // 3. Detect.
        m_host.detectAddress();
        // 4. Publish a changed address.
        if (needsUpload()) {
            m_host.writeOutput(m_host.currentAddress());
            m_host.upload();
        }
    } catch (const std::exception &e) {
        // An unattended schedule must go on: report the failure and count again.
        m_host.notify(ScheduleHost::Notice::CheckFailed, QByteArray(e.what()));
    }
    m_checking = false;

    // 5. Count again from the interval (the display shows 0 until the next tick).
    rearm();
    // 6.-7. Report a change of the connection state once, and each new reason for having
    // no address, so that a dead lookup service is told apart from a dead line. No
    // address at all counts as no connection: there is nothing to publish either way.
    const bool connection = !isNoAddress(m_host.currentAddress());
    if (!connection && !ConnectionLostLogged) {
        m_host.notify(ScheduleHost::Notice::ConnectionLost);
        ConnectionLostLogged = true;
        ConnectionUpLogged = false;
    }
    if (!connection) {
        const QByteArray why = m_host.detectionFailure();
        if (!why.isEmpty() && why != m_reasonLogged)
            m_host.notify(ScheduleHost::Notice::NoAddressReason, why);
        m_reasonLogged = why;
    } else {
        m_reasonLogged.clear();
    }
    if (connection && !ConnectionUpLogged) {
        m_host.notify(ScheduleHost::Notice::ConnectionEstablished);
        ConnectionLostLogged = false;
        ConnectionUpLogged = true;
    }
}

QString noticeLogSuffix(ScheduleHost::Notice notice, const QByteArray &text)
{
    switch (notice) {
    case ScheduleHost::Notice::UpdateNotRequired:
        return QStringLiteral(": Update not required");
    case ScheduleHost::Notice::ConnectionLost:
        return QStringLiteral(": Internet Connection Lost");
    case ScheduleHost::Notice::ConnectionEstablished:
        return QStringLiteral(": Internet Connection Established");
    case ScheduleHost::Notice::NoAddressReason:
        return QStringLiteral(" :Reason: ") + QString::fromLocal8Bit(text);
    case ScheduleHost::Notice::CheckFailed:
        break;
    }
    return QStringLiteral(": Check failed: ") + QString::fromLocal8Bit(text);
}

int spinStep(int value)
{
    if (value >= 0 && value <= 59)
        return 1;
    if (value >= 60 && value <= 599)
        return 10;
    if (value >= 600 && value <= 36000)
        return 100;
    return 30;
}

} // namespace tolvane::schedule
