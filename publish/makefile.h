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
    QByteArray address; // written as given, empty or "127.0.0.1" included
    OutputMode mode = OutputMode::None;
    bool comments = false; // script mode: write the comment block
    QByteArray remoteFile; // script mode: named in one comment line
    QString templatePath;  // template mode: the file to fill in
    QString outputPath;
};

// Writes the output file anew, every line ending in CR LF.
// Script mode never fails: a failure leaves whatever was written so far.
// Template mode throws FileError (after closing what it opened); the output is created
// before the template is opened, so a missing template leaves an empty output file.
// When the output cannot be created, its earlier content stays.
void Makefile(const OutputRequest &request);

} // namespace tolvane::publish
