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

// Writes the lines to the file, each followed by CR LF, replacing what it held.
// Throws FileError::cannotCreate when the file cannot be created or written.
void writeLines(const QString &path, const QByteArrayList &lines);

// Creates the file with these bytes; an existing file is never replaced. On a failure
// nothing is left behind and FileError::cannotCreate is thrown.
void writeNewFile(const QString &path, const QByteArray &bytes);

} // namespace tolvane::publish
