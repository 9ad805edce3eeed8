#pragma once

#include "ui_tform2.h"

#include <QDialog>
#include <QString>
#include <exception>
#include <functional>
#include <stdexcept>

namespace tolvane::viewer {

// What the viewer reads from the main window, asked afresh by each handler.
struct ViewerSource
{
    bool scriptMode = false;   // "Create JS file" is checked
    bool templateMode = false; // "Use template" is checked
    QString templatePath;
    QString outputPath;
};

// A file that exists but could not be opened or read; what() is the message shown.
class ReadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The viewer window: shows the output file and, in template mode, the template. It
// never changes a file. Created once; its text, size and button states stay from one
// showing to the next.
class TForm2 : public QDialog, public ::Ui::TForm2
{
    Q_OBJECT

public:
    explicit TForm2(QWidget *parent = nullptr);

    void setSource(std::function<ViewerSource()> source);
    // Where a failed read is reported; until one is set, a one-line message box.
    void setFailureHandler(std::function<void(const std::exception &)> handler);

    // The handlers throw ReadError; the window's own wiring reports it.
    void FormShow();
    void btnTemplateClick();
    void btnOutputClick();
    void Button1Click();

    // Replaces Memo1's text by the file's 8-bit text, one line per line of the file.
    void loadFile(const QString &path);

    // The client area the controls were placed for.
    static constexpr QSize DesignClientSize{521, 378};

public slots:
    // Only "OK" closes the window: Escape and a close request from the window
    // manager both end here and change nothing.
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void run(void (TForm2::*handler)());
    void setUpLook();

    std::function<ViewerSource()> m_source;
    std::function<void(const std::exception &)> m_reportFailure;
    QRect m_memo1Rect, m_button1Rect;
};

} // namespace tolvane::viewer
