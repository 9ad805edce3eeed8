/*
 * Turns text taken from lookup pages into checked IPv4 or IPv6 addresses, and names the ranges
 * that visitors from the Internet cannot reach. The checks first filter the characters and then
 * parse with inet_pton. The IPv6 checks also require the text to equal what inet_ntop prints back,
 * so each address has one accepted spelling. extractAddress cuts the candidate out of a page by
 * its PageLayout, and isAcceptableLookupAnswer or plainTextAddress decide whether it may be used.
 * UnreachableAddressNotice keeps the last address it was given, so a reason is reported once per
 * change of address.
 */
#include "address/addresstext.h"

#include <arpa/inet.h>

namespace tolvane::address {

std::optional<QByteArray> extractAddress(const QByteArray &page, const PageLayout &layout)
{
    const qsizetype markerPos = page.indexOf(layout.marker) + 1; // 1-based, 0 when absent
    const qsizetype start = markerPos + layout.skip - 1;         // 0-based scan start
    // A start equal to the size passes this test and yields an empty text rather than nullopt.
    if (start > page.size())
        return std::nullopt;
    qsizetype end = page.indexOf(layout.terminator, start);
    if (end < 0)
        end = page.size();
    return page.mid(start, end - start);
}

bool isDottedQuad(const QByteArray &text)
{
    // inet_pton alone would do, but keep the check independent of libc quirks about
    // anything other than digits and dots.
    if (text.isEmpty() || text.size() > 15)
        return false;
    for (const char c : text) {
        if (c != '.' && (c < '0' || c > '9'))
            return false;
    }
    in_addr parsed{};
    return inet_pton(AF_INET, text.constData(), &parsed) == 1;
}

bool isCanonicalIPv6(const QByteArray &text)
{
    if (text.isEmpty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    // Only what the canonical form can hold, so that no dotted tail, zone id or bracket
    // gets as far as the parser.
    for (const char c : text) {
        if (c != ':' && (c < '0' || c > '9') && (c < 'a' || c > 'f'))
            return false;
    }
    in6_addr parsed{};
    if (inet_pton(AF_INET6, text.constData(), &parsed) != 1)
        return false;
    char canonical[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &parsed, canonical, sizeof canonical))
        return false;
    // "2001:0db8::1" parses but prints back as "2001:db8::1", so it fails this comparison.
    return text == canonical;
}

namespace {

bool isGlobalUnicastIPv6(const QByteArray &text)
{
    if (!isCanonicalIPv6(text))
        return false;
    in6_addr parsed{};
    // The same call has just succeeded inside isCanonicalIPv6, so the result is not checked again.
    inet_pton(AF_INET6, text.constData(), &parsed);
    // The top three bits 001 select 2000::/3, so first bytes 0x20 to 0x3F pass.
    return (parsed.s6_addr[0] & 0xE0) == 0x20;
}

} // namespace

bool isAcceptableLookupAnswer(const QByteArray &text, Family family)
{
    if (family == Family::IPv6)
        return isGlobalUnicastIPv6(text);
    if (!isDottedQuad(text))
        return false;
    in_addr parsed{};
    inet_pton(AF_INET, text.constData(), &parsed);
    const quint32 a = ntohl(parsed.s_addr);
    const quint32 first = a >> 24;
    if (first == 0 || first == 127 || first >= 224)
        return false;
    // Any 169.254.x.x address has 0xA9FE, that is (169 << 8) | 254, in its upper 16 bits.
    if ((a >> 16) == ((169u << 8) | 254u))
        return false;
    return true;
}

std::optional<QByteArray> plainTextAddress(const QByteArray &page, Family family)
{
    const QByteArray text = page.trimmed();
    if (!isAcceptableLookupAnswer(text, family))
        return std::nullopt;
    return text;
}

namespace {

std::optional<QByteArray> unreachableIPv6Reason(const QByteArray &address)
{
    if (!isCanonicalIPv6(address))
        return std::nullopt;
    in6_addr parsed{};
    inet_pton(AF_INET6, address.constData(), &parsed);
    const quint8 *b = parsed.s6_addr;
    // Matches a first byte of 0xFC or 0xFD.
    if ((b[0] & 0xFE) == 0xFC)
        return QByteArray("a unique-local address (fc00::/7)");
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
        return QByteArray("a link-local address (fe80::/10)");
    return std::nullopt;
}

} // namespace

std::optional<QByteArray> unreachableAddressReason(const QByteArray &address)
{
    // Any colon routes the text to the IPv6 check, which gives nullopt for text that is not
    // canonical IPv6.
    if (address.contains(':'))
        return unreachableIPv6Reason(address);
    if (!isDottedQuad(address))
        return std::nullopt;
    in_addr parsed{};
    inet_pton(AF_INET, address.constData(), &parsed);
    const quint32 a = ntohl(parsed.s_addr);
    struct Range
    {
        quint32 base;
        int bits;
        const char *reason;
    };
    static constexpr Range ranges[] = {
        {0x0A000000u, 8, "a private address (10.0.0.0/8)"},
        {0xAC100000u, 12, "a private address (172.16.0.0/12)"},
        {0xC0A80000u, 16, "a private address (192.168.0.0/16)"},
        {0x64400000u, 10, "a shared address of the provider's network (100.64.0.0/10)"},
        {0xA9FE0000u, 16, "a link-local address (169.254.0.0/16)"},
    };
    for (const Range &r : ranges) {
        if ((a >> (32 - r.bits)) == (r.base >> (32 - r.bits)))
            return QByteArray(r.reason);
    }
    return std::nullopt;
}

std::optional<QByteArray> UnreachableAddressNotice::check(const QByteArray &address)
{
    // The address is remembered whether or not it is new or unreachable. A first call, with
    // nothing remembered, always counts as new.
    const bool isNew = m_last != address;
    m_last = address;
    if (!isNew)
        return std::nullopt;
    return unreachableAddressReason(address);
}

} // namespace tolvane::address
