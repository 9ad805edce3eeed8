#include "publish/textfile.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

void writeNewFile(const QString &path, const QByteArray &bytes)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw FileError::cannotCreate(path, errno);
    qsizetype done = 0;
    errno = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    const int writeErrno = done < bytes.size() ? (errno != 0 ? errno : EIO) : 0;
    const bool closed = ::close(fd) == 0;
    if (writeErrno != 0 || !closed) {
        const int reason = writeErrno != 0 ? writeErrno : errno;
        ::unlink(name.constData()); // a half-written file would never be written again
        throw FileError::cannotCreate(path, reason);
    }
}

} // namespace tolvane::publish
