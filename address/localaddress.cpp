/*
 * Finds the machine's own address for either family without asking any outside service. IPv4 goes
 * through the host name's resolution and, failing that, through the interface list from
 * getifaddrs. IPv6 reads /proc/net/if_inet6 and picks one global address among the interfaces that
 * are up and not loopback. chooseGlobalIPv6Address takes the file text and the interface names as
 * plain arguments, and globalIPv6Address only gathers those inputs for it. Each list obtained from
 * libc is freed before its function returns.
 */
#include "address/localaddress.h"

#include "address/addresstext.h"

#include <QFile>
#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

namespace tolvane::address {

namespace {

bool isLoopback(const in_addr &a)
{
    return (ntohl(a.s_addr) >> 24) == 127;
}

QByteArray toText(const in_addr &a)
{
    char buffer[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a, buffer, sizeof buffer))
        return {};
    return QByteArray(buffer);
}

QByteArray firstInterfaceAddress()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    QByteArray found;
    // The loop stops at the first address found. Entries without an address, or of another family,
    // are skipped.
    for (const ifaddrs *i = list; i && found.isEmpty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto *sin = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        if (!isLoopback(sin->sin_addr))
            found = toText(sin->sin_addr);
    }
    freeifaddrs(list);
    return found;
}

QByteArrayList usableInterfaces()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    QByteArrayList names;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        // getifaddrs gives one entry per address, so an interface can appear several times; each
        // name is kept once.
        if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK) && i->ifa_name &&
            !names.contains(i->ifa_name))
            names.append(i->ifa_name);
    }
    freeifaddrs(list);
    return names;
}

// Flags of /proc/net/if_inet6 (the kernel's IFA_F_*, low byte).
constexpr unsigned FlagTemporary = 0x01;
constexpr unsigned FlagOptimistic = 0x04;
constexpr unsigned FlagDadFailed = 0x08;
constexpr unsigned FlagDeprecated = 0x20;
constexpr unsigned FlagTentative = 0x40;
constexpr unsigned FlagPermanent = 0x80;
constexpr unsigned ScopeGlobal = 0x00;

} // namespace

std::optional<QByteArray> chooseGlobalIPv6Address(const QByteArray &ifInet6,
                                                  const QByteArrayList &usableInterfaces)
{
    struct Candidate
    {
        bool permanent;
        QByteArray hex;
        QByteArray text;
    };
    std::optional<Candidate> best;
    for (const QByteArray &line : ifInet6.split('\n')) {
        // address, interface index, prefix length, scope, flags, name
        const QByteArrayList f = line.simplified().split(' ');
        // Requires six fields and a 32-digit address; blank and malformed lines drop out here.
        if (f.size() != 6 || f[0].size() != 32)
            continue;
        bool ok = false;
        const unsigned scope = f[3].toUInt(&ok, 16);
        if (!ok || scope != ScopeGlobal)
            continue;
        const unsigned flags = f[4].toUInt(&ok, 16);
        if (!ok || (flags & (FlagTemporary | FlagOptimistic | FlagDadFailed | FlagDeprecated |
                             FlagTentative)))
            continue;
        if (!usableInterfaces.contains(f[5]))
            continue;
        const QByteArray bytes = QByteArray::fromHex(f[0]);
        // fromHex skips characters that are not hex digits. The round trip therefore rejects such
        // a field instead of reading a shorter address.
        if (bytes.size() != 16 || bytes.toHex() != f[0].toLower())
            continue;
        in6_addr a{};
        std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char *>(a.s6_addr));
        char buffer[INET6_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET6, &a, buffer, sizeof buffer))
            continue;
        // Unique-local addresses carry global scope too: the range decides.
        const QByteArray text(buffer);
        // inet_ntop already gives the canonical form, so this call in effect tests the 2000::/3
        // range.
        if (!isAcceptableLookupAnswer(text, Family::IPv6))
            continue;
        const Candidate c{(flags & FlagPermanent) != 0, bytes.toHex(), text};
        // A permanent address beats one that is not. Between equals the lower hex wins, and since
        // both are 32 lower-case digits, text order is numeric order: ...0001 beats ...0002
        // whatever order the lines come in.
        if (!best || (c.permanent && !best->permanent) ||
            (c.permanent == best->permanent && c.hex < best->hex))
            best = c;
    }
    if (!best)
        return std::nullopt;
    return best->text;
}

std::optional<QByteArray> globalIPv6Address()
{
    QFile file(QStringLiteral("/proc/net/if_inet6"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt; // no IPv6 in this kernel
    return chooseGlobalIPv6Address(file.readAll(), usableInterfaces());
}

QByteArray GetLocalAddress(Family family)
{
    if (family == Family::IPv6)
        return globalIPv6Address().value_or(QByteArray(NoConnectionAddress));

    char name[128] = {};
    // The buffer is zeroed and one byte less is passed, so a truncated name still ends with a
    // null.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from listing each address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    // A host name that does not resolve returns empty here, without trying the interfaces.
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result)
        return {};
    QByteArray found;
    for (const addrinfo *i = result; i && found.isEmpty(); i = i->ai_next) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(i->ai_addr);
        if (!isLoopback(sin->sin_addr))
            found = toText(sin->sin_addr);
    }
    freeaddrinfo(result);

    // The fallbacks apply in order: first the host name's addresses, then an interface's address,
    // then the no-connection address.
    if (found.isEmpty())
        found = firstInterfaceAddress();
    if (found.isEmpty())
        found = NoConnectionAddress;
    return found;
}

} // namespace tolvane::address
