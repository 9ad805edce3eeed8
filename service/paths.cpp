#include "service/paths.h"

#include "plugins/module.h"
#include "publish/filenames.h"
#include "service/commandline.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <unistd.h>

namespace tolvane::app {

namespace {

// The command users type: the window derives its files from it too.
QString commandProgram()
{
    const std::string path = plugins::commandProgram();
    return path.empty() ? QCoreApplication::applicationFilePath()
                        : QFile::decodeName(QByteArray::fromStdString(path));
}

// The file name in the program's folder, or in the user's own one when that cannot be
// written.
QString besideProgram(const QString &name, QStandardPaths::StandardLocation fallback)
{
    const QString dir = QFileInfo(commandProgram()).absolutePath();
    if (::access(QFile::encodeName(dir).constData(), W_OK) == 0)
        return QDir(dir).filePath(name);
    const QString own = QStandardPaths::writableLocation(fallback);
    QDir().mkpath(own);
    return QDir(own).filePath(name);
}

} // namespace

QString executableDerivedPath(const QString &extension, QStandardPaths::StandardLocation fallback)
{
    const QString program = QFileInfo(commandProgram()).fileName();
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

QString settingsPath(const CommandLine &commandLine)
{
    const std::optional<QString> &file = commandLine.settingsFile;
    if (file && !file->isEmpty())
        return QFileInfo(*file).absoluteFilePath();
    return executableDerivedPath(QStringLiteral(".ini"), QStandardPaths::AppConfigLocation);
}

} // namespace tolvane::app
