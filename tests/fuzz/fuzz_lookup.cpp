// Feeds arbitrary bytes to the lookup-page reading: both services' page layouts, the
// check of what a page may hand over as the address (either family, marker or plain
// text), and the reachability warning. Each is compared with a plain model written from
// the rules, not from the code: an IPv4 address is four decimal numbers 0 to 255 without
// leading zeros, some ranges refused; an IPv6 address is eight groups in their one
// canonical text, in 2000::/3.

#include "address/addresstext.h"
#include "address/lookup.h"

#include <QByteArray>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace tolvane::address;

namespace {

// The four numbers of a dotted-decimal address, or nullopt.
std::optional<uint32_t> modelAddress(std::string_view s)
{
    uint32_t address = 0;
    int parts = 0;
    size_t i = 0;
    while (true) {
        const size_t dot = s.find('.', i);
        const std::string_view part = s.substr(i, dot == std::string_view::npos ? s.npos : dot - i);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return std::nullopt;
        uint32_t n = 0;
        for (const char c : part) {
            if (c < '0' || c > '9')
                return std::nullopt;
            n = n * 10 + uint32_t(c - '0');
        }
        if (n > 255 || ++parts > 4)
            return std::nullopt;
        address = address << 8 | n;
        if (dot == std::string_view::npos)
            break;
        i = dot + 1;
    }
    if (parts != 4)
        return std::nullopt;
    return address;
}

bool modelAcceptable(std::string_view s)
{
    const std::optional<uint32_t> a = modelAddress(s);
    if (!a)
        return false;
    const uint32_t first = *a >> 24;
    return first != 0 && first != 127 && first < 224 && (*a >> 16) != 0xA9FE;
}

bool modelUnreachable(std::string_view s)
{
    const std::optional<uint32_t> a = modelAddress(s);
    if (!a)
        return false;
    return (*a >> 24) == 10 || (*a >> 20) == 0xAC1 || (*a >> 16) == 0xC0A8 ||
           (*a >> 22) == (0x64400000u >> 22) || (*a >> 16) == 0xA9FE;
}

using Groups = std::array<uint32_t, 8>;

// The groups of IPv6 text made of hex groups and at most one "::", or nullopt.
std::optional<Groups> modelGroups(std::string_view s)
{
    std::vector<uint32_t> head, tail;
    bool gap = false;
    std::vector<uint32_t> *into = &head;
    size_t i = 0;
    if (s.substr(0, 2) == "::") {
        gap = true;
        into = &tail;
        i = 2;
    }
    while (i < s.size()) {
        size_t j = i;
        uint32_t value = 0;
        while (j < s.size() && j - i < 5 &&
               ((s[j] >= '0' && s[j] <= '9') || (s[j] >= 'a' && s[j] <= 'f'))) {
            value = value * 16 + uint32_t(s[j] <= '9' ? s[j] - '0' : s[j] - 'a' + 10);
            ++j;
        }
        if (j == i || j - i > 4)
            return std::nullopt;
        into->push_back(value);
        if (j == s.size())
            break;
        if (s[j] != ':')
            return std::nullopt;
        if (s.substr(j, 2) == "::") {
            if (gap)
                return std::nullopt;
            gap = true;
            into = &tail;
            i = j + 2;
        } else {
            i = j + 1;
            if (i == s.size())
                return std::nullopt; // a single trailing colon
        }
    }
    const size_t count = head.size() + tail.size();
    if (gap ? count > 7 : count != 8)
        return std::nullopt;
    Groups g{};
    for (size_t k = 0; k < head.size(); ++k)
        g[k] = head[k];
    for (size_t k = 0; k < tail.size(); ++k)
        g[8 - tail.size() + k] = tail[k];
    return g;
}

// The text of the groups as an IPv6 address is canonically written: the first longest
// run of two or more zero groups as "::", every group in lower case without leading
// zeros. The C library writes ::a.b.c.d and ::ffff:a.b.c.d with a dotted tail, so
// those have no text of this kind at all.
std::optional<std::string> modelCanonical(const Groups &g)
{
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[size_t(j)] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    if (bestLength < 2)
        bestStart = -1;
    if (bestStart == 0 && (bestLength == 6 || (bestLength == 5 && g[5] == 0xffff)))
        return std::nullopt;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        static constexpr char Hex[] = "0123456789abcdef";
        std::string group;
        for (uint32_t v = g[size_t(i)]; v; v >>= 4)
            group.insert(group.begin(), Hex[v & 15]);
        out += group.empty() ? "0" : group;
    }
    return out;
}

