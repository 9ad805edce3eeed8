#include "app/application.h"
#include "app/commandline.h"
#include "app/headless.h"
#include "app/tform1.h"
#include "viewer/tform2.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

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

struct Options
{
    QCommandLineOption headless{
        QStringLiteral("headless"),
        QStringLiteral("Run without a window, logging to standard output.")};
    QCommandLineOption once{QStringLiteral("once"),
                            QStringLiteral("With --headless: one check, then exit.")};
    QCommandLineOption force{QStringLiteral("force"),
                             QStringLiteral("With --headless: publish an unchanged address too.")};
    QCommandLineOption dryRun{
        QStringLiteral("dry-run"),
        QStringLiteral("With --headless: write the output file and print it, upload nothing.")};
    QCommandLineOption settings{QStringLiteral("settings"),
                                QStringLiteral("Read and write the settings in <file>."),
                                QStringLiteral("file")};
    QCommandLineOption passwordFile{
        QStringLiteral("password-file"),
        QStringLiteral("With --headless: the FTP password is the first line of <file>, "
                       "which only its owner may read."),
        QStringLiteral("file")};
};

void describe(QCommandLineParser &parser, const Options &options)
{
    parser.setApplicationDescription(
        QStringLiteral("Publishes this machine's public address by FTP.\n"
                       "Without --headless it opens its window; \"-service\" there shows the "
                       "lookup-service choice."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({options.headless, options.once, options.force, options.dryRun,
                       options.settings, options.passwordFile});
}

// The service switch is the window's own and goes to it untouched; the parser would read
// "-service" as seven short options.
QStringList withoutServiceSwitch(QStringList arguments)
{
    arguments.removeIf([](const QString &a) { return tolvane::app::isServiceSwitch(a); });
    return arguments;
}

int usageError(const QString &text)
{
    std::fprintf(stderr, "tolvane: %s\nTry 'tolvane --help'.\n", qPrintable(text));
    return tolvane::app::ExitBadSettings;
}

void nameApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("tolvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
}

int runWithoutWindow(int argc, char **argv)
{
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

    tolvane::app::HeadlessOptions headless;
    headless.once = parser.isSet(options.once);
    headless.force = parser.isSet(options.force);
    headless.dryRun = parser.isSet(options.dryRun);
    if (parser.isSet(options.passwordFile))
        headless.passwordFile = parser.value(options.passwordFile);
    return tolvane::app::runHeadless(QCoreApplication::arguments(), headless);
}

} // namespace

int main(int argc, char **argv)
{
    // Neither help nor the service needs a display.
    if (hasArgument(argc, argv,
                    {"--headless", "-h", "--help", "-?", "--help-all", "-v", "--version"}))
        return runWithoutWindow(argc, argv);

    if (!displayAvailable(argc, argv)) {
        std::fputs("tolvane: no display available (DISPLAY and WAYLAND_DISPLAY are not set); "
                   "start it inside a desktop session, or use --headless.\n",
                   stderr);
        return EXIT_FAILURE;
    }
    tolvane::app::Application app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));

    // Qt has taken its own options (-platform and the like) out of the arguments by now.
    QCommandLineParser parser;
    const Options options;
    describe(parser, options);
    if (!parser.parse(withoutServiceSwitch(QCoreApplication::arguments())))
        return usageError(parser.errorText());
    for (const QCommandLineOption *headlessOnly :
         {&options.once, &options.force, &options.dryRun, &options.passwordFile}) {
        if (parser.isSet(*headlessOnly))
            return usageError(QStringLiteral("--%1 works with --headless only")
                                  .arg(headlessOnly->names().constFirst()));
    }

    tolvane::app::TForm1 form1(QCoreApplication::arguments());
    // A failure ends start-up there; the window opens as far as it got.
    tolvane::app::guarded([&form1] { form1.FormCreate(); })();
    tolvane::viewer::TForm2 form2(&form1);
    form1.setViewer(&form2);
    form1.show();
    return app.exec();
}
