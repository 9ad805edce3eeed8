#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane::app {

// The exit statuses of the headless service.
inline constexpr int ExitDone = 0;        // published, nothing to do, or stopped by a signal
inline constexpr int ExitFailed = 1;      // the detection or the upload failed
inline constexpr int ExitBadSettings = 2; // the settings cannot publish, or a bad command line

struct HeadlessOptions
{
    bool once = false;   // one check, then exit, whatever the interval
    bool force = false;  // publish an unchanged address too
    bool dryRun = false; // write the output and print it instead of uploading
    std::optional<QString> passwordFile;
};

// Runs the service without a window, logging to standard output: one check (interval 0
// or once) or the schedule until SIGTERM or SIGINT. Needs a QCoreApplication; arguments
// are the program's, for "--settings FILE". Returns the exit status.
int runHeadless(const QStringList &arguments, const HeadlessOptions &options);

// The password in a file readable by its owner only: its first line. Throws
// std::runtime_error with the reason when the file cannot be used.
QByteArray readPasswordFile(const QString &path);

} // namespace tolvane::app
