#pragma once

#include "service/commandline.h"

#include <QByteArray>
#include <QString>

namespace tolvane::app {

// The exit statuses of the headless service.
inline constexpr int ExitDone = 0;        // published, nothing to do, or stopped by a signal
inline constexpr int ExitFailed = 1;      // the detection or the upload failed
inline constexpr int ExitBadSettings = 2; // the settings cannot publish, or a bad command line

// Runs the service without a window, logging to standard output: one check (interval 0
// or once) or the schedule until SIGTERM or SIGINT. Needs a QCoreApplication. Returns the
// exit status.
int runHeadless(const CommandLine &commandLine);

// The password in a file readable by its owner only: its first line. Throws
// std::runtime_error with the reason when the file cannot be used.
QByteArray readPasswordFile(const QString &path);

} // namespace tolvane::app
