// The window program, which the command starts when a window is asked for.

#include "service/process.h"
#include "window/windowmain.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    tolvane::app::protectProcess();
    if (!tolvane::app::displayAvailable(argc, argv)) {
        std::fputs(tolvane::app::NoDisplayMessage, stderr);
        return EXIT_FAILURE;
    }
    return tolvane::app::runWindow(argc, argv);
}
