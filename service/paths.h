#pragma once

#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace tolvane::app {

struct CommandLine;

// The program's own path with its extension replaced (or, having none, appended):
// "<dir>/tolvane.ini" and the like. When the program's directory cannot be written
// (an installed program), the same file name in the user's own location of that kind.
QString executableDerivedPath(const QString &extension, QStandardPaths::StandardLocation fallback);

// The output file of a settings file: its name with ".tmp", in the program's folder or
// the user's cache folder by the rule above, so that each site has a file of its own.
QString outputPath(const QString &settingsPath);

// The settings file: the one "--settings FILE" names (relative to the current folder),
// otherwise "tolvane.ini" beside the program or in the user's configuration folder.
QString settingsPath(const CommandLine &commandLine);

} // namespace tolvane::app
