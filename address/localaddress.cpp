#include "address/localaddress.h"

#include "address/addresstext.h"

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

} // namespace

QByteArray GetLocalAddress()
{
    char name[128] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result)
        return {};
    QByteArray found;
    for (const addrinfo *i = result; i && found.isEmpty(); i = i->ai_next) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(i->ai_addr);
        if (!isLoopback(sin->sin_addr))
            found = toText(sin->sin_addr);
    }
    freeaddrinfo(result);

    if (found.isEmpty())
        found = firstInterfaceAddress();
    if (found.isEmpty())
        found = NoConnectionAddress;
    return found;
}

} // namespace tolvane::address
