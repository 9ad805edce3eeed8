#include "app/commandline.h"

namespace tolvane::app {

bool isServiceSwitch(const QString &argument)
{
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

} // namespace tolvane::app
