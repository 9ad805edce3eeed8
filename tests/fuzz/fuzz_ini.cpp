// Parses arbitrary bytes as a settings file, sets values on top of it and checks that
// every value reads back as set (trimmed of blanks, cut at a line break and to 2047
// bytes), before and after a write-and-read of the whole file, and that whatever was in
// the file and not set reads the same as before.

#include "settings/inifile.h"
#include "settings/settings.h"

#include <QByteArray>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <map>
#include <string>
#include <utility>

using tolvane::settings::IniFile;

namespace {

// Names as the program's own are: letters and digits. Case is fuzzed, since names match
// without regard to it.
QByteArray name(FuzzedDataProvider &fuzz)
{
    static const char *const common[] = {"System", "Remote", "Interval", "Password", "Host", "K"};
    QByteArray n;
    if (fuzz.ConsumeBool()) {
        n = common[fuzz.ConsumeIntegralInRange<size_t>(0, std::size(common) - 1)];
    } else {
        for (char c : fuzz.ConsumeBytesAsString(fuzz.ConsumeIntegralInRange<size_t>(1, 6)))
            n += char('a' + (uint8_t(c) % 26));
        if (n.isEmpty()) // the input ran out
            n = "K";
    }
    for (char &c : n) {
        if (fuzz.ConsumeBool())
            c = (c >= 'a' && c <= 'z') ? char(c - 32) : (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    }
    return n;
}

QByteArray expectedValue(QByteArray v)
{
    const qsizetype cr = v.indexOf('\r');
    const qsizetype lf = v.indexOf('\n');
    if (cr >= 0 || lf >= 0)
        v.truncate(cr < 0 ? lf : lf < 0 ? cr : std::min(cr, lf));
    qsizetype b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t'))
        ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t'))
        --e;
    return v.mid(b, e - b).left(tolvane::settings::MaxValueLength);
}

using Names = std::pair<QByteArray, QByteArray>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fuzz(data, size);
    const std::string file = fuzz.ConsumeRandomLengthString(size);
    IniFile ini = IniFile::parse(QByteArray::fromStdString(file));

    // The file's own text survives a write and a read unchanged.
    const QByteArray written = ini.toBytes();
    if (IniFile::parse(written).toBytes() != written)
        __builtin_trap();

    std::map<Names, QByteArray> set;
    std::map<Names, std::optional<QByteArray>> untouched;
    while (fuzz.remaining_bytes() > 0) {
        Names names{name(fuzz), name(fuzz)};
        if (fuzz.ConsumeBool()) {
            // Looked at only, to see that setting other keys leaves it as it was.
            untouched.emplace(Names{names.first.toLower(), names.second.toLower()},
                              ini.value(names.first, names.second));
            continue;
        }
        const std::string raw = fuzz.ConsumeRandomLengthString(3000);
        const QByteArray value = QByteArray::fromStdString(raw);
        ini.setValue(names.first, names.second, value);
        set[{names.first.toLower(), names.second.toLower()}] = expectedValue(value);

        const QByteArray scrambled = tolvane::settings::EnDeCrypt(value);
        if (tolvane::settings::EnDeCrypt(scrambled) != value)
            __builtin_trap();
        const QByteArray stored = tolvane::settings::encodeStoredPassword(scrambled);
        if (tolvane::settings::decodeStoredPassword(stored) != scrambled || stored.contains('\0') ||
            stored.contains('\r') || stored.contains('\n') ||
            expectedValue(stored) != stored.left(tolvane::settings::MaxValueLength))
            __builtin_trap();
        tolvane::settings::readInt(value, 0);
    }

    const IniFile reread = IniFile::parse(ini.toBytes());
    for (const IniFile *file : {static_cast<const IniFile *>(&ini), &reread}) {
        for (const auto &[names, value] : set) {
            if (file->value(names.first, names.second) != value)
                __builtin_trap();
        }
        for (const auto &[names, value] : untouched) {
            if (!set.count(names) && file->value(names.first, names.second) != value)
                __builtin_trap();
        }
    }
    return 0;
}
