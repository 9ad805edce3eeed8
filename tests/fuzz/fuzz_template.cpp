// Feeds arbitrary bytes to the template writer as a template file and checks its output
// against a plain line-by-line model of the same rules, plus invariants that hold for
// any input.

#include "publish/outputwriter.h"
#include "publish/textfile.h"

#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

using tolvane::publish::Makefile;
using tolvane::publish::OutputMode;

namespace {

const std::string Address = "1.2.3.4";

// Whole lines in memory: slow for huge templates, but easy to check by eye. Library
// searches rather than byte loops keep the instrumented harness out of the profile.
std::string expectedOutput(const std::string &in)
{
    std::string out;
    size_t pos = 0;
    while (pos < in.size() && in[pos] != 26) {
        const size_t lf = in.find('\n', pos);
        const size_t end = lf == std::string::npos ? in.size() : lf;
        std::string text = in.substr(pos, end - pos);
        pos = lf == std::string::npos ? in.size() : lf + 1;
        const size_t eot = text.find('\x1a');
        if (eot != std::string::npos)
            text.resize(eot);
        std::erase(text, '\r');
        for (size_t i = 0;;) {
            const size_t brace = text.find('{', i);
            if (brace == std::string::npos || brace + 4 > text.size()) {
                out.append(text, i);
                break;
            }
            if ((text[brace + 1] | 0x20) == 'i' && (text[brace + 2] | 0x20) == 'p' &&
                text[brace + 3] == '}') {
                out.append(text, i, brace - i).append(Address);
                i = brace + 4;
            } else {
                out.append(text, i, brace + 1 - i);
                i = brace + 1;
            }
        }
        out += "\r\n";
    }
    return out;
}

bool hasPlaceholder(const std::string &s)
{
    for (size_t i = s.find('{'); i != std::string::npos; i = s.find('{', i + 1)) {
        if (i + 4 <= s.size() && (s[i + 1] == 'i' || s[i + 1] == 'I') &&
            (s[i + 2] == 'p' || s[i + 2] == 'P') && s[i + 3] == '}')
            return true;
    }
    return false;
}

bool onlyCrLfLineEnds(const std::string &s)
{
    for (size_t i = s.find_first_of("\r\n"); i != std::string::npos;
         i = s.find_first_of("\r\n", i + 2)) {
        if (s[i] != '\r' || i + 1 == s.size() || s[i + 1] != '\n')
            return false;
    }
    return s.empty() || (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0);
}

bool writeFile(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::string readFile(const std::string &path)
{
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        __builtin_trap();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    if (!dir.isValid())
        __builtin_trap();
    const QString tplPath = dir.filePath(QStringLiteral("page.htm"));
    const QString outPath = dir.filePath(QStringLiteral("out.tmp"));

    std::string input(reinterpret_cast<const char *>(data), size);
    // A first byte ending in three 1 bits puts the input just around the writer's 64 KiB
    // read boundary, at an offset of its choosing, so that state carried across reads is
    // fuzzed too. Only now and then: the padding costs time.
    if (size > 0 && (data[0] & 7) == 7)
        input = std::string(65536 - 33 + (data[0] >> 3), 'x') + '\n' + input;
    if (!writeFile(tplPath.toStdString(), input))
        __builtin_trap();

    try {
        Makefile({QByteArray::fromStdString(Address), OutputMode::Template, false, "page.htm",
                  tplPath, outPath});
    } catch (const tolvane::publish::FileError &) {
        __builtin_trap();
    }
    const std::string output = readFile(outPath.toStdString());

    if (!onlyCrLfLineEnds(output))
        __builtin_trap();
    if (output.find('\x1a') != std::string::npos)
        __builtin_trap();
    if (hasPlaceholder(output)) // "1.2.3.4" holds none of "{IP}"'s characters
        __builtin_trap();
    if (output != expectedOutput(input))
        __builtin_trap();
    return 0;
}
