#pragma once

#include <QObject>
#include <QString>

class QSystemTrayIcon;

namespace tolvane::app {

// Tells the desktop's notification service (org.freedesktop.Notifications on the session
// bus) what the user should know. The call is never waited for: where no service answers,
// the tray's own balloon says it if the icon is shown, and otherwise nothing happens.
class Notifier : public QObject
{
    Q_OBJECT

public:
    enum class Urgency { Low = 0, Normal = 1, Critical = 2 };

    explicit Notifier(QSystemTrayIcon *tray, QObject *parent = nullptr);

    // Notify=0 turns them off.
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isEnabled() const { return m_enabled; }
    void notify(const QString &summary, const QString &body, Urgency urgency);

    // How long a notification service may take to answer before the balloon is used.
    static constexpr int ReplyTimeoutMs = 5000;

signals:
    // A notification was handed over: true when the service took it, false when the
    // tray's balloon (or nothing) had to do.
    void delivered(bool byService);

private:
    void fallBack(const QString &summary, const QString &body, Urgency urgency);

    QSystemTrayIcon *m_tray;
    bool m_enabled = true;
    // The service's id of the last one shown: the next replaces it rather than piling up.
    uint m_lastId = 0;
};

} // namespace tolvane::app
