#pragma once

namespace tolvane::app {

// Sets up the application and the window, and runs them until the program quits.
// Returns the exit status.
int runWindow(int argc, char **argv);

} // namespace tolvane::app
