// Feeds arbitrary bytes to the readers of server and user text in the upload: as a 257
// reply (the directory name, quotes doubled inside it), as the Host text and as an SSH
// server's key. The same bytes serve as all of them, so a seed of one kind exercises the
// other readers as well.

#include "publish/ftpupload.h"
#include "publish/hosttrust.h"
#include "publish/remotehost.h"

#include <QByteArray>
#include <algorithm>
#include <cstdint>

using tolvane::publish::directoryFromReply;
using tolvane::publish::parseRemoteHost;
using tolvane::publish::RemoteEndpoint;
using tolvane::publish::sshFingerprint;
using tolvane::publish::Transport;
using tolvane::publish::UploadError;

namespace {

// A name as a server writes it in a 257 reply.
QByteArray quoted(const QByteArray &name)
{
    QByteArray q = name;
    q.replace('"', "\"\"");
    return '"' + q + '"';
}

bool isControl(char c)
{
    return uchar(c) < 0x20 || uchar(c) == 0x7f;
}

void checkReply(const QByteArray &reply)
{
    const QByteArray directory = directoryFromReply(reply);
    if (directory.size() > reply.size())
        __builtin_trap();
    if (!directory.isEmpty() && !reply.contains('"'))
        __builtin_trap();
    // What comes out, quoted again, reads back the same.
    if (directoryFromReply("257 " + quoted(directory) + " is current.") != directory)
        __builtin_trap();
    // Any bytes as a name, quoted by the server, come back whole, whatever follows.
    if (directoryFromReply("257 " + quoted(reply) + " created") != reply ||
        directoryFromReply("257 " + quoted(reply)) != reply)
        __builtin_trap();
}

QByteArray schemeOf(Transport t)
{
    switch (t) {
    case Transport::Ftp:
        return {};
    case Transport::Ftps:
        return "ftps://";
    case Transport::Sftp:
        return "sftp://";
    }
    __builtin_trap();
}

void checkHost(const QByteArray &text)
{
    RemoteEndpoint e;
    try {
        e = parseRemoteHost(text);
    } catch (const UploadError &) {
        return;
    }
    if (e.host.isEmpty() || e.port < 1 || e.port > 65535)
        __builtin_trap();
    for (const char c : e.host) {
        if (isControl(c) || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == ' ')
            __builtin_trap();
    }
    // Brackets only as the pair around an IPv6 address, so that libcurl reads the host
    // and port of its URL as they were parsed here.
    const bool bracketed = e.host.startsWith('[');
    const QByteArray inner = bracketed ? e.host.mid(1, e.host.size() - 2) : e.host;
    if (bracketed && (!e.host.endsWith(']') || inner.isEmpty()))
        __builtin_trap();
    if (inner.contains('[') || inner.contains(']') || (!bracketed && inner.contains(':')))
        __builtin_trap();
    const QByteArray lower = text.toLower();
    const Transport expected = lower.startsWith("ftps://")   ? Transport::Ftps
                               : lower.startsWith("sftp://") ? Transport::Sftp
                                                             : Transport::Ftp;
    if (e.transport != expected)
        __builtin_trap();
    // Written out again with its port, it reads the same.
    const RemoteEndpoint again =
        parseRemoteHost(schemeOf(e.transport) + e.host + ':' + QByteArray::number(e.port));
    if (again.transport != e.transport || again.host != e.host || again.port != e.port)
        __builtin_trap();
}

// As ssh shows it: "SHA256:" and 43 characters of unpadded base64.
void checkFingerprint(const QByteArray &keyBlob)
{
    const QByteArray f = sshFingerprint(keyBlob);
    if (!f.startsWith("SHA256:") || f.size() != 7 + 43)
        __builtin_trap();
    for (const char c : f.mid(7)) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/'))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    checkReply(text);
    checkHost(text);
    checkFingerprint(text);
    return 0;
}
