#pragma once

#include <QByteArray>
#include <QString>

namespace tolvane::app {

// Starting the window at login, the freedesktop way: an entry in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart, ~/.config/autostart by default), which every
// desktop session reads when the user logs in.
QString autostartPath();

// The entry that starts `command` with the settings file `settingsPath`.
QByteArray autostartEntry(const QString &command, const QString &settingsPath);

// True when the entry is there and starts the window with this settings file.
bool startsAtLogin(const QString &settingsPath);

// Writes the entry (replacing one there) or removes it. Throws std::runtime_error saying
// why it could not.
void setStartAtLogin(bool on, const QString &command, const QString &settingsPath);

} // namespace tolvane::app
