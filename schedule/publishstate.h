#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <optional>

namespace tolvane::schedule {

// What a user wants to know at a glance: is the page up to date? Both the window and the
// headless service feed it what their checks and uploads found; the window draws it, and
// both hand its events to the hook (and the window to the desktop's notifications).
class PublishState
{
public:
    enum class Status {
        UpToDate, // the last check or upload succeeded
        Failing,  // the last upload or check failed, or visitors do not get what was sent
        Offline,  // no connection
        Working,  // a detection or an upload is under way
    };

    // A change worth telling: each is said once, when it happens, never again while the
    // state holds.
    enum class Event {
        Published, // a new address went online
        Failed,    // the first failure after a success (or since the start)
        Recovered, // the first success after a failure
    };

    Status status() const;
    // Why it failed last; kept after a recovery, for the tool tip.
    QByteArray lastFailure() const { return m_lastFailure; }
    // The address published last, and when (invalid before the first upload of this run).
    QByteArray lastPublishedAddress() const { return m_lastAddress; }
    QDateTime lastPublished() const { return m_lastPublished; }
    std::optional<QDateTime> nextCheck() const { return m_nextCheck; }

    // The address the settings file says was published last: publishing it again is no
    // new address.
    void setLastPublishedAddress(const QByteArray &address) { m_lastAddress = address; }

    // The host reports what happens. Those that can change the health return its events.
    void setBusy(bool busy) { m_busy = busy; }
    void setNextCheck(std::optional<QDateTime> at) { m_nextCheck = at; }
    // The address a detection found, the no-connection address or empty text for none.
    void detected(const QByteArray &address);
    // A check found the address published already.
    QList<Event> upToDate();
    QList<Event> published(const QByteArray &address, const QDateTime &at);
    QList<Event> failed(const QByteArray &reason);
    // The upload went through but visitors do not get it (yet: a cache may lag). Failing
    // until a later read-back or upload matches.
    QList<Event> unverified(const QByteArray &reason);
    bool isUnverified() const { return m_unverified; }

private:
    QList<Event> healthy();

    bool m_busy = false;
    bool m_offline = false;
    bool m_failing = false;
    bool m_unverified = false;
    QByteArray m_lastFailure;
    QByteArray m_lastAddress;
    QDateTime m_lastPublished;
    std::optional<QDateTime> m_nextCheck;
};

// The event's name for the hook: "published", "failed" or "recovered".
QByteArray eventName(PublishState::Event event);

} // namespace tolvane::schedule
