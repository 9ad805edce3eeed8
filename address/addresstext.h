#pragma once

#include <QByteArray>
#include <optional>

namespace tolvane::address {

// The address that means "no Internet connection" everywhere in the program.
inline constexpr char NoConnectionAddress[] = "127.0.0.1";

// The address family the program publishes; IPv4 unless the settings choose IPv6.
enum class Family { IPv4, IPv6 };

// Where a lookup page carries the address: the text after the marker's first
// occurrence, `skip` characters on from the marker's first character, up to the
// terminator.
struct PageLayout
{
    QByteArray marker;
    int skip;
    char terminator;
};

// Collects the address text from a lookup page. Positions count from 1 and a missing
// marker counts as position 0, so the scan then starts at the skip-th character. Text
// without a terminator is collected to the end of the page. No text at all, because
// the page ends before the scan start, gives nullopt.
std::optional<QByteArray> extractAddress(const QByteArray &page, const PageLayout &layout);

// True for four decimal numbers 0 to 255 joined by dots, without leading zeros.
bool isDottedQuad(const QByteArray &text);

// True for an IPv6 address in the one text form inet_ntop gives it: lower-case hex
// without leading zeros, the longest run of zeros as "::". Brackets, zone ids, upper
// case and the dotted forms (::ffff:1.2.3.4) are not that form.
bool isCanonicalIPv6(const QByteArray &text);

// What a lookup page may hand over as the address. IPv4: a dotted-decimal address that
// can be someone's public address (not in 0/8, 127/8, 169.254/16 or 224/3). IPv6: a
// canonical global unicast address (2000::/3).
// Anything else, markup or script text included, must never reach the output file.
bool isAcceptableLookupAnswer(const QByteArray &text, Family family = Family::IPv4);

// A page that is nothing but an address: the whole body, white space around it trimmed,
// when that is an acceptable answer of the family. Many services answer this way.
std::optional<QByteArray> plainTextAddress(const QByteArray &page, Family family);

// Why visitors from the Internet cannot reach an address: it lies in a private
// (10/8, 172.16/12, 192.168/16), shared (100.64/10, a provider's carrier-grade NAT) or
// link-local (169.254/16) range, or is a unique-local (fc00::/7) or link-local
// (fe80::/10) IPv6 address. Nullopt for any other text, empty text included.
std::optional<QByteArray> unreachableAddressReason(const QByteArray &address);

// Says once per new address why it cannot be reached: the same address detected again
// and again is warned about only the first time; after another address it counts as new.
class UnreachableAddressNotice
{
public:
    std::optional<QByteArray> check(const QByteArray &address);

private:
    std::optional<QByteArray> m_last;
};

} // namespace tolvane::address
