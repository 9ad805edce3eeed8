#include "app/paths.h"

#include "app/commandline.h"
#include "publish/filenames.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <unistd.h>

namespace tolvane::app {

namespace {

// The file name in the program's folder, or in the user's own one when that cannot be
// written.
QString besideProgram(const QString &name, QStandardPaths::StandardLocation fallback)
{
    const QString dir = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath();
    if (::access(QFile::encodeName(dir).constData(), W_OK) == 0)
        return QDir(dir).filePath(name);
    const QString own = QStandardPaths::writableLocation(fallback);
    QDir().mkpath(own);
    return QDir(own).filePath(name);
}

} // namespace

QString executableDerivedPath(const QString &extension, QStandardPaths::StandardLocation fallback)
{
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return besideProgram(publish::changeFileExt(program, extension), fallback);
}

QString outputPath(const QString &settingsPath)
{
    const QString name =
        publish::changeFileExt(QFileInfo(settingsPath).fileName(), QStringLiteral(".tmp"));
    const QString path = besideProgram(name, QStandardPaths::CacheLocation);
    // A settings file that itself ends in ".tmp" must never be written over.
    return QFileInfo(path) == QFileInfo(settingsPath) ? path + QStringLiteral(".tmp") : path;
}

QString settingsPath(const QStringList &arguments)
{
    const std::optional<QString> file = settingsFileOption(arguments);
    if (file && !file->isEmpty())
        return QFileInfo(*file).absoluteFilePath();
    return executableDerivedPath(QStringLiteral(".ini"), QStandardPaths::AppConfigLocation);
}

} // namespace tolvane::app
