#pragma once

#include <QFont>

// The look both windows share.
namespace tolvane::look {

// The style the windows were designed in, for the whole application.
void setUpApplication();

// The places in both windows are measured for an 8-point Windows font. An Arial-metric
// face at that size keeps the captions inside them; fontconfig maps the names to
// whichever of them is installed.
QFont formFont(QFont base);

} // namespace tolvane::look