std::optional<Groups> modelIPv6(std::string_view s)
{
    const std::optional<Groups> g = modelGroups(s);
    if (!g)
        return std::nullopt;
    const std::optional<std::string> canonical = modelCanonical(*g);
    if (!canonical || *canonical != s)
        return std::nullopt;
    return g;
}

bool modelAcceptable6(std::string_view s)
{
    const std::optional<Groups> g = modelIPv6(s);
    return g && ((*g)[0] >> 13) == 1;
}

bool modelUnreachable6(std::string_view s)
{
    const std::optional<Groups> g = modelIPv6(s);
    return g && (((*g)[0] >> 9) == (0xfc00 >> 9) || ((*g)[0] >> 6) == (0xfe80 >> 6));
}

std::string_view modelTrimmed(std::string_view s)
{
    auto blank = [](char c) {
        return c == ' ' || (c >= '\t' && c <= '\r');
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::optional<std::string> modelExtract(std::string_view page, const PageLayout &layout)
{
    const size_t found =
        page.find(std::string_view(layout.marker.constData(), size_t(layout.marker.size())));
    const size_t markerPos = found == std::string_view::npos ? 0 : found + 1;
    const size_t start = markerPos + size_t(layout.skip) - 1;
    if (start > page.size())
        return std::nullopt;
    const size_t end = page.find(layout.terminator, start);
    return std::string(page.substr(start, end == std::string_view::npos ? page.npos : end - start));
}

void checkAnswer(const QByteArray &text)
{
    const std::string_view view(text.constData(), size_t(text.size()));
    const bool acceptable = isAcceptableLookupAnswer(text);
    if (acceptable != modelAcceptable(view))
        __builtin_trap();
    if (isDottedQuad(text) != modelAddress(view).has_value())
        __builtin_trap();
    if (isCanonicalIPv6(text) != modelIPv6(view).has_value())
        __builtin_trap();
    if (isAcceptableLookupAnswer(text, Family::IPv6) != modelAcceptable6(view))
        __builtin_trap();
    const std::optional<QByteArray> reason = unreachableAddressReason(text);
    if (reason.has_value() != (modelUnreachable(view) || modelUnreachable6(view)) ||
        (reason && reason->isEmpty()))
        __builtin_trap();

    const std::string_view trimmed = modelTrimmed(view);
    for (const Family family : {Family::IPv4, Family::IPv6}) {
        const bool expected =
            family == Family::IPv6 ? modelAcceptable6(trimmed) : modelAcceptable(trimmed);
        const std::optional<QByteArray> plain = plainTextAddress(text, family);
        if (plain.has_value() != expected)
            __builtin_trap();
        if (plain && std::string_view(plain->constData(), size_t(plain->size())) != trimmed)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The page is a view of the fuzzer's own buffer, with no terminating zero after it,
    // so that a read past its end is caught.
    const QByteArray page =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::string_view view(reinterpret_cast<const char *>(data), size);

    for (const LookupService &service : {dynDnsService(), whatismyipService()}) {
        const std::optional<QByteArray> text = extractAddress(page, service.layout);
        const std::optional<std::string> expected = modelExtract(view, service.layout);
        if (text.has_value() != expected.has_value())
            __builtin_trap();
        if (!text)
            continue;
        if (text->toStdString() != *expected)
            __builtin_trap();
        checkAnswer(*text);
    }
    // The whole input as the address text too: most inputs then reach the number rules.
    checkAnswer(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
