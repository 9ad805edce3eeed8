#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tolvane::app {

// "-service" or "/service" in any letter case, and nothing longer or shorter: the window's
// switch for the lookup-service panel.
bool isServiceSwitch(const QString &argument);

// What the service does beyond its schedule.
struct HeadlessOptions
{
    bool once = false;   // one check, then exit, whatever the interval
    bool force = false;  // publish an unchanged address too
    bool dryRun = false; // write the output and print it instead of uploading
    std::optional<QString> passwordFile;
};

// The program's command line, read once; the service and the window both take it.
struct CommandLine
{
    QStringList arguments; // as given, the program's own name first
    // The service is asked for: --headless, or an option only the service has (one check,
    // a forced one or a dry run), or help or the version.
    bool service = false;
    bool help = false;
    bool version = false;
    HeadlessOptions headless;
    // "--settings FILE", the last one when given more than once; an empty text when the
    // option names no file; nullopt without it.
    std::optional<QString> settingsFile;
    bool serviceSwitch = false;
    // What the window has no use for, in the order given.
    QStringList ignored;
    // Why the service cannot take this command line; empty when it can.
    QString error;
};

CommandLine parseCommandLine(const QStringList &arguments);

} // namespace tolvane::app
