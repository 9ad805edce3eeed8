#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <stdexcept>

namespace tolvane::settings {

// A value is read back cut to this many bytes, as the profile functions do.
inline constexpr qsizetype MaxValueLength = 2047;

// The settings file could not be written; what() is "Unable to write to <path>".
class SettingsWriteError : public std::runtime_error
{
public:
    explicit SettingsWriteError(const QString &path);
};

// An existing settings file that cannot be read (a directory, a pipe, no permission);
// what() is "Unable to read <path>: <reason>".
class SettingsReadError : public std::runtime_error
{
public:
    SettingsReadError(const QString &path, const std::string &reason);
};

// Settings and password files are small; anything larger is not one.
inline constexpr qsizetype MaxSettingsFileBytes = 1024 * 1024;

// The whole of a regular file of at most `limit` bytes. It is opened without blocking, so
// that a pipe or a device never holds the program, and checked once open, so that a link
// to one is refused too. Throws std::runtime_error saying why in a few words.
QByteArray readRegularFile(const QString &path, qsizetype limit = MaxSettingsFileBytes);

// An INI file with the profile-file rules: section and key names matched without regard
// to letter case, blanks (spaces and tabs) around a value dropped on reading, everything
// it does not understand (comments, blank lines, other keys and sections) kept as it was.
// Values are 8-bit bytes. Lines are read up to LF (a CR before it dropped) and written
// with CR LF. Only the first section of a name counts, and in it the first key of a name.
class IniFile
{
public:
    IniFile() = default;

    // A missing file is an empty one. Throws SettingsReadError for a file that exists
    // but cannot be read.
    static IniFile load(const QString &path);
    static IniFile parse(const QByteArray &bytes);

    // The value trimmed of blanks and cut to MaxValueLength bytes; nullopt when the
    // section or the key is missing.
    std::optional<QByteArray> value(const QByteArray &section, const QByteArray &key) const;

    // Replaces the value in place, or adds the key after the last key of its section, or
    // adds the section (and the key) at the end of the file. A value is written up to its
    // first line break: the file cannot carry one.
    void setValue(const QByteArray &section, const QByteArray &key, const QByteArray &value);

    QByteArray toBytes() const;

    // Writes a temporary file beside path and renames it over path, so that path holds
    // either the old content or the new one, never a part. The file is readable by its
    // owner only. Throws SettingsWriteError, leaving the old file whole and no temporary
    // file behind.
    void save(const QString &path) const;

private:
    enum class Kind { Other, Section, Key };
    struct Line
    {
        QByteArray text;
        Kind kind = Kind::Other;
        QByteArray name;          // the section or key name, trimmed
        qsizetype valueStart = 0; // key lines: where the value begins after "=" and blanks
    };
    static Line classify(QByteArray text, bool first);
    qsizetype findSection(const QByteArray &section) const;
    qsizetype findKey(qsizetype sectionLine, const QByteArray &key) const;
    QByteArray rawValue(const Line &line) const;

    QList<Line> m_lines;
};

// An integer value: decimal with an optional sign, or hexadecimal after "$", "x", "X",
// "0x" or "0X" (up to 32 bits, the upper half negative as in two's complement). Anything
// else, a missing value or a number beyond 32 bits gives def.
int readInt(const std::optional<QByteArray> &value, int def);

// Any nonzero integer is true; a value that is not an integer gives def.
bool readBool(const std::optional<QByteArray> &value, bool def);

} // namespace tolvane::settings
