#include "app/headless.h"
#include "app/options.h"
#include "app/windowmain.h"
#include "plugins/module.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>

namespace {

// Without a display Qt would abort with a long text; say it in one line instead.
bool displayAvailable(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0)
            return true;
    }
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
        return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

bool hasArgument(int argc, char **argv, std::initializer_list<const char *> names)
{
    for (int i = 1; i < argc; ++i) {
        for (const char *name : names) {
            if (qstrcmp(argv[i], name) == 0)
                return true;
        }
    }
    return false;
}

int runWithoutWindow(int argc, char **argv)
{
    using namespace tolvane::app;
    QCoreApplication app(argc, argv);
    nameApplication();
    QCommandLineParser parser;
    const Options options;
    describe(parser, options);
    if (!parser.parse(withoutServiceSwitch(QCoreApplication::arguments())))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(EXIT_SUCCESS);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument %1")
                              .arg(parser.positionalArguments().constFirst()));

    HeadlessOptions headless;
    headless.once = parser.isSet(options.once);
    headless.force = parser.isSet(options.force);
    headless.dryRun = parser.isSet(options.dryRun);
    if (parser.isSet(options.passwordFile))
        headless.passwordFile = parser.value(options.passwordFile);
    return runHeadless(QCoreApplication::arguments(), headless);
}

} // namespace

int main(int argc, char **argv)
{
    // A file-size limit then fails the write that meets it, which is reported like a full
    // disk, instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // The password sits in this process's memory: no core dump may carry it to disk, and
    // no other process of the user may read it through ptrace.
    ::prctl(PR_SET_DUMPABLE, 0);
    // Neither help nor the service needs a display, nor the window toolkit. Whoever asks
    // for one check, a forced one or a dry run means the service, "--headless" or not.
    if (hasArgument(argc, argv,
                    {"--headless", "--once", "--force", "--dry-run", "-h", "--help", "-?",
                     "--help-all", "-v", "--version"}))
        return runWithoutWindow(argc, argv);

    if (!displayAvailable(argc, argv)) {
        std::fputs("tolvane: no display available (DISPLAY and WAYLAND_DISPLAY are not set); "
                   "start it inside a desktop session, or use --headless.\n",
                   stderr);
        return EXIT_FAILURE;
    }
    // The window and its toolkit are loaded only now.
    tolvane::app::WindowMain *runWindow = nullptr;
    try {
        runWindow = tolvane::plugins::moduleFunction<tolvane::app::WindowMain>(
            tolvane::plugins::WindowModule, tolvane::app::WindowMainSymbol);
    } catch (const std::exception &e) {
        std::fprintf(stderr,
                     "tolvane: the window cannot be loaded (%s); reinstall Tolvane, or use "
                     "--headless.\n",
                     e.what());
        return EXIT_FAILURE;
    }
    return runWindow(argc, argv);
}
