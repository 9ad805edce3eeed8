/*
 * Builds the timestamp that starts each log line from the locale's formats. withoutTimeZone()
 * strips unquoted zone fields and their surrounding blanks from a time format, and logTimeStamp()
 * joins the short date with the stripped long time.
 */
#include "service/logstamp.h"

namespace tolvane::app {

QString withoutTimeZone(const QString &timeFormat)
{
    QString result;
    bool quoted = false;
    for (qsizetype i = 0; i < timeFormat.size(); ++i) {
        const QChar c = timeFormat.at(i);
        // A doubled quote toggles twice, so an escaped quote leaves the quoted state unchanged.
        if (c == QLatin1Char('\'')) {
            quoted = !quoted;
            result += c;
            continue;
        }
        if (quoted || c != QLatin1Char('t')) {
            result += c;
            continue;
        }
        // For example, "h:mm:ss t AP" becomes "h:mm:ss AP": the blank before t is chopped, the
        // blank after it is skipped, and one blank is put back because text follows.
        while (!result.isEmpty() && result.back().isSpace())
            result.chop(1);
        while (i + 1 < timeFormat.size() && timeFormat.at(i + 1) == QLatin1Char('t'))
            ++i;
        while (i + 1 < timeFormat.size() && timeFormat.at(i + 1).isSpace())
            ++i;
        // A zone between two fields still leaves them one blank apart.
        if (!result.isEmpty() && i + 1 < timeFormat.size())
            result += QLatin1Char(' ');
    }
    return result;
}

QString logTimeStamp(const QDateTime &when, const QLocale &locale)
{
    const QString date = locale.toString(when.date(), locale.dateFormat(QLocale::ShortFormat));
    const QTime time = when.time();
    // Only an exact midnight is shortened; one second past it keeps the time.
    if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
        return date;
    return date + QLatin1Char(' ') +
           locale.toString(time, withoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
}

} // namespace tolvane::app
