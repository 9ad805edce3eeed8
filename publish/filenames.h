#pragma once

#include <QString>

// The program's own file-name rules. They differ from QFileInfo on purpose: in the
// extension rules only a backslash or ":" separates, "/" is ordinary text.
namespace tolvane::publish {

// Replaces the text from the last "." to the end by ext, unless a backslash or ":"
// follows that "."; otherwise appends ext. An empty name becomes ext.
QString changeFileExt(const QString &name, const QString &ext);

// The text from that same "." to the end, or empty.
QString extractFileExt(const QString &name);

// The text after the last "/", backslash or ":", or the whole text when it holds none.
// "/" counts here because the paths it is taken from are this system's own paths.
QString extractFileName(const QString &path);

// True only for an existing regular file (or a link to one); a directory, a device and
// an empty name do not exist.
bool fileExists(const QString &name);

} // namespace tolvane::publish
