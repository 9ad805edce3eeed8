/*
 * Routes every message, question and file choice through one replaceable Dialogs object. A
 * file-scope WidgetDialogs built on QMessageBox and QFileDialog is the default, and setInstance
 * swaps in another. Both file methods share one helper that differs only in accept mode.
 * toQtNameFilters turns the program's "description|patterns" pairs into the ";;" list that helper
 * hands to Qt.
 */
#include "window/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace tolvane::app {

namespace {

class WidgetDialogs : public Dialogs
{
public:
    void showMessage(QWidget *parent, const QString &text) override
    {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Tolvane"), text, QMessageBox::Ok,
                        parent);
        box.exec();
    }

    bool ask(QWidget *parent, const QString &question) override
    {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Tolvane"), question,
                        QMessageBox::Yes | QMessageBox::No, parent);
        // Enter answers No, so Yes comes only from choosing it.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }

    std::optional<QString> openFile(QWidget *parent, const FileDialogRequest &request) override
    {
        return run(parent, request, QFileDialog::AcceptOpen);
    }

    std::optional<QString> saveFile(QWidget *parent, const FileDialogRequest &request) override
    {
        return run(parent, request, QFileDialog::AcceptSave);
    }

private:
    static std::optional<QString> run(QWidget *parent, const FileDialogRequest &request,
                                      QFileDialog::AcceptMode mode)
    {
        QFileDialog dialog(parent, request.title, request.directory);
        dialog.setAcceptMode(mode);
        // An open dialog that takes the name of a file not yet there.
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilters(toQtNameFilters(request.filter).split(QStringLiteral(";;")));
        dialog.setDefaultSuffix(request.defaultSuffix);
        if (!request.selectedFile.isEmpty())
            dialog.selectFile(request.selectedFile);
        // A cancelled dialog, or an accepted one that reports no file, gives nullopt; the check
        // also keeps constFirst off an empty list.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().constFirst();
    }
};

WidgetDialogs widgetDialogs;
Dialogs *current = &widgetDialogs;

} // namespace

Dialogs &Dialogs::instance()
{
    return *current;
}

void Dialogs::setInstance(Dialogs *dialogs)
{
    // nullptr puts the built-in widget dialogs back, so instance() always has an object to return.
    current = dialogs ? dialogs : &widgetDialogs;
}

QString toQtNameFilters(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    // Walks the pairs two at a time; a trailing description with no patterns is dropped. For "Logs
    // (*.log)|*.log;*.txt" the result is "Logs (*.log *.txt)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts.at(i + 1);
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        // Qt reads the patterns from the parentheses of the description; give it the
        // real ones, whatever the description says.
        QString description = parts.at(i);
        const qsizetype open = description.lastIndexOf(QLatin1Char('('));
        if (open >= 0)
            description.truncate(open);
        filters << description.trimmed() + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
    return filters.join(QStringLiteral(";;"));
}

} // namespace tolvane::app
