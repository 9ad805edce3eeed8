#include "app/paths.h"

#include "app/commandline.h"
#include "publish/filenames.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <unistd.h>

namespace tolvane::app {

QString executableDerivedPath(const QString &extension, QStandardPaths::StandardLocation fallback)
{
    const QFileInfo program(QCoreApplication::applicationFilePath());
    const QString name = publish::changeFileExt(program.fileName(), extension);
    const QString dir = program.absolutePath();
    if (::access(QFile::encodeName(dir).constData(), W_OK) == 0)
        return QDir(dir).filePath(name);
    const QString own = QStandardPaths::writableLocation(fallback);
    QDir().mkpath(own);
    return QDir(own).filePath(name);
}

QString settingsPath(const QStringList &arguments)
{
    const std::optional<QString> file = settingsFileOption(arguments);
    if (file && !file->isEmpty())
        return QFileInfo(*file).absoluteFilePath();
    return executableDerivedPath(QStringLiteral(".ini"), QStandardPaths::AppConfigLocation);
}

} // namespace tolvane::app
