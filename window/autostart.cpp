/*
 * Builds, checks and writes a desktop entry in the user's autostart folder that starts the given
 * command with "--settings" and the absolute settings path at login. startsAtLogin recognises the
 * entry by the same escaped settings argument that autostartEntry writes, so both must go through
 * execArgument alike.
 */
#include "window/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <stdexcept>

namespace tolvane::app {

namespace {

// One argument of an Exec line: quoted, with the characters the Exec rules reserve
// escaped, then escaped again as a desktop entry string; a percent sign is doubled.
QString execArgument(const QString &argument)
{
    // For a"b%c the loop gives a\"b%c, quoting gives "a\"b%c", doubling backslashes gives
    // "a\\"b%c", and doubling percent gives "a\\"b%%c".
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // Must follow quoting, so that the backslashes added by the loop are doubled too.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quoted;
}

QString execLine(const QString &command, const QString &settingsPath)
{
    return execArgument(command) + QStringLiteral(" --settings ") +
           execArgument(QFileInfo(settingsPath).absoluteFilePath());
}

} // namespace

QString autostartPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/tolvane.desktop");
}

QByteArray autostartEntry(const QString &command, const QString &settingsPath)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tolvane\n"
           "Comment=Keep the published address up to date\n"
           "Exec=" +
           execLine(command, settingsPath).toUtf8() +
           "\n"
           "Icon=tolvane\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool startsAtLogin(const QString &settingsPath)
{
    QFile file(autostartPath());
    // A missing or unreadable entry counts as not starting at login.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted =
        " --settings " + execArgument(QFileInfo(settingsPath).absoluteFilePath()).toUtf8();
    // Only the end of an Exec line is compared, so an entry naming another command with the same
    // settings file still counts.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("Exec=") && line.endsWith(wanted))
            return true;
    }
    return false;
}

void setStartAtLogin(bool on, const QString &command, const QString &settingsPath)
{
    const QString path = autostartPath();
    if (!on) {
        // An absent entry is nothing to remove; only a failed removal throws.
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw std::runtime_error("The autostart entry " + path.toStdString() +
                                     " cannot be removed.");
        return;
    }
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw std::runtime_error("The autostart folder " +
                                 QFileInfo(path).absolutePath().toStdString() +
                                 " cannot be created.");
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failure
    // leaves any old entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(autostartEntry(command, settingsPath)) < 0 ||
        !file.commit())
        throw std::runtime_error("The autostart entry " + path.toStdString() +
                                 " cannot be written: " + file.errorString().toStdString());
}

} // namespace tolvane::app
