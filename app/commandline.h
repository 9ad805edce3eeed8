#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane::app {

// "-service" or "/service" in any letter case, and nothing longer or shorter.
bool isServiceSwitch(const QString &argument);

// Whether the lookup-service panel is asked for; the first entry is the program itself.
bool hasServiceSwitch(const QStringList &arguments);

// The file named by "--settings FILE" or "--settings=FILE", the last one when given more
// than once; an empty text when the option names no file; nullopt without the option.
std::optional<QString> settingsFileOption(const QStringList &arguments);

} // namespace tolvane::app
