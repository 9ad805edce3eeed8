/*
 * Keeps publishing health in flags that the host sets as checks and uploads end. status() ranks
 * busy above offline, and offline above failing. The calls that report a result return events only
 * when the failing flag flips, so Failed and Recovered each come once per change.
 */
#include "schedule/publishstate.h"

#include "schedule/scheduler.h"

namespace tolvane::schedule {

PublishState::Status PublishState::status() const
{
    if (m_busy)
        return Status::Working;
    if (m_offline)
        return Status::Offline;
    return m_failing ? Status::Failing : Status::UpToDate;
}

void PublishState::detected(const QByteArray &address)
{
    // Offline says nothing about the page: the health stays what the last check found.
    m_offline = isNoAddress(address);
}

QList<PublishState::Event> PublishState::upToDate()
{
    m_offline = false;
    return healthy();
}

QList<PublishState::Event> PublishState::published(const QByteArray &address, const QDateTime &at)
{
    m_offline = false;
    QList<Event> events = healthy();
    const bool moved = address != m_lastAddress;
    m_lastAddress = address;
    m_lastPublished = at;
    if (moved)
        events << Event::Published;
    return events;
}

QList<PublishState::Event> PublishState::unverified(const QByteArray &reason)
{
    // Stays set until healthy() clears it on a later successful check or upload.
    m_unverified = true;
    return failed(reason);
}

QList<PublishState::Event> PublishState::failed(const QByteArray &reason)
{
    m_lastFailure = reason;
    // A repeated failure only replaces the reason and raises no event.
    if (m_failing)
        return {};
    m_failing = true;
    return {Event::Failed};
}

QList<PublishState::Event> PublishState::healthy()
{
    m_unverified = false;
    if (!m_failing)
        return {};
    m_failing = false;
    return {Event::Recovered};
}

QByteArray eventName(PublishState::Event event)
{
    switch (event) {
    case PublishState::Event::Published:
        return "published";
    case PublishState::Event::Failed:
        return "failed";
    case PublishState::Event::Recovered:
        return "recovered";
    }
    // Reached only by a value outside the enum, which gets an empty name.
    return {};
}

} // namespace tolvane::schedule
