#pragma once

#include <QByteArrayList>
#include <QString>
#include <stdexcept>

namespace tolvane::publish {

// A file that could not be created, opened, read or written; what() is the message
// shown to the user.
class FileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;

    // "Cannot create file "<path>". <reason>", the reason being the system's words.
    static FileError cannotCreate(const QString &path, int errorNumber);
    // The same wording for a file that exists but cannot be opened, read or written.
    static FileError cannotOpen(const QString &path, int errorNumber);
    static FileError cannotRead(const QString &path, int errorNumber);
    static FileError cannotWrite(const QString &path, int errorNumber);
};

// A file written anew in full or not at all. The bytes go to a new temporary file beside
// it (created exclusively, so never through a link), and only commit() renames that over
// the name, once every write, the flush and the close succeeded. A failure throws
// FileError for the file's own name and leaves whatever it held before; so does a link,
// a folder or anything else that is not a regular file in its place.
class AtomicFile
{
public:
    explicit AtomicFile(const QString &path);
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile(); // without commit(), the temporary file goes

    void write(const char *data, size_t size);
    void write(const QByteArray &bytes) { write(bytes.constData(), size_t(bytes.size())); }
    void commit();

private:
    QString m_path;
    QByteArray m_temporary;
    int m_fd = -1;
};

// Writes the lines to the file, each followed by CR LF, replacing what it held.
// Throws FileError::cannotCreate when the file cannot be created or written.
void writeLines(const QString &path, const QByteArrayList &lines);

// Creates the file with these bytes; an existing file is never replaced. On a failure
// nothing is left behind and FileError::cannotCreate is thrown.
void writeNewFile(const QString &path, const QByteArray &bytes);

} // namespace tolvane::publish
