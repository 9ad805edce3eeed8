#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace tolvane::app {

// A time format with its time-zone fields ("t" to "tttt") and the blanks around
// them taken out; quoted literal text stays as it is.
QString withoutTimeZone(const QString &timeFormat);

// The stamp that starts every log line: the locale's short date, one blank and its
// long time without the zone. At exactly midnight the time and its blank are left out.
QString logTimeStamp(const QDateTime &when, const QLocale &locale);

} // namespace tolvane::app
