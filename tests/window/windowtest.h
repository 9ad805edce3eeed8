#pragma once

// What the window tests share: the dialogs answered in the user's place, and the
// activity log read back line by line.

#include "common/testserver.h"
#include "window/dialogs.h"
#include "window/tform1.h"

#include <QFile>
#include <QListWidget>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <initializer_list>

namespace windowtest {

// Answers the file dialogs in the user's place and keeps what the program showed.
class AnsweringDialogs : public tolvane::app::Dialogs
{
public:
    void showMessage(QWidget *, const QString &text) override { messages << text; }

    bool ask(QWidget *, const QString &question) override
    {
        questions << question;
        return askAnswer;
    }

    std::optional<QString> openFile(QWidget *,
                                    const tolvane::app::FileDialogRequest &request) override
    {
        openRequests << request;
        return openAnswer;
    }

    std::optional<QString> saveFile(QWidget *,
                                    const tolvane::app::FileDialogRequest &request) override
    {
        saveRequests << request;
        return saveAnswer;
    }

    QStringList messages;
    QStringList questions;
    bool askAnswer = false;
    QList<tolvane::app::FileDialogRequest> openRequests;
    QList<tolvane::app::FileDialogRequest> saveRequests;
    std::optional<QString> openAnswer;
    std::optional<QString> saveAnswer;
};

inline QStringList lines(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *t : texts)
        list << QString::fromUtf8(t);
    return list;
}

// The suffixes of the log lines from `first` on: each line less its time stamp. Every
// suffix begins with " :", ": " or "+++", none of which a time stamp holds.
inline QStringList logSuffixes(const tolvane::app::TForm1 &form, int first = 0)
{
    static const QStringList starts{QStringLiteral(" :"), QStringLiteral(": "),
                                    QStringLiteral("+++")};
    QStringList suffixes;
    for (int i = first; i < form.ListBox1->count(); ++i) {
        const QString line = form.ListBox1->item(i)->text();
        qsizetype at = -1;
        for (const QString &start : starts) {
            const qsizetype found = line.indexOf(start);
            if (found >= 0 && (at < 0 || found < at))
                at = found;
        }
        suffixes << (at < 0 ? line : line.mid(at));
    }
    return suffixes;
}

// A file's bytes; empty when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

inline TestServer ftpServer(const QTemporaryDir &root, const QStringList &extra = {})
{
    return TestServer(QStringLiteral("ftp_server.py"),
                      QStringList{QStringLiteral("--root"), root.path()} + extra);
}

inline void showAndActivate(QWidget &window)
{
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

} // namespace windowtest
