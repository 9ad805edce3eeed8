#pragma once

#include "address/addresstext.h"

#include <QByteArray>
#include <QByteArrayList>
#include <optional>

namespace tolvane::address {

// The machine's own address. IPv4: the first IPv4 address of its host name that is not
// a loopback address (Debian-style systems map the name to 127.0.1.1); else the first
// IPv4 address of an interface that is up and not loopback; else "127.0.0.1". Empty
// when the host name cannot be had or does not resolve. IPv6: globalIPv6Address(), else
// "127.0.0.1" (no connection, as everywhere else).
QByteArray GetLocalAddress(Family family = Family::IPv4);

// The global IPv6 address (2000::/3) of an interface that is up and not loopback, never
// a deprecated, tentative, failed or temporary (privacy) one. A statically configured
// address comes first; among equals the lowest, so the choice does not change with the
// order the kernel lists them in, nor when a privacy address comes or goes.
std::optional<QByteArray> globalIPv6Address();

// The same choice made from the text of /proc/net/if_inet6 and the names of the
// interfaces that are up and not loopback.
std::optional<QByteArray> chooseGlobalIPv6Address(const QByteArray &ifInet6,
                                                  const QByteArrayList &usableInterfaces);

} // namespace tolvane::address
