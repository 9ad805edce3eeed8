#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace tolvane::app {

// What a file dialog is asked to show. The filter is written as pairs of a
// description and its patterns, separated by "|": "Text files (*.txt)|*.txt".
struct FileDialogRequest
{
    QString title;
    QString filter;
    QString defaultSuffix; // without the dot
    QString directory;
    QString selectedFile; // the name chosen the time before, offered again
};

// The one way the program asks the user something or tells them something in a
// dialog, so that tests can answer in the user's place.
class Dialogs
{
public:
    virtual ~Dialogs() = default;

    // A one-line message box with an OK button.
    virtual void showMessage(QWidget *parent, const QString &text) = 0;
    // A question with Yes and No; true for Yes.
    virtual bool ask(QWidget *parent, const QString &question) = 0;
    // The chosen path, or nullopt when cancelled. The file need not exist.
    virtual std::optional<QString> openFile(QWidget *parent, const FileDialogRequest &request) = 0;
    virtual std::optional<QString> saveFile(QWidget *parent, const FileDialogRequest &request) = 0;

    static Dialogs &instance();
    // Not owned; nullptr restores the real dialogs.
    static void setInstance(Dialogs *dialogs);
};

// "Text files (*.txt)|*.txt" as a Qt name filter list.
QString toQtNameFilters(const QString &filter);

} // namespace tolvane::app
