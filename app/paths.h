#pragma once

#include <QStandardPaths>
#include <QString>

namespace tolvane::app {

// The program's own path with its extension replaced (or, having none, appended):
// "<dir>/tolvane.ini" and the like. When the program's directory cannot be written
// (an installed program), the same file name in the user's own location of that kind.
QString executableDerivedPath(const QString &extension, QStandardPaths::StandardLocation fallback);

} // namespace tolvane::app
