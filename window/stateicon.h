#pragma once

#include "schedule/publishstate.h"

#include <QIcon>
#include <QString>

namespace tolvane::app {

// The icon of a publishing state, drawn from its picture in the resources. Each state has
// its own shape as well as its own colour, so that they are told apart without colour.
QIcon stateIcon(schedule::PublishState::Status status);

// "up to date", "failing", "offline", "working".
QString stateName(schedule::PublishState::Status status);

// The tray icon's tool tip: the state, the address, when it was last published, the next
// check and the last failure's reason.
QString stateToolTip(const schedule::PublishState &state, const QString &address);

} // namespace tolvane::app
