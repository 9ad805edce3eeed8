/*
 * Builds FileError messages from a verb, a path and the system's reason, and writes files in three
 * ways. AtomicFile writes into an exclusive temporary file beside the target and renames it over
 * the name only in commit(); without that call, its destructor closes and deletes the temporary.
 * writeLines overwrites the file in place through stdio. writeNewFile creates the file exclusively
 * and deletes a partly written one.
 */
#include "publish/textfile.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::publish {

namespace {

FileError failure(const char *action, const QString &path, int errorNumber)
{
    // For example: Cannot open file "in.htm". No such file or directory.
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

AtomicFile::AtomicFile(const QString &path)
    : m_path(path), m_temporary(QFile::encodeName(path) + ".XXXXXX")
{
    // mkostemp replaces the trailing XXXXXX inside m_temporary's own buffer, so afterwards
    // m_temporary holds the temporary file's real name, which the destructor and commit use.
    m_fd = ::mkostemp(m_temporary.data(), O_CLOEXEC);
    if (m_fd < 0)
        throw FileError::cannotCreate(path, errno);
}

AtomicFile::~AtomicFile()
{
    // commit() sets m_fd to -1 before closing, so a descriptor is never closed twice.
    if (m_fd >= 0)
        ::close(m_fd);
    // Cleared only after a successful rename; otherwise the temporary file, finished or not, is
    // deleted here.
    if (!m_temporary.isEmpty())
        ::unlink(m_temporary.constData());
}

void AtomicFile::write(const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno, so EIO is reported for it.
        if (n <= 0) // a short write is followed by the error that explains it
            throw FileError::cannotWrite(m_path, n < 0 ? errno : EIO);
        data += n;
        size -= size_t(n);
    }
}

void AtomicFile::commit()
{
    const int fd = m_fd;
    // Cleared first: even if close fails, the destructor does not close the descriptor again,
    // though it still deletes the temporary.
    m_fd = -1;
    // Some file systems report a failed write only here.
    if (::close(fd) != 0)
        throw FileError::cannotWrite(m_path, errno);
    const QByteArray name = QFile::encodeName(m_path);
    struct stat st;
    // lstat examines the name itself rather than what a link points to. When nothing exists under
    // the name yet, lstat fails and the rename goes ahead.
    if (::lstat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw FileError(std::string("Cannot create file \"") + name.toStdString() +
                        "\". A link, a folder or another non-regular file is in its place");
    }
    if (::rename(m_temporary.constData(), name.constData()) != 0)
        throw FileError::cannotCreate(m_path, errno);
    m_temporary.clear();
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
    // Saved before fclose, which may overwrite errno.
    const int writeErrno = errno;
    // A close failure is reported only when every write succeeded; otherwise the write's own
    // reason is given.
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
    // Reset so that a write returning zero, which sets no errno, is reported as EIO below.
    errno = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    // For example, with 10 bytes and a write that returns -1 with ENOSPC after 4 are done,
    // writeErrno is ENOSPC; when all 10 are written, it is 0.
    const int writeErrno = done < bytes.size() ? (errno != 0 ? errno : EIO) : 0;
    const bool closed = ::close(fd) == 0;
    if (writeErrno != 0 || !closed) {
        // With no write error, the failure came from close, and errno still holds close's reason.
        const int reason = writeErrno != 0 ? writeErrno : errno;
        ::unlink(name.constData()); // a half-written file would never be written again
        throw FileError::cannotCreate(path, reason);
    }
}

} // namespace tolvane::publish
