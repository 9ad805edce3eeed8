/*
 * Reads and rewrites INI-style settings files while keeping every line it does not change byte for
 * byte. readRegularFile fetches the bytes, parse cuts them into lines, classify tags each line as
 * a section, a key or other text, and value and setValue search those tagged lines by name without
 * regard to case. Because unrecognised lines are carried along untouched, toBytes gives back the
 * file as it was read except for CR LF endings and edited values. save writes those bytes to a
 * hidden temporary file and renames it over the target, following a link first. readInt and
 * readBool turn looked-up values into numbers, falling back to a default.
 */
#include "settings/inifile.h"

#include <QFile>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::settings {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray trimmedBlanks(QByteArrayView text)
{
    // Only spaces and tabs count as blanks, so " a b\t" becomes "a b" while a CR or other white
    // space stays.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toByteArray();
}

bool sameName(const QByteArray &a, const QByteArray &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

std::string message(const char *lead, const QString &path)
{
    // The path goes in as local 8-bit bytes, as the file system names it.
    return lead + QFile::encodeName(path).toStdString();
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        // An interrupted write is retried. A zero return counts as failure, so the loop cannot
        // spin without progress. A partial write moves on by the bytes it took.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Where the file really lives: a settings file kept as a link elsewhere (a dotfiles
// folder) is replaced at its target, so the link survives.
QByteArray resolvedTarget(const QByteArray &path)
{
    struct stat st;
    // lstat looks at the link itself. A plain file or a missing path comes back unchanged, so save
    // writes it where it is named.
    if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    // realpath follows the whole chain of links. When it fails, for example on a dangling link,
    // the path itself is used.
    char *real = ::realpath(path.constData(), nullptr);
    if (!real)
        return path;
    QByteArray resolved(real);
    std::free(real);
    return resolved;
}

std::optional<int> parseInt(QByteArrayView text)
{
    // A sign is accepted only before decimal digits: "-0x10" loses the '-', then fails on 'x' as a
    // decimal digit.
    int base = 10;
    bool negative = false;
    if (text.startsWith("0x") || text.startsWith("0X")) {
        base = 16;
        text = text.sliced(2);
    } else if (text.startsWith('$') || text.startsWith('x') || text.startsWith('X')) {
        base = 16;
        text = text.sliced(1);
    } else if (text.startsWith('+') || text.startsWith('-')) {
        negative = text.front() == '-';
        text = text.sliced(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Decimal: up to 2^31 (for the negative bound); hexadecimal: any 32-bit pattern.
    const quint64 limit = base == 16 ? 0xFFFFFFFFull : 0x80000000ull;
    quint64 n = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        n = n * quint64(base) + quint64(digit);
        // n never exceeds limit before the next multiply, so n * 16 + 15 cannot overflow 64 bits.
        if (n > limit)
            return std::nullopt;
    }
    if (base == 16)
        return int(quint32(n));
    if (negative)
        return n == 0x80000000ull ? INT_MIN : -int(n);
    if (n == 0x80000000ull)
        return std::nullopt;
    return int(n);
}

// Finds the first CR or LF; setValue cuts a value there.
qsizetype firstLineBreak(const QByteArray &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n')
            return i;
    }
    return -1;
}

} // namespace

SettingsWriteError::SettingsWriteError(const QString &path)
    : std::runtime_error(message("Unable to write to ", path))
{}

SettingsReadError::SettingsReadError(const QString &path, const std::string &reason)
    : std::runtime_error(message("Unable to read ", path) + ": " + reason)
{}

QByteArray readRegularFile(const QString &path, qsizetype limit)
{
    // O_NONBLOCK keeps the open of a FIFO with no writer from waiting.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::strerror(errno));
    // Closes the descriptor on every throw below as well as on return.
    const struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(std::strerror(errno));
    // fstat checks what was actually opened, after links were followed, so a link to a device is
    // refused too.
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("it is not a regular file");
    const std::string tooLarge = "it is larger than " + std::to_string(limit / 1024) + " KiB";
    if (st.st_size > limit)
        throw std::runtime_error(tooLarge);
    // Read to the end, as far as the limit: the file may grow meanwhile.
    QByteArray bytes(limit + 1, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::strerror(errno));
        if (n == 0)
            break;
        done += n;
    }
    if (done > limit)
        throw std::runtime_error(tooLarge);
    bytes.truncate(done);
    return bytes;
}

IniFile::Line IniFile::classify(QByteArray text, bool first)
{
    Line line;
    line.text = std::move(text);
    QByteArrayView view(line.text);
    // A file saved by an editor that marks UTF-8 still starts with its first section.
    if (first && view.startsWith("\xEF\xBB\xBF"))
        view = view.sliced(3);
    qsizetype start = 0;
    while (start < view.size() && isBlank(view[start]))
        ++start;
    view = view.sliced(start);
    if (view.isEmpty() || view.front() == ';' || view.front() == '#')
        return line;
    // A '[' line without a ']' stays Other. "[]" becomes a section with an empty name.
    if (view.front() == '[') {
        const qsizetype close = view.indexOf(']');
        if (close > 0) {
            line.kind = Kind::Section;
            line.name = trimmedBlanks(view.sliced(1, close - 1));
        }
        return line;
    }
    const qsizetype equals = view.indexOf('=');
    // Lines with no '=', or with '=' first, are Other, as are lines whose name is only blanks.
    if (equals <= 0)
        return line;
    QByteArray name = trimmedBlanks(view.first(equals));
    if (name.isEmpty())
        return line;
    line.kind = Kind::Key;
    line.name = std::move(name);
    // The offset of view in line.text plus one past '='. For "  key = v": 9 - 7 + 4 + 1 = 7, and
    // the blank there moves it to 8, the 'v'.
    qsizetype valueStart = line.text.size() - view.size() + equals + 1;
    while (valueStart < line.text.size() && isBlank(line.text[valueStart]))
        ++valueStart;
    line.valueStart = valueStart;
    return line;
}

