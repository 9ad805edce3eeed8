#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace tolvane::app {

// The program's options, the same for the window and the headless service.
struct Options
{
    QCommandLineOption headless{
        QStringLiteral("headless"),
        QStringLiteral("Run without a window, logging to standard output.")};
    QCommandLineOption once{QStringLiteral("once"),
                            QStringLiteral("With --headless: one check, then exit.")};
    QCommandLineOption force{QStringLiteral("force"),
                             QStringLiteral("With --headless: publish an unchanged address too.")};
    QCommandLineOption dryRun{
        QStringLiteral("dry-run"),
        QStringLiteral("With --headless: write the output file and print it, upload nothing.")};
    QCommandLineOption settings{QStringLiteral("settings"),
                                QStringLiteral("Read and write the settings in <file>."),
                                QStringLiteral("file")};
    QCommandLineOption passwordFile{
        QStringLiteral("password-file"),
        QStringLiteral("With --headless: the FTP password is the first line of <file>, "
                       "which only its owner may read."),
        QStringLiteral("file")};
};

// Names the application (for --version and the standard folders).
void nameApplication();

// Gives the parser the description, --help, --version and the options.
void describe(QCommandLineParser &parser, const Options &options);

// Prints a command-line error with the hint to --help; returns the exit status for it.
int usageError(const QString &text);

} // namespace tolvane::app
