/*
 * Turns a publishing state into what the tray shows: an icon rendered from the state's SVG
 * resource at several fixed sizes, a short name, and a multi-line tool tip built from the state's
 * fields. Times in the tool tip are formatted by logTimeStamp in the system locale.
 */
#include "window/stateicon.h"

#include "service/logstamp.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace tolvane::app {

using Status = schedule::PublishState::Status;

QIcon stateIcon(Status status)
{
    QString file;
    switch (status) {
    case Status::UpToDate:
        file = QStringLiteral(":/state-uptodate.svg");
        break;
    case Status::Failing:
        file = QStringLiteral(":/state-failing.svg");
        break;
    case Status::Offline:
        file = QStringLiteral(":/state-offline.svg");
        break;
    case Status::Working:
        file = QStringLiteral(":/state-working.svg");
        break;
    }
    // Drawn at the sizes trays and title bars ask for; no icon engine plugin is needed.
    QSvgRenderer renderer(file);
    QIcon icon;
    // Each size gets its own transparent pixmap with the whole picture scaled into it; the painter
    // is ended before the pixmap is added to the icon.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QString stateName(Status status)
{
    switch (status) {
    case Status::UpToDate:
        return QStringLiteral("up to date");
    case Status::Failing:
        return QStringLiteral("failing");
    case Status::Offline:
        return QStringLiteral("offline");
    case Status::Working:
        return QStringLiteral("working");
    }
    // A value outside the four cases gives an empty name.
    return {};
}

QString stateToolTip(const schedule::PublishState &state, const QString &address)
{
    const QLocale locale = QLocale::system();
    // With an offline state, nothing published, no address and no check scheduled, the lines read
    // "Tolvane: offline", "Address: none", "Last published: not since the start", "Next check:
    // none scheduled". A "Last failure" line is added only when a reason is stored.
    QStringList lines;
    lines << QStringLiteral("Tolvane: ") + stateName(state.status());
    lines << QStringLiteral("Address: ") + (address.isEmpty() ? QStringLiteral("none") : address);
    lines << QStringLiteral("Last published: ") +
                 (state.lastPublished().isValid()
                      ? QString::fromLocal8Bit(state.lastPublishedAddress()) +
                            QStringLiteral(" at ") + logTimeStamp(state.lastPublished(), locale)
                      : QStringLiteral("not since the start"));
    lines << QStringLiteral("Next check: ") + (state.nextCheck()
                                                   ? logTimeStamp(*state.nextCheck(), locale)
                                                   : QStringLiteral("none scheduled"));
    if (!state.lastFailure().isEmpty())
        lines << QStringLiteral("Last failure: ") + QString::fromLocal8Bit(state.lastFailure());
    return lines.join(QLatin1Char('\n'));
}

} // namespace tolvane::app