IniFile IniFile::parse(const QByteArray &bytes)
{
    IniFile ini;
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        // Lines are split at LF. A CR is dropped only right before an LF, and a final line without
        // an LF is kept whole. A trailing LF makes no empty last line.
        qsizetype lf = bytes.indexOf('\n', pos);
        const qsizetype next = lf < 0 ? bytes.size() : lf + 1;
        qsizetype end = lf < 0 ? bytes.size() : lf;
        if (lf >= 0 && end > pos && bytes[end - 1] == '\r')
            --end;
        // Only the very first line may carry the UTF-8 mark.
        ini.m_lines.append(classify(bytes.sliced(pos, end - pos), ini.m_lines.isEmpty()));
        pos = next;
    }
    return ini;
}

IniFile IniFile::load(const QString &path)
{
    // A missing file yields an empty IniFile rather than an error.
    if (!QFile::exists(path))
        return {};
    try {
        return parse(readRegularFile(path));
    } catch (const std::runtime_error &e) {
        throw SettingsReadError(path, e.what());
    }
}

qsizetype IniFile::findSection(const QByteArray &section) const
{
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        // The first section of a name wins; later duplicates are never searched.
        if (m_lines[i].kind == Kind::Section && sameName(m_lines[i].name, section))
            return i;
    }
    return -1;
}

qsizetype IniFile::findKey(qsizetype sectionLine, const QByteArray &key) const
{
    // The search stops at the next section header, so keys under a repeated header of the same
    // name are not found.
    for (qsizetype i = sectionLine + 1; i < m_lines.size(); ++i) {
        if (m_lines[i].kind == Kind::Section)
            break;
        if (m_lines[i].kind == Kind::Key && sameName(m_lines[i].name, key))
            return i;
    }
    return -1;
}

QByteArray IniFile::rawValue(const Line &line) const
{
    return trimmedBlanks(QByteArrayView(line.text).sliced(line.valueStart));
}

std::optional<QByteArray> IniFile::value(const QByteArray &section, const QByteArray &key) const
{
    const qsizetype s = findSection(section);
    if (s < 0)
        return std::nullopt;
    const qsizetype k = findKey(s, key);
    if (k < 0)
        return std::nullopt;
    // Cut to MaxValueLength, 2047 bytes.
    return rawValue(m_lines[k]).left(MaxValueLength);
}

void IniFile::setValue(const QByteArray &section, const QByteArray &key, const QByteArray &value)
{
    QByteArray text = value;
    // "ab\ncd" is stored as "ab".
    if (const qsizetype lineBreak = firstLineBreak(text); lineBreak >= 0)
        text.truncate(lineBreak);

    const qsizetype s = findSection(section);
    if (s < 0) {
        // A blank line separates a new section from what is above it, unless the last line is
        // already blank or only blanks.
        if (!m_lines.isEmpty() && !trimmedBlanks(m_lines.last().text).isEmpty())
            m_lines.append(classify({}, false));
        m_lines.append(classify('[' + section + ']', m_lines.isEmpty()));
        m_lines.append(classify(key + '=' + text, false));
        return;
    }
    const qsizetype k = findKey(s, key);
    if (k >= 0) {
        Line &line = m_lines[k];
        // An unchanged value keeps its line as it was, spacing and all.
        if (rawValue(line) != text)
            line = classify(line.text.left(line.valueStart) + text, k == 0);
        return;
    }
    // The new key goes right after the last key of the section, so comments or blank lines
    // trailing it stay before the next header. With no keys, it goes straight after the header.
    qsizetype after = s;
    for (qsizetype i = s + 1; i < m_lines.size() && m_lines[i].kind != Kind::Section; ++i) {
        if (m_lines[i].kind == Kind::Key)
            after = i;
    }
    m_lines.insert(after + 1, classify(key + '=' + text, false));
}

QByteArray IniFile::toBytes() const
{
    QByteArray bytes;
    for (const Line &line : m_lines)
        bytes += line.text + "\r\n";
    return bytes;
}

void IniFile::save(const QString &path) const
{
    const QByteArray target = resolvedTarget(QFile::encodeName(path));
    const qsizetype slash = target.lastIndexOf('/');
    // "/x" gives the directory "/", "a/b" gives "a", and a bare name gives ".".
    const QByteArray dir = slash < 0 ? QByteArray(".") : target.left(std::max<qsizetype>(slash, 1));
    const QByteArray name = target.mid(slash + 1);
    // Hidden, and never a name the program itself reads.
    QByteArray temp = dir + (dir.endsWith('/') ? "" : "/") + '.' + name + ".XXXXXX";

    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // created with mode 0600
    if (fd < 0)
        throw SettingsWriteError(path);
    // fchmod sets exactly owner read and write whatever mode the target had. fsync puts the data
    // on disk before the name points to it.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, toBytes()) && ::fsync(fd) == 0;
    // The descriptor is closed even after a failed write.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), target.constData()) == 0;
    if (!ok) {
        ::unlink(temp.constData());
        throw SettingsWriteError(path);
    }
    // The rename itself reaches the disk only with its folder.
    const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

int readInt(const std::optional<QByteArray> &value, int def)
{
    // Missing or unparsable values, such as "abc", give def.
    return value ? parseInt(*value).value_or(def) : def;
}

bool readBool(const std::optional<QByteArray> &value, bool def)
{
    if (!value)
        return def;
    const std::optional<int> n = parseInt(*value);
    // "0" is false, "2" is true, and "yes" gives def.
    return n ? *n != 0 : def;
}

} // namespace tolvane::settings
