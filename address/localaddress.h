#pragma once

#include <QByteArray>

namespace tolvane::address {

// The machine's own address: the first IPv4 address of its host name that is not a
// loopback address (Debian-style systems map the name to 127.0.1.1); else the first
// IPv4 address of an interface that is up and not loopback; else "127.0.0.1". Empty
// when the host name cannot be had or does not resolve.
QByteArray GetLocalAddress();

} // namespace tolvane::address
