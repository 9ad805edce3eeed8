#pragma once

#include <QString>
#include <QStringList>

namespace tolvane::app {

// "-service" or "/service" in any letter case, and nothing longer or shorter.
bool isServiceSwitch(const QString &argument);

// Whether the lookup-service panel is asked for; the first entry is the program itself.
bool hasServiceSwitch(const QStringList &arguments);

} // namespace tolvane::app
