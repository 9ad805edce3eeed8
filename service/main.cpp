// The command users type: the service, or the window program started in its place.

#include "plugins/module.h"
#include "service/commandline.h"
#include "service/headless.h"
#include "service/options.h"
#include "service/process.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using namespace tolvane::app;

int runService(int argc, char **argv, const CommandLine &commandLine)
{
    QCoreApplication app(argc, argv);
    nameApplication();
    if (commandLine.help || commandLine.version) {
        QCommandLineParser parser;
        describe(parser, Options());
        if (commandLine.help)
            parser.showHelp(EXIT_SUCCESS);
        parser.showVersion();
    }
    if (!commandLine.error.isEmpty())
        return usageError(commandLine.error);
    return runHeadless(commandLine);
}

// Replaces this process with the window program, with the same arguments.
int startWindow(char **argv)
{
    const std::string window = tolvane::plugins::windowProgram();
    const char *why = "it is not installed";
    if (!window.empty()) {
        ::execv(window.c_str(), argv);
        why = std::strerror(errno);
    }
    std::fprintf(stderr,
                 "tolvane: the window cannot be loaded (%s: %s); reinstall Tolvane, or use "
                 "--headless.\n",
                 tolvane::plugins::WindowProgramName, why);
    return EXIT_FAILURE;
}

} // namespace

int main(int argc, char **argv)
{
    protectProcess();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine commandLine = parseCommandLine(arguments);
    // Neither help nor the service needs a display, nor the window toolkit.
    if (commandLine.service)
        return runService(argc, argv, commandLine);
    if (!displayAvailable(argc, argv)) {
        std::fputs(NoDisplayMessage, stderr);
        return EXIT_FAILURE;
    }
    return startWindow(argv);
}
