/*
 * Tests for the settings layer: reading and editing INI text byte for byte, turning text into
 * numbers and switches, loading and saving whole Settings against golden files, scrambling
 * passwords and falling back from the keyring to the file, and how saving treats permissions,
 * links and failures. QtTest runs init before each slot and cleanup after it, so every test works
 * in a fresh temporary folder that is removed with everything in it. initTestCase points the
 * session bus at a path with no bus before any test runs, so every in-process keyring request
 * fails instead of reaching a real keyring. Only the unreachable-keyring test reaches a keyring
 * library, and it does so through the probe program in child processes.
 */
#include "settings/inifile.h"
#include "settings/passwordstore.h"
#include "settings/settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tolvane::settings;
using OptionalBytes = std::optional<QByteArray>;

// Registers std::optional<QByteArray> with Qt's meta-type system so QTest::addColumn and QFETCH
// can carry it in data rows; an empty optional stands for a key or text that is absent, which is
// not the same as an empty value.
Q_DECLARE_METATYPE(OptionalBytes)

namespace {

// A file that cannot be opened yields the text "<unreadable>" rather than empty bytes, so a
// missing file does not compare equal to an empty expected file.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

// True only if the open, a write of every byte and the flush all succeed, so a short write counts
// as failure; callers wrap it in QVERIFY.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

// TOLVANE_TEST_DATA is a string literal macro joined with "/" at compile time, so
// golden("settings_new.ini") names that file inside the test data folder.
QString golden(const char *name)
{
    return QStringLiteral(TOLVANE_TEST_DATA "/") + QLatin1String(name);
}

// Takes its argument by value and edits that copy, so "[S]\nK=v\n" becomes "[S]\r\nK=v\r\n"; input
// that already has CR LF would gain a second CR.
QByteArray crlf(QByteArray text)
{
    return text.replace("\n", "\r\n");
}

// Returns 0 when stat fails; otherwise it masks off the file type so only permission, setuid,
// setgid and sticky bits remain, e.g. 0100600 for a regular file gives 0600. stat follows links,
// so a link reports its target's mode.
mode_t modeOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// The file-size limit makes every write past it fail as a full disk would, for root too.
class FileSizeLimit
{
public:
    // Saves the old limit and signal handler for the destructor, then lowers only the soft limit
    // (rlim_cur) and keeps the hard one, so the old value can be set back. isSet() reports whether
    // the kernel accepted the new limit.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // By default SIGXFSZ ends the process when a write passes the limit; ignoring it makes
        // that write fail with an error instead, which is what the save under test must handle.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Restores the limit and the handler, so output written after the object goes out of scope,
    // including test logs and later tests, is no longer cut off.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool isSet() const { return m_set; }

private:
    // Zero until the constructor fills it from getrlimit; the destructor writes it back as it is.
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    // Stays false when setrlimit refused, so a test can stop before relying on a limit that is not
    // there.
    bool m_set = false;
};

} // namespace

