#pragma once

#include "publish/uploaderror.h"

#include <QByteArray>

namespace tolvane::publish {

enum class Transport { Ftp, Ftps, Sftp };

// Where the Host text says to upload to: "host[:port]" is plain FTP, "ftps://host[:port]"
// FTP with explicit TLS, "sftp://host[:port]" SFTP.
struct RemoteEndpoint
{
    Transport transport = Transport::Ftp;
    QByteArray host; // for libcurl's URL: an IPv6 address keeps its brackets
    long port = 21;
};

// Reads the Host text. Throws UploadError for control characters, an unknown scheme, a
// path or user part, or a bad port.
RemoteEndpoint parseRemoteHost(const QByteArray &text);

namespace detail {

// The host as people write it: an IPv6 address without its brackets.
QByteArray bareHost(const QByteArray &host);

} // namespace detail

} // namespace tolvane::publish
