/*
 * Reads the command line once into a CommandLine. The window's service switch is taken out first,
 * the rest goes through a QCommandLineParser set up by describe, and the flags, the password file
 * and the settings file are read from it. Unknown options and positional words are collected as
 * ignored, and a positional word becomes the error only when the parser reported none.
 */
#include "service/commandline.h"

#include "service/options.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace tolvane::app {

bool isServiceSwitch(const QString &argument)
{
    // A lead sign and the seven letters of "service" make eight, so "--service" and "-services",
    // at nine each, are refused here.
    if (argument.size() != 8)
        return false;
    const QChar lead = argument.front();
    return (lead == QLatin1Char('-') || lead == QLatin1Char('/')) &&
           QStringView(argument).mid(1).compare(QLatin1String("service"), Qt::CaseInsensitive) == 0;
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine line;
    line.arguments = arguments;
    // The service switch is the window's own; the parser would take it for an option. The
    // program's own name is no argument.
    QStringList rest = arguments.mid(0, 1);
    for (const QString &argument : arguments.mid(1)) {
        if (isServiceSwitch(argument))
            line.serviceSwitch = true;
        else
            rest << argument;
    }

    QCommandLineParser parser;
    const Options options;
    describe(parser, options);
    // "-services" is one word, as the service switch is, not eight letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    if (!parser.parse(rest))
        line.error = parser.errorText();

    line.help = parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"));
    line.version = parser.isSet(QStringLiteral("version"));
    line.headless.once = parser.isSet(options.once);
    line.headless.force = parser.isSet(options.force);
    line.headless.dryRun = parser.isSet(options.dryRun);
    if (parser.isSet(options.passwordFile))
        line.headless.passwordFile = parser.value(options.passwordFile);
    line.service = parser.isSet(options.headless) || line.headless.once || line.headless.force ||
                   line.headless.dryRun || line.help || line.version;
    // An option that names no file (the last word) is set without a value.
    if (const QStringList files = parser.values(options.settings); !files.isEmpty())
        line.settingsFile = files.constLast();
    else if (parser.isSet(options.settings))
        line.settingsFile = QString();

    const QStringList unknown = parser.unknownOptionNames();
    // The program's name is skipped; for "--foo=1" the text after '=' and the leading dashes are
    // cut, giving "foo" to look up among the parser's unknown names, while words without a dash
    // are left to the positional list.
    for (const QString &argument : rest.mid(1)) {
        const QString name =
            argument.section(u'=', 0, 0).remove(QRegularExpression(QStringLiteral("^-+")));
        if (argument.startsWith(u'-') && unknown.contains(name))
            line.ignored << argument;
    }
    line.ignored << parser.positionalArguments();
    // The window never reads a password file, so one that was given is listed for it as ignored
    // even though the parser accepted it.
    if (line.headless.passwordFile)
        line.ignored << QStringLiteral("--password-file");
    // The parser's own error wins; of several stray words only the first is named.
    if (line.error.isEmpty() && !parser.positionalArguments().isEmpty())
        line.error =
            QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().constFirst());
    return line;
}

} // namespace tolvane::app
