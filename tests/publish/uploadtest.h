#pragma once

// What the upload tests share: the session's reports recorded as short words, and a
// file read back for comparing.

#include "publish/ftpupload.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QObject>

namespace uploadtest {

// What the session reported, in order, as short words.
class Recorder : public QObject
{
public:
    explicit Recorder(tolvane::publish::FtpUpload &upload)
    {
        using tolvane::publish::FtpUpload;
        connect(&upload, &FtpUpload::connected, this, [this] { events << "connected"; });
        connect(&upload, &FtpUpload::currentDirectory, this,
                [this](const QByteArray &d) { events << "dir " + d; });
        connect(&upload, &FtpUpload::disconnected, this, [this] { events << "disconnected"; });
    }
    QByteArrayList events;
};

// Runs the upload as the window does: failures become an "error" entry, then quit().
inline QByteArrayList runUpload(tolvane::publish::FtpUpload &upload,
                                const tolvane::publish::UploadRequest &request, QByteArray *reason,
                                tolvane::publish::UploadOutcome *outcome = nullptr)
{
    Recorder recorder(upload);
    try {
        const tolvane::publish::UploadOutcome result = upload.upload(request);
        if (outcome)
            *outcome = result;
        recorder.events << "done";
    } catch (const tolvane::publish::UploadError &e) {
        recorder.events << "error";
        if (reason)
            *reason = e.what();
    }
    upload.quit();
    return recorder.events;
}

// The names in a remote directory, hidden ones included: a temporary copy left behind
// shows up here.
inline QStringList namesIn(const QString &directory)
{
    return QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

} // namespace uploadtest
