#pragma once

namespace tolvane::app {

// What both programs do first: a file-size limit then fails the write that meets it,
// which is reported like a full disk, instead of killing the program; and, the password
// sitting in the process's memory, no core dump may carry it to disk and no other process
// of the user may read it through ptrace. (An exec undoes the second, so each program
// does it for itself.)
void protectProcess();

// Without a display Qt would abort with a long text; the caller says it in one line.
bool displayAvailable(int argc, char **argv);

// The one line said when there is no display.
inline constexpr char NoDisplayMessage[] =
    "tolvane: no display available (DISPLAY and WAYLAND_DISPLAY are not set); start it "
    "inside a desktop session, or use --headless.\n";

} // namespace tolvane::app
