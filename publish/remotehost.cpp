#include "publish/remotehost.h"

#include <algorithm>

namespace tolvane::publish {

namespace {

bool isControl(char c)
{
    return uchar(c) < 0x20 || uchar(c) == 0x7f;
}

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address.
RemoteEndpoint parseAuthority(const QByteArray &text, Transport transport, long defaultPort)
{
    RemoteEndpoint e;
    e.transport = transport;
    e.port = defaultPort;
    if (text.isEmpty())
        throw UploadError("no host name given");
    for (const char c : text) {
        // Each of these characters would start a path, query, fragment or user part once the host
        // is put into a URL.
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == ' ')
            throw UploadError("the host may hold only a name or address and a port, not \"" +
                              text.toStdString() + "\"");
    }
    QByteArray portText;
    bool hasPort = false;
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        if (close < 0)
            throw UploadError("the IPv6 address in the host lacks its closing bracket");
        // The brackets stay in the host: "[::1]:8080" gives host "[::1]" and port text "8080".
        e.host = text.left(close + 1);
        const QByteArray rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(':'))
                throw UploadError("unexpected text after the IPv6 address in the host");
            portText = rest.mid(1);
            hasPort = true;
        }
    } else if (text.count(':') > 1) {
        // Two or more colons without brackets are read as an IPv6 address, so "fe80::1:21" is
        // taken as an address and never as a port.
        e.host = "[" + text + "]"; // a bare IPv6 address: no port
    } else if (const qsizetype colon = text.indexOf(':'); colon >= 0) {
        e.host = text.left(colon);
        portText = text.mid(colon + 1);
        hasPort = true;
    } else {
        e.host = text;
    }
    // Covers "[]", and also ":21", whose host part is empty.
    if (e.host.isEmpty() || e.host == "[]")
        throw UploadError("no host name given");
    // A bracket anywhere but around an IPv6 address would have libcurl read another host
    // or port out of the URL than the ones taken here.
    const QByteArray inner = e.host.startsWith('[') ? e.host.mid(1, e.host.size() - 2) : e.host;
    if (inner.contains('[') || inner.contains(']'))
        throw UploadError("the host holds a bracket outside the pair around an IPv6 address");
    if (hasPort) {
        bool ok = false;
        const uint p = portText.toUInt(&ok);
        // "host:" leaves empty port text, which toUInt refuses. "host:0" and "host:70000" fail the
        // range check, and a leading plus is refused by its own test.
        if (!ok || p == 0 || p > 65535 || portText.startsWith('+'))
            throw UploadError("the port in the host must be a number from 1 to 65535");
        e.port = long(p);
    }
    return e;
}

} // namespace

RemoteEndpoint parseRemoteHost(const QByteArray &text)
{
    if (std::any_of(text.begin(), text.end(), isControl))
        throw UploadError("the host holds a control character");
    const qsizetype scheme = text.indexOf("://");
    if (scheme < 0)
        return parseAuthority(text, Transport::Ftp, 21);
    const QByteArray name = text.left(scheme).toLower();
    const QByteArray rest = text.mid(scheme + 3);
    if (name == "ftps")
        return parseAuthority(rest, Transport::Ftps, 21);
    if (name == "sftp")
        return parseAuthority(rest, Transport::Sftp, 22);
    throw UploadError("unknown kind of server \"" + text.left(scheme).toStdString() +
                      "://\": write the host alone for FTP, or start it with ftps:// or sftp://");
}

namespace detail {

QByteArray bareHost(const QByteArray &host)
{
    // Expects a host as parseAuthority builds it, which ends in ']' whenever it starts with '[':
    // "[::1]" gives "::1".
    return host.startsWith('[') ? host.mid(1, host.size() - 2) : host;
}

} // namespace detail

} // namespace tolvane::publish
