/*
 * Maps a settings INI file onto the Settings struct and back. The Keys table pairs each section
 * and key name with a member pointer of one of three types, and loadSettings and saveSettings walk
 * it in order, reading or writing each value by the type it holds. Keys outside the table are then
 * read by name, and saving writes only Family among them. Password is the one key that passes
 * through decodeStoredPassword when read and encodeStoredPassword when written.
 */
#include "settings/settings.h"

#include "settings/inifile.h"

#include <QLoggingCategory>
#include <algorithm>
#include <array>

// Only warnings and above from this category are shown unless logging rules enable more;
// loadSettings reports an unreadable file here.
Q_LOGGING_CATEGORY(lcSettingsFile, "tolvane.settings", QtWarningMsg)

namespace tolvane::settings {

namespace {

using S = Settings;

// Only Interval has bounds; every other entry keeps INT_MIN and INT_MAX, so the clamp in
// loadSettings leaves its value as read.
const std::array Keys = {
    SettingKey{"System", "LocalFile", &S::LocalFile},
    SettingKey{"System", "AutoStart", &S::AutoStart},
    SettingKey{"System", "Minimize", &S::Minimize},
    SettingKey{"System", "Interval", &S::Interval, 0, MaxInterval},
    SettingKey{"System", "LastUploaded", &S::LastUploaded},
    SettingKey{"System", "Comments", &S::Comments},
    SettingKey{"Remote", "Host", &S::Host},
    SettingKey{"Remote", "Username", &S::Username},
    SettingKey{"Remote", "Password", &S::Password},
    SettingKey{"Remote", "Directory", &S::Directory},
    SettingKey{"Remote", "File", &S::File},
    SettingKey{"Remote", "SavePass", &S::SavePass},
    SettingKey{"Remote", "Passive", &S::Passive},
    SettingKey{"System", "CreateJS", &S::CreateJS},
    SettingKey{"System", "UseTemplate", &S::UseTemplate},
    SettingKey{"System", "Router", &S::Router},
    SettingKey{"System", "WhatismyIP", &S::WhatismyIP},
    SettingKey{"System", "DynDns", &S::DynDns},
};

constexpr char EscapeByte = '\xFF';
constexpr char EscapeFlip = 0x40;

// Matched by member pointer, not by key name, so only the Remote/Password entry qualifies.
bool isPasswordKey(const SettingKey &key)
{
    return std::holds_alternative<QByteArray Settings::*>(key.field) &&
           std::get<QByteArray Settings::*>(key.field) == &Settings::Password;
}

// A key present with an empty value counts as absent, so a line "Hook=" behaves as if it were
// missing.
std::optional<QByteArray> nonEmpty(std::optional<QByteArray> value)
{
    if (value && value->isEmpty())
        return std::nullopt;
    return value;
}

} // namespace

std::span<const SettingKey> settingKeys()
{
    return Keys;
}

Settings loadSettings(const QString &path)
{
    Settings s;
    IniFile ini;
    // On a read error ini stays empty, so every value() below yields nullopt and each field keeps
    // its default.
    try {
        ini = IniFile::load(path);
    } catch (const SettingsReadError &e) {
        qCWarning(lcSettingsFile) << e.what() << "- using the defaults";
    }
    for (const SettingKey &key : Keys) {
        const std::optional<QByteArray> value = ini.value(key.section, key.name);
        if (auto text = std::get_if<QByteArray Settings::*>(&key.field)) {
            // A missing key keeps the field's default; for Password that default is passed through
            // decodeStoredPassword as well.
            QByteArray v = value.value_or(s.*(*text));
            s.*(*text) = isPasswordKey(key) ? decodeStoredPassword(v) : v;
        } else if (auto flag = std::get_if<bool Settings::*>(&key.field)) {
            s.*(*flag) = readBool(value, s.*(*flag));
        } else if (auto number = std::get_if<int Settings::*>(&key.field)) {
            // Example: Interval=50000 is clamped to MaxInterval, 36000, and Interval=-5 becomes 0.
            s.*(*number) = std::clamp(readInt(value, s.*(*number)), key.minimum, key.maximum);
        }
    }
    s.DynDnsURL = nonEmpty(ini.value("System", "DynDnsURL"));
    s.WhatismyIPURL = nonEmpty(ini.value("System", "WhatismyIPURL"));
    s.TLSPin = nonEmpty(ini.value("Remote", "TLSPin"));
    s.KeyFile = nonEmpty(ini.value("Remote", "KeyFile"));
    s.LookupFallback = readBool(ini.value("System", "LookupFallback"), true);
    s.AtomicUpload = readBool(ini.value("Remote", "AtomicUpload"), true);
    // Set only when the key has text: LookupTimeLimit=0 becomes 1 and 9000 becomes 3600, with 120
    // handed to readInt as its fallback.
    if (const std::optional<QByteArray> limit = nonEmpty(ini.value("System", "LookupTimeLimit")))
        s.LookupTimeLimit = std::clamp(readInt(limit, 120), 1, 3600);
    // A missing key or any number but 6 gives 4, so Family=5 is read as 4.
    s.Family = readInt(ini.value("System", "Family"), 4) == 6 ? 6 : 4;
    s.Hook = nonEmpty(ini.value("System", "Hook"));
    s.Notify = readBool(ini.value("System", "Notify"), true);
    s.PublicURL = nonEmpty(ini.value("Remote", "PublicURL"));
    return s;
}

void saveSettings(const QString &path, const Settings &settings)
{
    IniFile ini;
    // The file is read first so that keys outside the table, such as the ones only read by
    // loadSettings, are written back unchanged.
    try {
        ini = IniFile::load(path);
    } catch (const SettingsReadError &) {
        // Writing would replace what could not be read, others' keys with it.
        throw SettingsWriteError(path);
    }
    for (const SettingKey &key : Keys) {
        QByteArray value;
        if (auto text = std::get_if<QByteArray Settings::*>(&key.field))
            value =
                isPasswordKey(key) ? encodeStoredPassword(settings.*(*text)) : settings.*(*text);
        else if (auto flag = std::get_if<bool Settings::*>(&key.field))
            value = settings.*(*flag) ? "1" : "0";
        else if (auto number = std::get_if<int Settings::*>(&key.field))
            value = QByteArray::number(settings.*(*number));
        // Every table key is written, even one equal to its default, and booleans are written as 1
        // or 0.
        ini.setValue(key.section, key.name, value);
    }
    // Family=4 is written only when the file already had a Family line. Any value but 6 is saved
    // as 4.
    if (settings.Family != 4 || ini.value("System", "Family"))
        ini.setValue("System", "Family", QByteArray::number(settings.Family == 6 ? 6 : 4));
    ini.save(path);
}

QByteArray EnDeCrypt(const QByteArray &text)
{
    QByteArray out(text.size(), Qt::Uninitialized);
    std::transform(text.begin(), text.end(), out.begin(), [](char c) { return char(~c); });
    return out;
}

QByteArray encodeStoredPassword(const QByteArray &scrambled)
{
    QByteArray out;
    out.reserve(scrambled.size());
    for (qsizetype i = 0; i < scrambled.size(); ++i) {
        const char c = scrambled[i];
        // Blanks are escaped only at the first and last position, where reading would drop them,
        // and a one-byte value is both. Example: a scrambled line feed is written as 0xFF followed
        // by 0x4A.
        const bool atEnd = i == 0 || i == scrambled.size() - 1;
        if (c == '\0' || c == '\n' || c == '\r' || c == EscapeByte ||
            (atEnd && (c == ' ' || c == '\t')))
            out.append(EscapeByte).append(char(c ^ EscapeFlip));
        else
            out.append(c);
    }
    return out;
}

QByteArray decodeStoredPassword(const QByteArray &stored)
{
    QByteArray out;
    out.reserve(stored.size());
    for (qsizetype i = 0; i < stored.size(); ++i) {
        // A 0xFF as the last byte has nothing after it and is copied as it is.
        if (stored[i] == EscapeByte && i + 1 < stored.size())
            out.append(char(stored[++i] ^ EscapeFlip));
        else
            out.append(stored[i]);
    }
    return out;
}

// The second button is applied last, so it is the one left checked when both are set.
RadioPair appliedRadioPair(bool first, bool second)
{
    return {first && !second, second};
}

} // namespace tolvane::settings
