// Feeds arbitrary bytes to the lookup-page reading: both services' page layouts, the
// check of what a page may hand over as the address, and the reachability warning.
// Each is compared with a plain model written from the rules, not from the code: an
// address is four decimal numbers 0 to 255 without leading zeros, some ranges refused.

#include "address/addresstext.h"
#include "address/lookup.h"

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    const std::optional<QByteArray> reason = unreachableAddressReason(text);
    if (reason.has_value() != modelUnreachable(view) || (reason && reason->isEmpty()))
        __builtin_trap();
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
