#include "publish/textfile.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolvane::publish {

namespace {

FileError failure(const char *action, const QString &path, int errorNumber)
{
    return FileError(std::string("Cannot ") + action + " file \"" +
                     QFile::encodeName(path).toStdString() + "\". " + std::strerror(errorNumber));
}

} // namespace

FileError FileError::cannotCreate(const QString &path, int errorNumber)
{
    return failure("create", path, errorNumber);
}

FileError FileError::cannotOpen(const QString &path, int errorNumber)
{
    return failure("open", path, errorNumber);
}

FileError FileError::cannotRead(const QString &path, int errorNumber)
{
    return failure("read", path, errorNumber);
}

FileError FileError::cannotWrite(const QString &path, int errorNumber)
{
    return failure("write", path, errorNumber);
}

void writeLines(const QString &path, const QByteArrayList &lines)
{
    // stdio rather than QFile: errno then names the system's reason for the message.
    FILE *f = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!f)
        throw FileError::cannotCreate(path, errno);
    bool ok = true;
    for (const QByteArray &line : lines) {
        if (std::fwrite(line.constData(), 1, size_t(line.size()), f) != size_t(line.size()) ||
            std::fwrite("\r\n", 1, 2, f) != 2) {
            ok = false;
            break;
        }
    }
    const int writeErrno = errno;
    if (std::fclose(f) != 0 && ok)
        throw FileError::cannotCreate(path, errno);
    if (!ok)
        throw FileError::cannotCreate(path, writeErrno);
}

} // namespace tolvane::publish
