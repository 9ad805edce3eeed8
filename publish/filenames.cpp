/*
 * Implements the header's file-name rules by scanning each name backwards from its end;
 * changeFileExt and extractFileExt share extensionStart, so both agree on where an extension
 * begins.
 */
#include "publish/filenames.h"

#include <QFile>
#include <sys/stat.h>

namespace tolvane::publish {

namespace {

// Index of the last "." that no later backslash or ":" follows, else -1; for example "a.b\c" gives
// -1, while "dir/a.txt" gives 5 because "/" does not stop the scan.
qsizetype extensionStart(const QString &name)
{
    for (qsizetype i = name.size() - 1; i >= 0; --i) {
        const QChar c = name.at(i);
        if (c == u'.')
            return i;
        if (c == u'\\' || c == u':')
            return -1;
    }
    return -1;
}

} // namespace

QString changeFileExt(const QString &name, const QString &ext)
{
    const qsizetype dot = extensionStart(name);
    return (dot < 0 ? name : name.left(dot)) + ext;
}

QString extractFileExt(const QString &name)
{
    const qsizetype dot = extensionStart(name);
    return dot < 0 ? QString() : name.mid(dot);
}

QString extractFileName(const QString &path)
{
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        if (c == u'/' || c == u'\\' || c == u':')
            return path.mid(i + 1);
    }
    return path;
}

bool fileExists(const QString &name)
{
    if (name.isEmpty())
        return false;
    struct stat st;
    return ::stat(QFile::encodeName(name).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace tolvane::publish
