/*
 * Names the program for Qt, sets up its command-line help and reports usage errors.
 */
#include "service/options.h"

#include "service/headless.h"

#include <QCoreApplication>
#include <cstdio>

namespace tolvane::app {

void nameApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("tolvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
}

void describe(QCommandLineParser &parser, const Options &options)
{
    parser.setApplicationDescription(
        QStringLiteral("Publishes this machine's public address by FTP.\n"
                       "Without --headless it opens its window; \"-service\" there shows the "
                       "lookup-service choice."));
    parser.addHelpOption();
    parser.addVersionOption();
    // The options appear in --help in this order.
    parser.addOptions({options.headless, options.once, options.force, options.dryRun,
                       options.settings, options.passwordFile});
}

int usageError(const QString &text)
{
    std::fprintf(stderr, "tolvane: %s\nTry 'tolvane --help'.\n", qPrintable(text));
    // A bad command line shares exit status 2 with unusable settings.
    return ExitBadSettings;
}

} // namespace tolvane::app
