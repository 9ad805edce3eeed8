#pragma once

#include <QByteArray>
#include <QString>
#include <climits>
#include <optional>
#include <span>
#include <variant>

namespace tolvane::settings {

// One field per key of the settings file, holding its default until loaded. Text is
// 8-bit bytes, as in the file.
struct Settings
{
    QByteArray LocalFile;
    bool AutoStart = false;
    bool Minimize = false;
    int Interval = 0;
    QByteArray LastUploaded;
    bool Comments = true;
    QByteArray Host;
    QByteArray Username;
    // As stored: the password scrambled by EnDeCrypt, or empty (none remembered, or kept
    // in the keyring). Bytes the file cannot carry are escaped in the file only.
    QByteArray Password;
    QByteArray Directory;
    QByteArray File;
    bool SavePass = false;
    bool Passive = false; // plain FTP: passive data connections
    bool CreateJS = true;
    bool UseTemplate = false;
    bool Router = false;
    bool WhatismyIP = true;
    bool DynDns = false;

    // Lookup URLs that replace the built-in ones; read when present and not empty, never
    // written (saving leaves them in the file as they are).
    std::optional<QByteArray> DynDnsURL;
    std::optional<QByteArray> WhatismyIPURL;
    // Set by hand, read only, like the URLs: an FTPS server's trusted key ("sha256//..."),
    // an SFTP private key file.
    std::optional<QByteArray> TLSPin;
    std::optional<QByteArray> KeyFile;
    // Read only: 0 turns off asking the other lookup service when the chosen one fails.
    bool LookupFallback = true;
    // Read only: 0 replaces the remote file in place instead of sending it under a
    // temporary name and renaming that over it.
    bool AtomicUpload = true;
    // Read only: how long a lookup may take in all, in seconds (1 to 3600), when set.
    std::optional<int> LookupTimeLimit;
    // The address family published: 4, or 6 for IPv6 (any other value reads as 4).
    // Written only when it is 6 or the file already holds it, so that a file of someone
    // who never chose stays as it was.
    int Family = 4;
    // Read only, in [System]: a program run after each change of the publishing state,
    // and 0 to keep the window from telling the desktop's notifications.
    std::optional<QByteArray> Hook;
    bool Notify = true;
    // Read only, in [Remote]: where visitors fetch the uploaded file; each upload is read
    // back from there.
    std::optional<QByteArray> PublicURL;

    bool operator==(const Settings &) const = default;
};

enum class ValueKind { Text, Boolean, Integer };

// One key of the file. Defaults are the initial values of Settings' fields.
struct SettingKey
{
    const char *section;
    const char *name;
    std::variant<QByteArray Settings::*, bool Settings::*, int Settings::*> field;
    // Integers only: a value read outside these bounds is taken as the nearer one.
    int minimum = INT_MIN;
    int maximum = INT_MAX;

    ValueKind kind() const { return ValueKind(field.index()); }
};

inline constexpr int MaxInterval = 36000;

// The keys in the order they are read and written; controls are applied in this order.
std::span<const SettingKey> settingKeys();

// Missing file or key: the default. A file that exists but cannot be read gives the
// defaults too, as a missing one would.
Settings loadSettings(const QString &path);

// Reads the file as it is now, so that keys and lines of others survive, sets every key
// in table order and writes the file atomically. Throws SettingsWriteError ("Unable to
// write to <path>"); the old file is then unchanged.
void saveSettings(const QString &path, const Settings &settings);

// Every byte replaced by its complement; its own inverse.
QByteArray EnDeCrypt(const QByteArray &text);

// How a scrambled password is kept in the file. The scrambled form of some bytes is a
// byte no line can carry (0xFF becomes a zero byte, 0xF5 a line feed, 0xF2 a carriage
// return) or one that reading drops (0xDF a space, 0xF6 a tab, at either end). Those
// bytes, and 0xFF itself, are written as 0xFF and the byte with bit 6 flipped. The
// scramble of a password can only hold 0xFF where the password held a zero byte, which
// no password does, so a value written before this escape reads as before, and a value
// without such bytes is written exactly as before.
QByteArray encodeStoredPassword(const QByteArray &scrambled);
QByteArray decodeStoredPassword(const QByteArray &stored);

// The checked states of a pair of radio buttons after their keys are applied in order:
// checking one unchecks the other, unchecking checks nothing. Both true ends with the
// second checked; both false with neither.
struct RadioPair
{
    bool first;
    bool second;
};
RadioPair appliedRadioPair(bool first, bool second);

} // namespace tolvane::settings