// Each private slot is one test and each *_data slot fills the rows of the slot of the same name;
// all files go into m_dir.
class TestSettings : public QObject
{
    Q_OBJECT

private:
    // Held through unique_ptr so init can make a new folder for each test and cleanup can delete
    // it, contents and all, before the next one.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString iniPath() const { return path(QStringLiteral("tolvane.ini")); }
    // Lists every entry, hidden ones included, but not "." and "..", so tests can check that
    // loading creates nothing and that a failed or linked save leaves no temporary file behind.
    QStringList entries() const
    {
        return QDir(m_dir->path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    void initTestCase()
    {
        // No test here may reach a real keyring: the session bus is one that is not there.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvane-test-bus");
    }

    // Runs before every test; a folder that could not be made fails the test at once instead of
    // letting it write elsewhere.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }
    // Deletes the folder and its files after each test, whether it passed or not.
    void cleanup() { m_dir.reset(); }

    // The rows set the reading rules: names compare case-insensitively, an absent key gives an
    // empty optional, blanks around names and values are dropped, the value is everything after
    // the first '=', ';' and '#' lines are comments, a UTF-8 mark is skipped, the first of a
    // doubled key or section wins, and values are cut to 2047 bytes.
    void value_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<OptionalBytes>("expected");

        // CR LF, the line ending the writer uses, shared by the first four rows.
        const QByteArray plain = "[System]\r\nInterval=5\r\n[Remote]\r\nHost=ftp.example\r\n";
        QTest::newRow("exact names")
            << plain << QByteArray("Remote") << QByteArray("Host") << OptionalBytes("ftp.example");
        QTest::newRow("names in other case")
            << plain << QByteArray("rEMOTE") << QByteArray("HOST") << OptionalBytes("ftp.example");
        QTest::newRow("key of another section")
            << plain << QByteArray("System") << QByteArray("Host") << OptionalBytes();
        QTest::newRow("missing section")
            << plain << QByteArray("Proxy") << QByteArray("Host") << OptionalBytes();
        QTest::newRow("LF line ends")
            << QByteArray("[System]\nInterval=5\n") << QByteArray("System")
            << QByteArray("Interval") << OptionalBytes("5");
        QTest::newRow("last line without line end")
            << QByteArray("[System]\r\nInterval=5") << QByteArray("System")
            << QByteArray("Interval") << OptionalBytes("5");
        QTest::newRow("blanks around name and value dropped")
            << QByteArray("  [ System ]\r\n\t Interval \t=  5 \t\r\n") << QByteArray("System")
            << QByteArray("Interval") << OptionalBytes("5");
        QTest::newRow("inner blanks kept") << QByteArray("[S]\r\nK= a  b \r\n") << QByteArray("S")
                                           << QByteArray("K") << OptionalBytes("a  b");
        QTest::newRow("empty value is present") << QByteArray("[S]\r\nK=\r\n") << QByteArray("S")
                                                << QByteArray("K") << OptionalBytes("");
        QTest::newRow("everything after the first equals sign")
            << QByteArray("[S]\r\nURL=http://h/?a=b\r\n") << QByteArray("S") << QByteArray("URL")
            << OptionalBytes("http://h/?a=b");
        QTest::newRow("8-bit bytes as they are")
            << QByteArray("[S]\r\nK=\xe4\xff\x01\r\n") << QByteArray("S") << QByteArray("K")
            << OptionalBytes("\xe4\xff\x01");
        // Only LF ends a line, and a CR right before it is dropped; the lone CR inside "a\rb"
        // stays in the value.
        QTest::newRow("a lone CR is part of the value")
            << QByteArray("[S]\r\nK=a\rb\r\n") << QByteArray("S") << QByteArray("K")
            << OptionalBytes("a\rb");
        QTest::newRow("commented-out key is no key")
            << QByteArray("[S]\r\n;K=1\r\n#K=2\r\n") << QByteArray("S") << QByteArray("K")
            << OptionalBytes();
        QTest::newRow("key before any section belongs to none")
            << QByteArray("K=1\r\n[S]\r\n") << QByteArray("S") << QByteArray("K")
            << OptionalBytes();
        QTest::newRow("first of a doubled key")
            << QByteArray("[S]\r\nK=1\r\nk=2\r\n") << QByteArray("S") << QByteArray("K")
            << OptionalBytes("1");
        // "[s]" is the same section as "[S]" by case, but only the first one counts, so K in the
        // second is never found.
        QTest::newRow("only the first of a doubled section")
            << QByteArray("[S]\r\nA=1\r\n[s]\r\nK=2\r\n") << QByteArray("S") << QByteArray("K")
            << OptionalBytes();
        QTest::newRow("UTF-8 mark before the first section")
            << QByteArray("\xEF\xBB\xBF[S]\r\nK=1\r\n") << QByteArray("S") << QByteArray("K")
            << OptionalBytes("1");
        // 2000 'a' plus 1000 'b' make 3000 bytes; cutting to 2047 keeps all 2000 'a' and the first
        // 47 'b'.
        QTest::newRow("3000-byte value cut to 2047")
            << QByteArray("[S]\r\nK=" + QByteArray(2000, 'a') + QByteArray(1000, 'b') + "\r\n")
            << QByteArray("S") << QByteArray("K")
            << OptionalBytes(QByteArray(2000, 'a') + QByteArray(47, 'b'));
        // Four blanks then 2047 'a': the blanks go first and all 2047 'a' remain; cutting before
        // trimming would keep only 2043 of them.
        QTest::newRow("cut after the blanks are dropped")
            << QByteArray("[S]\r\nK=    " + QByteArray(2047, 'a') + "\r\n") << QByteArray("S")
            << QByteArray("K") << OptionalBytes(QByteArray(2047, 'a'));
    }
    // parse works on bytes in memory, so these cases need no file.
    void value()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, key);
        QFETCH(OptionalBytes, expected);
        QCOMPARE(IniFile::parse(file).value(section, key), expected);
    }

    // The rows set the editing rules: a key is replaced in its own line with its spelling and the
    // text up to the value kept, an unchanged value leaves its line as it was, a new key goes
    // right after the last key of its section, a new section goes at the end after a blank line,
    // and every line is written with CR LF.
    void setValue_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("after");

        QTest::newRow("empty file") << QByteArray() << QByteArray("S") << QByteArray("K")
                                    << QByteArray("v") << crlf("[S]\nK=v\n");
        // The name "  interval = " keeps its case and blanks; only the value, with its trailing
        // blank, is replaced, so " 5 " becomes "10".
        QTest::newRow("replaced in place, spelling and spacing kept")
            << crlf("[s]\nA=1\n  interval = 5 \nB=2\n") << QByteArray("S") << QByteArray("Interval")
            << QByteArray("10") << crlf("[s]\nA=1\n  interval = 10\nB=2\n");
        QTest::newRow("unchanged value keeps its line")
            << crlf("[S]\nK =  v  \n") << QByteArray("S") << QByteArray("K") << QByteArray("v")
            << crlf("[S]\nK =  v  \n");
        // The comment and the blank line stay in front of [T], since the new key goes after A=1,
        // not at the end of the text before [T].
        QTest::newRow("new key after the last key of its section")
            << crlf("[S]\nA=1\n; about T\n\n[T]\nB=2\n") << QByteArray("S") << QByteArray("K")
            << QByteArray("v") << crlf("[S]\nA=1\nK=v\n; about T\n\n[T]\nB=2\n");
        QTest::newRow("new key in a section without keys")
            << crlf("[S]\n; nothing yet\n[T]\n") << QByteArray("S") << QByteArray("K")
            << QByteArray("v") << crlf("[S]\nK=v\n; nothing yet\n[T]\n");
        QTest::newRow("new section at the end, after a blank line")
            << crlf("[S]\nA=1\n") << QByteArray("T") << QByteArray("K") << QByteArray("v")
            << crlf("[S]\nA=1\n\n[T]\nK=v\n");
        // The last line had no line end; writing gives every line CR LF, including the comment.
        QTest::newRow("LF file written with CR LF")
            << QByteArray("[S]\nA=1\n; note") << QByteArray("S") << QByteArray("A")
            << QByteArray("2") << crlf("[S]\nA=2\n; note\n");
        // The value ends at its first line break, LF or CR, so "ab\ncd\re" writes "ab" and the
        // file gets no extra lines.
        QTest::newRow("value written up to its line break")
            << QByteArray() << QByteArray("S") << QByteArray("K") << QByteArray("ab\ncd\re")
            << crlf("[S]\nK=ab\n");
        // Blanks the reader would drop are written as given, so the value reads back as "v".
        QTest::newRow("outer blanks written raw")
            << QByteArray() << QByteArray("S") << QByteArray("K") << QByteArray("  v ")
            << crlf("[S]\nK=  v \n");
    }
    // The second compare parses the written text and writes it again: the output must not change,
    // so what is saved reads back as it was saved.
    void setValue()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, after);
        IniFile ini = IniFile::parse(before);
        ini.setValue(section, key, value);
        QCOMPARE(ini.toBytes(), after);
        QCOMPARE(IniFile::parse(ini.toBytes()).toBytes(), after);
    }

    // -99 is the default handed to readInt, so each -99 row is text it refuses. Numbers are 32-bit
    // ints; hex takes the prefixes $, x, X, 0x and 0X; a sign is allowed only in decimal; the
    // whole text must be the number.
    void readInt_data()
    {
        QTest::addColumn<OptionalBytes>("text");
        QTest::addColumn<int>("expected");

        QTest::newRow("decimal") << OptionalBytes("600") << 600;
        QTest::newRow("plus sign") << OptionalBytes("+7") << 7;
        QTest::newRow("minus sign") << OptionalBytes("-7") << -7;
        QTest::newRow("leading zeros") << OptionalBytes("007") << 7;
        QTest::newRow("largest") << OptionalBytes("2147483647") << 2147483647;
        // int(0x80000000u) is INT_MIN written without the literal -2147483648, which has type long
        // because 2147483648 does not fit an int.
        QTest::newRow("smallest") << OptionalBytes("-2147483648") << int(0x80000000u);
        QTest::newRow("one beyond the largest") << OptionalBytes("2147483648") << -99;
        QTest::newRow("one beyond the smallest") << OptionalBytes("-2147483649") << -99;
        QTest::newRow("far beyond") << OptionalBytes("99999999999999999999999") << -99;
        QTest::newRow("dollar hex") << OptionalBytes("$1F") << 31;
        QTest::newRow("x hex") << OptionalBytes("x1f") << 31;
        QTest::newRow("X hex") << OptionalBytes("X1f") << 31;
        QTest::newRow("0x hex") << OptionalBytes("0x1F") << 31;
        QTest::newRow("0X hex") << OptionalBytes("0XaB") << 171;
        // Eight hex digits fit 32 bits and are taken as an int's bits, so $FFFFFFFF is -1;
        // $100000000 needs 33 bits and is refused.
        QTest::newRow("hex upper half negative") << OptionalBytes("$FFFFFFFF") << -1;
        QTest::newRow("hex beyond 32 bits") << OptionalBytes("$100000000") << -99;
        QTest::newRow("hex with leading zeros") << OptionalBytes("0x000000001") << 1;
        QTest::newRow("hex prefix alone") << OptionalBytes("0x") << -99;
        QTest::newRow("dollar alone") << OptionalBytes("$") << -99;
        // Without a prefix the text is decimal, so the 'F' makes "1F" no number at all.
        QTest::newRow("hex digit in decimal") << OptionalBytes("1F") << -99;
        QTest::newRow("sign before hex") << OptionalBytes("-$10") << -99;
        QTest::newRow("sign alone") << OptionalBytes("-") << -99;
        QTest::newRow("fraction") << OptionalBytes("1.5") << -99;
        QTest::newRow("trailing text") << OptionalBytes("12a") << -99;
        QTest::newRow("inner blank") << OptionalBytes("1 2") << -99;
        QTest::newRow("word") << OptionalBytes("ten") << -99;
        QTest::newRow("empty") << OptionalBytes("") << -99;
        QTest::newRow("missing") << OptionalBytes() << -99;
    }
    // Calls the library function by its full name because the slot has the same name.
    void readInt()
    {
        QFETCH(OptionalBytes, text);
        QFETCH(int, expected);
        QCOMPARE(tolvane::settings::readInt(text, -99), expected);
    }

    // Switches read through the same number rules: nonzero is true, zero is false, and anything
    // refused gives the default passed in.
    void readBool_data()
    {
        QTest::addColumn<OptionalBytes>("text");
        QTest::addColumn<bool>("def");
        QTest::addColumn<bool>("expected");

        QTest::newRow("1") << OptionalBytes("1") << false << true;
        QTest::newRow("0") << OptionalBytes("0") << true << false;
        QTest::newRow("any nonzero") << OptionalBytes("-3") << false << true;
        QTest::newRow("hex nonzero") << OptionalBytes("$10") << false << true;
        QTest::newRow("hex zero") << OptionalBytes("0x0") << true << false;
        QTest::newRow("word gives default true") << OptionalBytes("yes") << true << true;
        QTest::newRow("word gives default false") << OptionalBytes("true") << false << false;
        QTest::newRow("empty gives default") << OptionalBytes("") << true << true;
        // 4294967296 is 2^32: it is refused as beyond an int and gives the default, rather than
        // wrapping to 0 and reading as false.
        QTest::newRow("beyond 32 bits gives default")
            << OptionalBytes("4294967296") << false << false;
        QTest::newRow("missing gives default") << OptionalBytes() << true << true;
    }
    void readBool()
    {
        QFETCH(OptionalBytes, text);
        QFETCH(bool, def);
        QFETCH(bool, expected);
        QCOMPARE(tolvane::settings::readBool(text, def), expected);
    }

    // Loading a file that is not there gives these defaults and, as the empty entries() check
    // shows, creates nothing on disk.
    void missingFile_givesDefaultsAndCreatesNothing()
    {
        const Settings s = loadSettings(iniPath());
        QCOMPARE(s.Interval, 0);
        QVERIFY(s.CreateJS && !s.UseTemplate);
        QVERIFY(s.Comments);
        QVERIFY(s.WhatismyIP && !s.DynDns);
        QVERIFY(!s.AutoStart && !s.Minimize && !s.Router && !s.SavePass);
        QVERIFY(s.LocalFile.isEmpty() && s.Host.isEmpty() && s.Password.isEmpty());
        QVERIFY(!s.DynDnsURL && !s.WhatismyIPURL);
        QVERIFY(entries().isEmpty());
    }

    // Saving the defaults where no file exists must write exactly the golden file, layout and line
    // ends included.
    void newFile_hasTheTableLayout()
    {
        saveSettings(iniPath(), loadSettings(iniPath()));
        QCOMPARE(readAll(iniPath()), readAll(golden("settings_new.ini")));
    }

    // A hand-edited file keeps its comments, order and spacing; changing two values must alter
    // only those lines, as the second golden file shows.
    void handEditedFile_keptByteForByte()
    {
        QVERIFY(QFile::copy(golden("settings_handedited.ini"), iniPath()));
        Settings s = loadSettings(iniPath());
        QCOMPARE(s.LocalFile, QByteArray("/home/me/page.htm"));
        QCOMPARE(s.Interval, 600);
        QVERIFY(!s.Comments);
        QVERIFY(!s.CreateJS && s.UseTemplate);
        QCOMPARE(s.Host, QByteArray("ftp.example.org"));
        QCOMPARE(s.Username, QByteArray("me"));
        QCOMPARE(s.File, QByteArray("index.htm"));
        // The lookup URL is present here, so the optional holds it; WhatismyIPURL is not in the
        // file and stays empty.
        QCOMPARE(s.DynDnsURL, OptionalBytes("http://127.0.0.1:8080/ip"));
        QVERIFY(!s.WhatismyIPURL);

        s.Interval = 900;
        s.Host = "ftp2.example.org";
        saveSettings(iniPath(), s);
        QCOMPARE(readAll(iniPath()), readAll(golden("settings_handedited_saved.ini")));
        // Comparing whole Settings relies on their operator==, so every field must read back as it
        // was set.
        QCOMPARE(loadSettings(iniPath()), s);
    }

    // Every field set away from its default, including non-UTF-8 bytes in a path and a scrambled
    // password, must come back unchanged through one save and load.
    void everyField_roundTrips()
    {
        Settings s;
        s.LocalFile = "/srv/\xe9t\xe9/page.htm";
        s.AutoStart = true;
        s.Minimize = true;
        s.Interval = 36000;
        s.LastUploaded = "203.0.113.7";
        s.Comments = false;
        s.Host = "ftp.example.org";
        s.Username = "user name";
        s.Password = EnDeCrypt("pa\xdf w\xf6rd\xff");
        s.Directory = "/htdocs/ip";
        s.File = "ip.js";
        s.SavePass = true;
        s.CreateJS = false;
        s.UseTemplate = true;
        s.Router = true;
        s.WhatismyIP = false;
        s.DynDns = true;
        saveSettings(iniPath(), s);
        QCOMPARE(loadSettings(iniPath()), s);
    }

    // Interval is held to 0..36000: 99999 becomes 36000, -5 becomes 0, text and values beyond 32
    // bits give 0. $258 is 2*256 + 5*16 + 8 = 600.
    void loadedValues_data()
    {
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("createJS");
        QTest::addColumn<bool>("useTemplate");

        QTest::newRow("interval not a number") << QByteArray("Interval=ten") << 0 << true << false;
        QTest::newRow("interval above the range")
            << QByteArray("Interval=99999") << 36000 << true << false;
        QTest::newRow("interval below the range")
            << QByteArray("Interval=-5") << 0 << true << false;
        QTest::newRow("interval beyond 32 bits")
            << QByteArray("Interval=4294967296") << 0 << true << false;
        QTest::newRow("interval in hex") << QByteArray("Interval=$258") << 600 << true << false;
        QTest::newRow("both radio keys false")
            << QByteArray("CreateJS=0\r\nUseTemplate=0") << 0 << false << false;
        QTest::newRow("both radio keys true")
            << QByteArray("CreateJS=1\r\nUseTemplate=1") << 0 << true << true;
    }
    void loadedValues()
    {
        QFETCH(QByteArray, system);
        QFETCH(int, interval);
        QFETCH(bool, createJS);
        QFETCH(bool, useTemplate);
        // Writes a [System] section holding only the row's line or lines.
        QVERIFY(writeFile(iniPath(), "[System]\r\n" + system + "\r\n"));
        const Settings s = loadSettings(iniPath());
        QCOMPARE(s.Interval, interval);
        // Both keys are handed over as read; the buttons settle as they are applied.
        QCOMPARE(s.CreateJS, createJS);
        QCOMPARE(s.UseTemplate, useTemplate);

        // Saving writes the value as loaded, so an out-of-range or unreadable Interval is replaced
        // in the file by the held number, e.g. 99999 is saved as 36000.
        saveSettings(iniPath(), s);
        QCOMPARE(IniFile::load(iniPath()).value("System", "Interval"),
                 OptionalBytes(QByteArray::number(interval)));
    }

    // Both keys are loaded as read (see loadedValues); appliedRadioPair decides the buttons: with
    // both true the second wins, with both false neither is checked.
    void radioPair_data()
    {
        QTest::addColumn<bool>("first");
        QTest::addColumn<bool>("second");
        QTest::addColumn<bool>("firstChecked");
        QTest::addColumn<bool>("secondChecked");

        QTest::newRow("first") << true << false << true << false;
        QTest::newRow("second") << false << true << false << true;
        QTest::newRow("both false: neither") << false << false << false << false;
        QTest::newRow("both true: the second") << true << true << false << true;
    }
    void radioPair()
    {
        QFETCH(bool, first);
        QFETCH(bool, second);
        QFETCH(bool, firstChecked);
        QFETCH(bool, secondChecked);
        const RadioPair pair = appliedRadioPair(first, second);
        QCOMPARE(pair.first, firstChecked);
        QCOMPARE(pair.second, secondChecked);
    }

    // The URL keys are matched without regard to case, lose their outer blanks, and count as
    // absent when empty.
    void lookupUrls_readWhenPresentAndKept_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<OptionalBytes>("dynDns");
        QTest::addColumn<OptionalBytes>("whatismyip");

        QTest::newRow("none") << QByteArray("Router=1") << OptionalBytes() << OptionalBytes();
        QTest::newRow("DynDns") << QByteArray("dyndnsurl= http://127.0.0.1:1/ ")
                                << OptionalBytes("http://127.0.0.1:1/") << OptionalBytes();
        QTest::newRow("WhatismyIP") << QByteArray("WhatismyIPURL=http://127.0.0.1:2/")
                                    << OptionalBytes() << OptionalBytes("http://127.0.0.1:2/");
        QTest::newRow("empty counts as absent")
            << QByteArray("DynDnsURL=") << OptionalBytes() << OptionalBytes();
    }
    void lookupUrls_readWhenPresentAndKept()
    {
        QFETCH(QByteArray, line);
        QFETCH(OptionalBytes, dynDns);
        QFETCH(OptionalBytes, whatismyip);
        const QByteArray before = "[System]\r\n" + line + "\r\n";
        QVERIFY(writeFile(iniPath(), before));
        Settings s = loadSettings(iniPath());
        QCOMPARE(s.DynDnsURL, dynDns);
        QCOMPARE(s.WhatismyIPURL, whatismyip);

        // The URL is changed in memory only; the file must still begin with its old text, so the
        // original line is not written over.
        s.DynDnsURL = "http://changed/";
        saveSettings(iniPath(), s);
        QVERIFY(readAll(iniPath()).startsWith(before));
    }

    // A missing Family reads as 4 and is not added on save; 6 and 4 are kept; any other number or
    // text reads as 4 and is saved as "4".
    void family_data()
    {
        QTest::addColumn<QByteArray>("line"); // empty: no Family key in the file
        QTest::addColumn<int>("family");
        QTest::addColumn<OptionalBytes>("saved"); // after saving it unchanged

        QTest::newRow("absent: IPv4, and the file gets no key")
            << QByteArray() << 4 << OptionalBytes();
        QTest::newRow("6") << QByteArray("Family=6") << 6 << OptionalBytes("6");
        QTest::newRow("4 kept") << QByteArray("family=4") << 4 << OptionalBytes("4");
        QTest::newRow("anything else reads as 4")
            << QByteArray("Family=5") << 4 << OptionalBytes("4");
        QTest::newRow("not a number") << QByteArray("Family=ipv6") << 4 << OptionalBytes("4");
    }
    void family()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, family);
        QFETCH(OptionalBytes, saved);
        // With an empty row the section holds only Router=1 and a blank line.
        QVERIFY(writeFile(iniPath(), "[System]\r\nRouter=1\r\n" + line + "\r\n"));
        Settings s = loadSettings(iniPath());
        QCOMPARE(s.Family, family);
        saveSettings(iniPath(), s);
        QCOMPARE(IniFile::load(iniPath()).value("System", "Family"), saved);

        // Choosing IPv6 writes the key; going back to IPv4 keeps it, set to 4.
        s.Family = 6;
        // Saving with Family 6 must add the key even when the file had none.
        saveSettings(iniPath(), s);
        QCOMPARE(loadSettings(iniPath()).Family, 6);
        s.Family = 4;
        saveSettings(iniPath(), s);
        QCOMPARE(IniFile::load(iniPath()).value("System", "Family"), OptionalBytes("4"));
    }

    // Each row is checked in both directions, so on these bytes EnDeCrypt is its own inverse and
    // keeps the length; the empty row gives empty.
    void enDeCrypt_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("scrambled");

        QTest::newRow("three letters") << QByteArray("abc") << QByteArray("\x9e\x9d\x9c");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("edge bytes")
            << QByteArray("\x00\xff\x80\x7f", 4) << QByteArray("\xff\x00\x7f\x80", 4);
    }
    // Scrambling twice must give the text back.
    void enDeCrypt()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, scrambled);
        QCOMPARE(EnDeCrypt(text), scrambled);
        QCOMPARE(EnDeCrypt(scrambled), text);
    }

    // fileValue is the raw Password value in the file. Passwords whose scrambled bytes the INI
    // format carries as they are get EnDeCrypt's output unchanged; the other rows, named for the
    // bytes concerned, expect the longer forms listed.
    void storedPassword_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("fileValue");

        // Passwords without troublesome bytes are written exactly as they always were.
        QTest::newRow("plain") << QByteArray("secret") << EnDeCrypt("secret");
        QTest::newRow("8-bit inside") << QByteArray("a\xdf\xf6z") << EnDeCrypt("a\xdf\xf6z");
        QTest::newRow("0xFF alone") << QByteArray("\xff") << QByteArray("\xff\x40");
        QTest::newRow("0xFF inside") << QByteArray("a\xff"
                                                   "b")
                                     << QByteArray("\x9e\xff\x40\x9d");
        QTest::newRow("scrambled line breaks")
            << QByteArray("\xf5\xf2") << QByteArray("\xff\x4a\xff\x4d");
        QTest::newRow("scrambled blanks at the ends") << QByteArray("\xdf"
                                                                    "a\xf6")
                                                      << QByteArray("\xff\x60\x9e\xff\x49");
        QTest::newRow("zero byte") << QByteArray("\x00", 1) << QByteArray("\xff\xbf");
    }
    // Settings keep the password scrambled; the file may hold another form, but loading must give
    // back EnDeCrypt(password).
    void storedPassword()
    {
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, fileValue);
        Settings s;
        s.Password = EnDeCrypt(password);
        saveSettings(iniPath(), s);
        QCOMPARE(IniFile::load(iniPath()).value("Remote", "Password"), OptionalBytes(fileValue));
        QCOMPARE(EnDeCrypt(loadSettings(iniPath()).Password), password);
    }

    // A Password value written straight into the file is read as scrambled bytes.
    void legacyPassword_readAsScrambled()
    {
        QVERIFY(writeFile(iniPath(), "[Remote]\r\nPassword=\x9e\x9d\x9c\r\nSavePass=1\r\n"));
        const Settings s = loadSettings(iniPath());
        QCOMPARE(EnDeCrypt(s.Password), QByteArray("abc"));

        // The default PasswordStore finds no bus here, so the password comes from the settings
        // file.
        const LoadedPassword loaded = loadPassword(PasswordStore(), QStringLiteral("k"), s);
        QCOMPARE(loaded.source, PasswordSource::SettingsFile);
        QCOMPARE(EnDeCrypt(loaded.scrambled), QByteArray("abc"));
    }

    // Saving sets owner-only read and write on a new file and again on every save, even when the
    // existing file had been made readable to others.
    void save_isOwnerOnly()
    {
        saveSettings(iniPath(), Settings());
        QCOMPARE(modeOf(iniPath()), mode_t(0600));

        QVERIFY(QFile::setPermissions(iniPath(), QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ReadGroup | QFile::ReadOther));
        QCOMPARE(modeOf(iniPath()), mode_t(0644));
        saveSettings(iniPath(), Settings());
        QCOMPARE(modeOf(iniPath()), mode_t(0600));
    }

    // Saving through a link writes the target and leaves the link a link; the target's other
    // section survives, and only the link and the target are in the folder.
    void save_throughLinkReplacesItsTarget()
    {
        const QString target = path(QStringLiteral("real.ini"));
        QVERIFY(writeFile(target, "[Extra]\r\nKept=1\r\n"));
        QVERIFY(QFile::link(target, iniPath()));
        Settings s;
        s.Host = "linked";
        saveSettings(iniPath(), s);
        QVERIFY(QFileInfo(iniPath()).isSymLink());
        QCOMPARE(loadSettings(target).Host, QByteArray("linked"));
        QCOMPARE(IniFile::load(target).value("Extra", "Kept"), OptionalBytes("1"));
        QCOMPARE(entries().size(), 2);
    }

    // What is no small regular file ends the reading at once, with the reason; reading
    // never blocks on a pipe nor fills memory from a device.
    void noRegularFile_isRefusedAtOnce_data()
    {
        // reason is the text expected after "Unable to read <path>: ".
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("pipe") << QStringLiteral("pipe")
                              << QStringLiteral("it is not a regular file");
        QTest::newRow("link to /dev/zero")
            << QStringLiteral("zero") << QStringLiteral("it is not a regular file");
        // One MiB of ';' after "[System]\r\n" is ten bytes over the 1024 KiB limit.
        QTest::newRow("over a MiB")
            << QStringLiteral("huge") << QStringLiteral("it is larger than 1024 KiB");
    }
    void noRegularFile_isRefusedAtOnce()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QByteArray name = QFile::encodeName(iniPath());
        if (kind == QLatin1String("pipe"))
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        else if (kind == QLatin1String("zero"))
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), iniPath()));
        else
            QVERIFY(writeFile(iniPath(), "[System]\r\n" + QByteArray(1024 * 1024, ';')));
        // The whole check must finish well within five seconds, which shows that neither loading
        // nor saving waits on the pipe.
        QElapsedTimer clock;
        clock.start();
        QString message;
        // message stays empty when nothing is thrown, so the compare below fails in that case as
        // well.
        try {
            IniFile::load(iniPath());
        } catch (const SettingsReadError &e) {
            message = QString::fromLocal8Bit(e.what());
        }
        QCOMPARE(message,
                 QStringLiteral("Unable to read ") + iniPath() + QStringLiteral(": ") + reason);
        // As the window reads it: the defaults, and nothing written over it.
        QCOMPARE(loadSettings(iniPath()), Settings());
        // Saving over such a path must throw rather than write into the pipe or device, or replace
        // it.
        QVERIFY_THROWS_EXCEPTION(SettingsWriteError, saveSettings(iniPath(), Settings()));
        QVERIFY(clock.elapsed() < 5000);
    }

    // A link to a good file is read through, and saved through (see above).
    void linkToASettingsFile_isRead()
    {
        // The target holds only Remote/Host; loading through the link must read it.
        const QString target = path(QStringLiteral("real.ini"));
        QVERIFY(writeFile(target, "[Remote]\r\nHost=linked\r\n"));
        QVERIFY(QFile::link(target, iniPath()));
        QCOMPARE(loadSettings(iniPath()).Host, QByteArray("linked"));
    }

    // Three ways a save fails: writes cut off by the file-size limit, a parent folder that does
    // not exist, and a folder standing where the file should be.
    void failedSave_leavesOldFileWhole_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("disk full") << QStringLiteral("full");
        QTest::newRow("folder missing") << QStringLiteral("nofolder");
        QTest::newRow("a folder in the way") << QStringLiteral("folder");
    }
    void failedSave_leavesOldFileWhole()
    {
        QFETCH(QString, failure);
        QString target = iniPath();
        const QByteArray old = crlf("; mine\n[System]\nInterval=5\n");
        // The parent folder "gone" is never created.
        if (failure == QLatin1String("nofolder"))
            target = path(QStringLiteral("gone/tolvane.ini"));
        else if (failure == QLatin1String("folder")) {
            // A folder with the settings file's name.
            QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("tolvane.ini")));
            // What cannot be read loads as the defaults, but is not written over.
            QCOMPARE(loadSettings(target), Settings());
        } else
            QVERIFY(writeFile(target, old));
        const QStringList before = entries();

        Settings s;
        // A 64 KiB LocalFile makes the file far bigger than the 1024-byte limit, so the write must
        // fail.
        s.LocalFile = QByteArray(64 * 1024, 'x');
        QString message;
        {
            // The limit lives only inside this block, so it is lifted before the checks and the
            // test log are written.
            std::unique_ptr<FileSizeLimit> limit;
            if (failure == QLatin1String("full")) {
                limit = std::make_unique<FileSizeLimit>(1024);
                QVERIFY(limit->isSet());
            }
            try {
                saveSettings(target, s);
            } catch (const SettingsWriteError &e) {
                message = QString::fromLocal8Bit(e.what());
            }
        }
        // Each failure gives the same message, the target's path after "Unable to write to ".
        QCOMPARE(message, QStringLiteral("Unable to write to ") + target);
        QCOMPARE(entries(), before); // no temporary file left behind
        // Only in the disk-full case was there an old file to keep; it must hold its bytes
        // exactly.
        if (failure == QLatin1String("full"))
            QCOMPARE(readAll(target), old);
    }

    // The key is made from the settings file's path, host and user: the same file reached through
    // "x/../" gives the same key, and a change in any part gives another.
    void passwordKey_keepsAccountsApart()
    {
        const QString a = path(QStringLiteral("a.ini"));
        const QString key = passwordKey(a, "ftp.example", "me");
        QCOMPARE(passwordKey(path(QStringLiteral("x/../a.ini")), "ftp.example", "me"), key);
        QVERIFY(passwordKey(path(QStringLiteral("b.ini")), "ftp.example", "me") != key);
        QVERIFY(passwordKey(a, "ftp.example", "you") != key);
        QVERIFY(passwordKey(a, "ftp.other", "me") != key);
        // Bytes that could join host and user differently.
        QVERIFY(passwordKey(a, "h", "u@x") != passwordKey(a, "x@h", "u"));
    }

    // notice is what savePassword should return: true only when a non-empty password to remember
    // ends up scrambled in the file because the keyring could not take it.
    void noKeyring_passwordScrambledIntoFile_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QByteArray>("iniValue");
        QTest::addColumn<bool>("notice");

        QTest::newRow("remembered") << QByteArray("abc") << true << EnDeCrypt("abc") << true;
        QTest::newRow("not remembered") << QByteArray("abc") << false << QByteArray() << false;
        QTest::newRow("nothing to remember") << QByteArray() << true << QByteArray() << false;
    }
    void noKeyring_passwordScrambledIntoFile()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, remember);
        QFETCH(QByteArray, iniValue);
        QFETCH(bool, notice);
        // No bus is reachable (see initTestCase), so the keyring cannot take the password.
        const PasswordStore store(std::chrono::milliseconds(3000));
        const QString key = passwordKey(iniPath(), "h", "u");
        PasswordToSave toSave;
        toSave.key = key;
        toSave.password = password;
        toSave.remember = remember;
        QByteArrayList written;
        // The writer only records what it is given, so the order and number of file saves can be
        // checked.
        QCOMPARE(savePassword(store, toSave,
                              [&](const QByteArray &iniPassword) { written << iniPassword; }),
                 notice);
        // The file is saved before the keyring is asked, and again when it took nothing.
        QCOMPARE(written.first(), QByteArray());
        // The last save holds the scrambled password when it is to be remembered and empty
        // otherwise.
        QCOMPARE(written.last(), iniValue);

        Settings s;
        s.Password = iniValue;
        s.SavePass = remember;
        // Reading back from Settings alone gives the password only when remembered, and never
        // reports an answer from the keyring.
        const LoadedPassword loaded = loadPassword(store, key, s);
        QCOMPARE(EnDeCrypt(loaded.scrambled), remember ? password : QByteArray());
        QVERIFY(!loaded.keyringAnswered);
    }

    // Each case in a process of its own, timed from outside: a keyring library holds on to
    // the bus it once found.
    void unreachableKeyring_fallsBackWithinTimeOut_data()
    {
        // "none" points at a path with no socket; "silent" at a socket that accepts but never
        // answers.
        QTest::addColumn<QString>("bus");
        // True when the first request must wait for the full time-out before giving up.
        QTest::addColumn<bool>("waitsForTimeOut");
        QTest::newRow("no session bus") << QStringLiteral("none") << false;
        QTest::newRow("bus that never answers") << QStringLiteral("silent") << true;
    }
    void unreachableKeyring_fallsBackWithinTimeOut()
    {
        QFETCH(QString, bus);
        QFETCH(bool, waitsForTimeOut);
        // Passed to the probe as its time-out, and the base of every timing check below.
        const int timeoutMs = 1500;

        // No socket exists at this path, so a connection to the bus fails at once.
        QString address = QStringLiteral("unix:path=") + path(QStringLiteral("no-bus"));
        int silent = -1;
        if (bus == QLatin1String("silent")) {
            // Accepts connections (the kernel's backlog) and never says a word.
            const QByteArray socketPath = QFile::encodeName(path(QStringLiteral("silent-bus")));
            // SOCK_CLOEXEC keeps the socket out of the probe child, so only the listening end in
            // this process exists.
            silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QVERIFY(silent >= 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // sun_path must hold the path and the NUL after it; addr was zeroed, so the copied
            // path is terminated.
            QVERIFY(size_t(socketPath.size()) < sizeof addr.sun_path);
            std::memcpy(addr.sun_path, socketPath.constData(), size_t(socketPath.size()));
            QVERIFY(::bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
            // With a backlog of 8 the kernel completes connections that are never accepted, so the
            // client connects but gets no reply.
            QVERIFY(::listen(silent, 8) == 0);
            address = QStringLiteral("unix:path=") + QFile::decodeName(socketPath);
        }
        // Closes the socket on every way out of the test, including a failed QVERIFY that returns
        // early.
        const auto closeSilent = qScopeGuard([silent] {
            if (silent >= 0)
                ::close(silent);
        });

        // Each operation runs in a new probe process, so no earlier connection to a bus is reused.
        for (const QString &operation :
             {QStringLiteral("store"), QStringLiteral("load"), QStringLiteral("remove")}) {
            QProcess probe;
            // The child's environment is this process's with the bus address replaced, so the
            // probe sees only the bus chosen for this case.
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
            env.remove(QStringLiteral("DISPLAY"));
            probe.setProcessEnvironment(env);
            QElapsedTimer timer;
            timer.start();
            // Twice: a request made while an earlier one is unanswered must not wait again.
            probe.start(QStringLiteral(TOLVANE_KEYRING_PROBE),
                        {operation, QStringLiteral("tolvane-test"), QString::number(timeoutMs),
                         QStringLiteral("616263"), QStringLiteral("2")});
            // The wait allows 30 seconds beyond the time-out, so a hung probe fails the test
            // instead of blocking it.
            QVERIFY2(probe.waitForFinished(timeoutMs + 30000), qPrintable(operation));
            const qint64 elapsed = timer.elapsed();
            QCOMPARE(probe.exitCode(), 0);
            // Two lines, one for each request, from the TIMES argument "2".
            const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
            QCOMPARE(lines.size(), 2);
            for (qsizetype i = 0; i < lines.size(); ++i) {
                // Each line is "<status> <elapsed ms> <password hex>".
                const QList<QByteArray> reply = lines[i].trimmed().split(' ');
                // A bus that says nothing is a keyring that does not answer; no bus, none.
                QCOMPARE(reply.value(0), QByteArray(waitsForTimeOut ? "noanswer" : "nokeyring"));
                const int waited = reply.value(1).toInt();
                // Only the first request on the silent bus waits: with timeoutMs 1500 it must take
                // between 1450 and 3499 ms. The second, and every request with no bus, must take
                // under 750 ms.
                if (waitsForTimeOut && i == 0)
                    QVERIFY2(waited >= timeoutMs - 50 && waited < timeoutMs + 2000,
                             qPrintable(QString::number(waited)));
                else
                    QVERIFY2(waited < timeoutMs / 2, qPrintable(QString::number(waited)));
            }
            // The total includes starting the process and both requests, so it gets a wider margin
            // than the per-request times.
            QVERIFY2(elapsed < timeoutMs + 20000, qPrintable(QString::number(elapsed)));
        }
    }
};

// Builds main around a QCoreApplication, with no GUI; including the .moc file is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
