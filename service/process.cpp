/*
 * Shields the process from file-size signals and core dumps, and guesses from the arguments and
 * the environment whether Qt will find a display.
 */
#include "service/process.h"

#include <QByteArray>
#include <csignal>
#include <sys/prctl.h>

namespace tolvane::app {

void protectProcess()
{
    std::signal(SIGXFSZ, SIG_IGN);
    ::prctl(PR_SET_DUMPABLE, 0);
}

bool displayAvailable(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0)
            return true;
    }
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // Any other named platform is taken to need no display variable.
    if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
        return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

} // namespace tolvane::app
