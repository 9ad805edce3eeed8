#pragma once

namespace tolvane::app {

// The window's entry, kept in the window module: sets up the application and the
// window, and runs them until the program quits. Returns the exit status.
int runWindow(int argc, char **argv);

// Its name in the module, for the program to look it up.
inline constexpr char WindowMainSymbol[] = "tolvane_window_main";
using WindowMain = int(int argc, char **argv);

} // namespace tolvane::app
