/*
 * Reads the two options needed before any full parsing: the service switch and the settings file.
 * Both scans skip the first entry, the program itself.
 */
#include "app/commandline.h"

namespace tolvane::app {

bool isServiceSwitch(const QString &argument)
{
    // Eight characters: one lead character and the seven of "service".
    if (argument.size() != 8)
        return false;
    const QChar lead = argument.front();
    return (lead == QLatin1Char('-') || lead == QLatin1Char('/')) &&
           QStringView(argument).mid(1).compare(QLatin1String("service"), Qt::CaseInsensitive) == 0;
}

bool hasServiceSwitch(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (isServiceSwitch(arguments.at(i)))
            return true;
    }
    return false;
}

std::optional<QString> settingsFileOption(const QStringList &arguments)
{
    const QString option = QStringLiteral("--settings");
    std::optional<QString> file;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // The ++i consumes the next argument as the file name, so in "--settings --settings=a" the
        // file is "--settings=a". As the last argument, the option gives an empty text.
        if (argument == option)
            file = ++i < arguments.size() ? arguments.at(i) : QString();
        else if (argument.startsWith(option + QLatin1Char('=')))
            file = argument.mid(option.size() + 1);
    }
    return file;
}

} // namespace tolvane::app
