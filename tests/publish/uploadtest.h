#pragma once

// What the upload tests share: the session's reports recorded as short words, and a
// file read back for comparing.

#include "publish/ftpupload.h"

#include <QByteArrayList>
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
                                const tolvane::publish::UploadRequest &request, QByteArray *reason)
{
    Recorder recorder(upload);
    try {
        upload.upload(request);
        recorder.events << "done";
    } catch (const tolvane::publish::UploadError &e) {
        recorder.events << "error";
        if (reason)
            *reason = e.what();
    }
    upload.quit();
    return recorder.events;
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

} // namespace uploadtest
