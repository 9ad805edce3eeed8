/*
 * Sends each notification as an asynchronous Notify call on the session bus and reports the
 * outcome through delivered. With no bus, an error reply or no answer within ReplyTimeoutMs,
 * fallBack shows the tray balloon instead. m_lastId carries the id the service returned, so each
 * call replaces the previous notification.
 */
#include "window/notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace tolvane::app {

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

Notifier::Notifier(QSystemTrayIcon *tray, QObject *parent) : QObject(parent), m_tray(tray) {}

void Notifier::notify(const QString &summary, const QString &body, Urgency urgency)
{
    // Disabled notifications return here without emitting delivered.
    if (!m_enabled)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fallBack(summary, body, urgency);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(Service, Path, Service, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(urgency)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tolvane"));
    // Arguments in the order of the freedesktop Notify method: application name, id to replace (0
    // for a new one), icon, summary, body, no actions, hints, and -1 to leave the expiry to the
    // server.
    call << QStringLiteral("Tolvane") << m_lastId << QStringLiteral("network-server") << summary
         << body << QStringList() << hints << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, ReplyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, summary, body, urgency] {
                watcher->deleteLater();
                const QDBusPendingReply<uint> reply = *watcher;
                if (reply.isError()) {
                    fallBack(summary, body, urgency);
                    return;
                }
                m_lastId = reply.value();
                emit delivered(true);
            });
}

void Notifier::fallBack(const QString &summary, const QString &body, Urgency urgency)
{
    if (m_tray && m_tray->isVisible() && QSystemTrayIcon::supportsMessages())
        m_tray->showMessage(summary, body,
                            urgency == Urgency::Critical ? QSystemTrayIcon::Warning
                                                         : QSystemTrayIcon::Information);
    emit delivered(false);
}

} // namespace tolvane::app
