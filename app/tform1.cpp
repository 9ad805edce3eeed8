/*
 * Builds the main form: it takes the command line but only sets the window title.
 */
#include "app/tform1.h"

namespace tolvane::app {

// The arguments are accepted but not read, so the constructor behaves the same for any command
// line.
TForm1::TForm1(const QStringList &arguments, QWidget *parent) : QWidget(parent)
{
    Q_UNUSED(arguments);
    setWindowTitle(QStringLiteral("Tolvane v1.6"));
}

} // namespace tolvane::app
