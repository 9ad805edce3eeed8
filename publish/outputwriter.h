#pragma once

#include <QByteArray>
#include <QString>

namespace tolvane::publish {

enum class OutputMode {
    None, // neither radio button checked: nothing is written
    Script,
    Template,
};

// Everything Makefile reads from the window, taken at the time of writing.
struct OutputRequest
{
    QByteArray address; // written as given, empty or "127.0.0.1" included; the script
                        // puts an IPv6 address in brackets, as a URL needs
    OutputMode mode = OutputMode::None;
    bool comments = false; // script mode: write the comment block
    QByteArray remoteFile; // script mode: named in one comment line
    QString templatePath;  // template mode: the file to fill in
    QString outputPath;
};

// Writes the output file anew, every line ending in CR LF: in full, or not at all. Any
// failure (the template cannot be read, the output cannot be written in full) throws
// FileError and leaves the output file as it was.
void Makefile(const OutputRequest &request);

} // namespace tolvane::publish
