/*
 * Runs the built program as a child process against loopback HTTP and FTP test servers and checks
 * its exit codes, log lines, uploaded files and saved settings. Each test writes a settings file
 * with writeSettings, which points the address lookup at the HTTP server and the upload at the FTP
 * server. It then starts the program through run, or through a QProcess of its own, and compares
 * log lines with their time stamps cut off by logSuffixes. init restarts both servers and rewrites
 * the password file before every test, and cleanup stops them and deletes the output file beside
 * the program. Wrappers put the child in namespaces or under a file-size limit where a case needs
 * a read-only folder, another host name or a failing write.
 */
#include "common/testserver.h"
#include "service/logstamp.h"
#include "settings/passwordstore.h"
#include "settings/settings.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <grp.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings = tolvane::settings;

namespace {

// One finished run of the program: its exit code and status, both output streams, and the
// wall-clock times around it, which logSuffixes uses to recognise the log's time stamps.
struct Run
{
    // The defaults stay in a Run filled by hand, as emptyAddress_isNeverPublished does with only
    // the times and the output.
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
    // Bounds for the stamps logSuffixes tries: taken just before the start and just after the
    // finish, so every line written during the run falls between them.
    QDateTime started;
    QDateTime ended;

    // Standard output split at '\n' with empty pieces dropped, so a trailing newline adds no empty
    // line.
    QStringList lines() const
    {
        return QString::fromLocal8Bit(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

// Each log line less its time stamp; fails the test for a line without a stamp of the
// time the run took.
QStringList logSuffixes(const Run &run)
{
    // Candidate stamps for times one second apart, from a second before the start to a second
    // after the end. For a start at 10:00:00.5 and an end at 10:00:02.1, the times are 09:59:59.5,
    // 10:00:00.5, 10:00:01.5 and 10:00:02.5; 10:00:03.5 is past the end bound of 10:00:03.1.
    QStringList stamps;
    for (QDateTime t = run.started.addSecs(-1); t <= run.ended.addSecs(1); t = t.addSecs(1))
        stamps << tolvane::app::logTimeStamp(t, QLocale::system());
    QStringList suffixes;
    for (const QString &line : run.lines()) {
        bool stamped = false;
        // The first stamp that matches wins, and the rest of the line is kept as it is, leading "
        // :" or ": " included, which is how the expected texts begin.
        for (const QString &stamp : std::as_const(stamps)) {
            if (line.startsWith(stamp)) {
                suffixes << line.mid(stamp.size());
                stamped = true;
                break;
            }
        }
        // A line without a known stamp is kept with a marker rather than dropped, so a comparison
        // fails and shows that line.
        if (!stamped)
            suffixes << QStringLiteral("<no time stamp> ") + line;
    }
    return suffixes;
}

// Turns UTF-8 C strings into a list to compare with logSuffixes.
QStringList texts(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *t : list)
        result << QString::fromUtf8(t);
    return result;
}

// A file that cannot be opened reads as empty, so a missing file and an empty one look alike here;
// tests that care also check QFileInfo::exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Test fixture: the temporary folder, the paths inside it and the two servers are shared by every
// test and set up anew by init.
class TestHeadless : public QObject
{
    Q_OBJECT

private:
    // A single temporary folder for the whole test object; files in it outlive a test unless init
    // or the test rewrites them.
    QTemporaryDir m_dir;
    // The folder the FTP server serves; init empties it and creates "www", where uploaded()
    // points.
    QString m_ftpRoot;
    QString m_settingsPath;
    QString m_passwordPath;
    // The lookup server, started by init and kept for the whole test.
    std::unique_ptr<TestServer> m_http;
    // Replaced by startFtp whenever a test needs a server with other switches.
    std::unique_ptr<TestServer> m_ftp;
    // Written beside the program, which sits in a folder it may write.
    const QString m_outputPath = QDir(QFileInfo(QStringLiteral(TOLVANE_EXECUTABLE)).absolutePath())
                                     .filePath(QStringLiteral("site.tmp"));

    // The new server is built before the old one is dropped by the assignment. Its port differs,
    // so writeSettings, which writes the port into Host, has to run after this, as every caller
    // does.
    bool startFtp(const QStringList &extra = {})
    {
        m_ftp = std::make_unique<TestServer>(QStringLiteral("ftp_server.py"),
                                             QStringList{QStringLiteral("--root"), m_ftpRoot,
                                                         QStringLiteral("--lifetime"),
                                                         QStringLiteral("120")} +
                                                 extra);
        // Returns false when the server does not start; callers wrap it in QVERIFY.
        return m_ftp->start();
    }

    QByteArray lookupUrl(const QByteArray &address, const QByteArray &switches = {}) const
    {
        return m_http->url("/?body=" + ("Your ip is " + address + " ").toPercentEncoding() +
                           switches);
    }

    // The settings file the way a person writes it, with the lookup on the loopback server.
    void writeSettings(const QByteArray &address, const QByteArray &lastUploaded,
                       const QByteArrayList &overrides = {})
    {
        // Defaults for every test. The empty Password leaves the password to --password-file. With
        // Interval=0 a headless run here ends after one check, which the tests that wait for the
        // program to finish rely on.
        QByteArrayList lines{"[System]",
                             "Interval=0",
                             "LastUploaded=" + lastUploaded,
                             "Comments=0",
                             "CreateJS=1",
                             "UseTemplate=0",
                             "Router=1",
                             "WhatismyIP=1",
                             "DynDns=0",
                             "WhatismyIPURL=" + lookupUrl(address),
                             "[Remote]",
                             "Host=127.0.0.1:" + QByteArray::number(m_ftp->port()),
                             "Username=user",
                             "Password=",
                             "Directory=www",
                             "File=ip.js",
                             "SavePass=0"};
        // The key is the text up to and including the first '='. A line starting with it is
        // replaced; a key not in the defaults is inserted right after "[System]". "Directory=x"
        // replaces the [Remote] line, and "Extra=kept" lands in [System].
        for (const QByteArray &o : overrides) {
            const QByteArray key = o.left(o.indexOf('=') + 1);
            const auto at = std::find_if(lines.begin(), lines.end(),
                                         [&](const QByteArray &l) { return l.startsWith(key); });
            if (at != lines.end())
                *at = o;
            else
                lines.insert(1, o);
        }
        // Truncating drops whatever an earlier call wrote. A failed QVERIFY here returns only from
        // this helper: the failure is recorded, but the calling test goes on.
        QFile file(m_settingsPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Lines end in CRLF, the last one included.
        file.write(lines.join("\r\n") + "\r\n");
    }

    // Without DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM the program cannot open a window; the
    // "window without a display" row relies on this, and windowIgnoresWhatItHasNoUseFor sets the
    // platform back.
    QProcessEnvironment childEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // No display, and no keyring: a session bus that is not there answers at once.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // A socket path in the temporary folder that nothing here creates.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("no-bus")));
        return env;
    }

    // The settings path is at index 2; settingsThatCannotPublishExitTwo overwrites that entry, so
    // the order matters.
    QStringList baseArguments(bool withPasswordFile = true) const
    {
        QStringList args{QStringLiteral("--headless"), QStringLiteral("--settings"),
                         m_settingsPath};
        if (withPasswordFile)
            args << QStringLiteral("--password-file") << m_passwordPath;
        return args;
    }

    // A file-size limit for the child, in bytes, or none.
    static std::function<void()> fileSizeLimit(rlim_t bytes)
    {
        // Runs in the child between fork and exec through setChildProcessModifier. Only the soft
        // limit changes and the hard limit stays, so a write that would pass `bytes` fails; with
        // 0, nothing can be written to a file.
        return [bytes] {
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        };
    }

    // A command that runs the rest of its arguments inside namespaces of its own, after
    // `script` (with the argument `value` as $1) has set them up.
    static QStringList inNamespace(const char *kinds, const QString &script, const QString &value)
    {
        // Without root, -r maps the current user to root in a new user namespace, so the script
        // may mount or set the host name; root needs no mapping.
        QStringList wrapper{QStringLiteral("unshare")};
        if (::geteuid() != 0)
            wrapper << QStringLiteral("-r");
        // The script runs as `sh -c`, with "sh" as $0 and `value` as $1. run appends the program
        // and its arguments, so after `shift` "$@" is exactly that command. For example,
        // inNamespace("-u", "hostname \"$1\"", "no-such-host.invalid") sets the host name and then
        // execs the program.
        return wrapper << QString::fromLatin1(kinds) << QStringLiteral("sh") << QStringLiteral("-c")
                       << script + QStringLiteral(" && shift && exec \"$@\"")
                       << QStringLiteral("sh") << value;
    }

    // A folder made read-only: root writes into any folder its modes forbid.
    static QStringList withReadOnlyFolder(const QString &folder)
    {
        // The folder is bind-mounted onto itself and that mount is remounted read-only, in a mount
        // namespace of the child's own, so the change is seen only inside it.
        return inNamespace("-m",
                           QStringLiteral("mount --bind \"$1\" \"$1\" && "
                                          "mount -o remount,ro,bind \"$1\""),
                           folder);
    }

    // Runs the program, through `wrapper` when one is given.
    Run run(const QStringList &arguments, int timeoutMs = 60000,
            const std::function<void()> &inChild = {}, const QStringList &wrapper = {})
    {
        // The child gets the environment without a display or bus; `inChild` runs in it before
        // exec.
        QProcess process;
        process.setProcessEnvironment(childEnvironment());
        if (inChild)
            process.setChildProcessModifier(inChild);
        Run result;
        // Taken before the start, so no stamp can come before it.
        result.started = QDateTime::currentDateTime();
        if (wrapper.isEmpty())
            process.start(QStringLiteral(TOLVANE_EXECUTABLE), arguments);
        else
            process.start(wrapper.constFirst(),
                          wrapper.mid(1) + QStringList{QStringLiteral(TOLVANE_EXECUTABLE)} +
                              arguments);
        // After the time limit the program is killed and waited for without limit, which leaves
        // exitStatus at CrashExit for the test to see.
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
        }
        result.ended = QDateTime::currentDateTime();
        result.exitCode = process.exitCode();
        result.exitStatus = process.exitStatus();
        // Both streams are read after the exit; the process is not read while it runs.
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // Loads the settings file afresh on each call, so it shows what the program last saved.
    QByteArray lastUploaded() const { return settings::loadSettings(m_settingsPath).LastUploaded; }
    // Where the FTP server stores "www/ip.js", the remote folder and file of the default settings.
    QString uploaded() const { return m_ftpRoot + QStringLiteral("/www/ip.js"); }

private slots:
    // Qt runs this before every test function. The FTP root is removed and recreated, so an upload
    // left by an earlier test is gone. The password file is rewritten and set to owner-only,
    // undoing the modes some tests change.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_ftpRoot = m_dir.filePath(QStringLiteral("root"));
        QDir(m_ftpRoot).removeRecursively();
        QVERIFY(QDir().mkpath(m_ftpRoot + QStringLiteral("/www")));
        m_settingsPath = m_dir.filePath(QStringLiteral("site.ini"));
        m_passwordPath = m_dir.filePath(QStringLiteral("password"));
        QFile password(m_passwordPath);
        QVERIFY(password.open(QIODevice::WriteOnly | QIODevice::Truncate));
        password.write("secret\n");
        password.close();
        QVERIFY(password.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

        m_http = std::make_unique<TestServer>(QStringLiteral("http_server.py"));
        // Skips the whole test when the server cannot be run here, before trying to start it.
        if (!m_http->skipReason().isEmpty())
            QSKIP(qPrintable(m_http->skipReason()));
        QVERIFY(m_http->start());
        QVERIFY(startFtp());
        if (!m_ftp->skipReason().isEmpty())
            QSKIP(qPrintable(m_ftp->skipReason()));
        // Output left by an earlier run would make the existence checks of this test meaningless.
        QFile::remove(m_outputPath);
    }

    // Stops both servers by dropping them, and removes the output file beside the program, which
    // lives outside the temporary folder.
    void cleanup()
    {
        m_ftp.reset();
        m_http.reset();
        QFile::remove(m_outputPath);
    }

    // Checks in turn: a first publish, a repeat with the same address, --force, and a new address.
    void publishesOnlyAChangedAddress()
    {
        // An empty LastUploaded makes the looked-up address count as new.
        writeSettings("203.0.113.9", "");
        // The lines of a successful upload, in order: connect, two folder changes, the upload with
        // its address, and the disconnect.
        const QStringList published = texts({" :Connecting", " :CWD /", " :CWD /www",
                                             " :PUT www/ip.js   (203.0.113.9)", " :Disconnected"});

        // The first run publishes.
        Run first = run(baseArguments());
        QCOMPARE(first.exitStatus, QProcess::NormalExit);
        QCOMPARE(first.exitCode, 0);
        QCOMPARE(logSuffixes(first), published);
        QVERIFY(readAll(uploaded()).contains("203.0.113.9"));
        QCOMPARE(lastUploaded(), QByteArray("203.0.113.9"));
        // The generated file beside the program is deleted after the upload.
        QVERIFY2(!QFileInfo::exists(m_outputPath), "the output file is left behind");

        // The same address again: nothing to do.
        QVERIFY(QFile::remove(uploaded()));
        Run second = run(baseArguments());
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(logSuffixes(second), texts({": Update not required"}));
        QVERIFY(!QFileInfo::exists(uploaded()));

        // --force publishes it all the same.
        Run forced = run(baseArguments() << QStringLiteral("--force"));
        QCOMPARE(forced.exitCode, 0);
        QCOMPARE(logSuffixes(forced), published);
        QVERIFY(QFileInfo::exists(uploaded()));

        // A new address is published and remembered; the rest of the file stays.
        writeSettings("198.51.100.7", "203.0.113.9", {"Extra=kept"});
        Run changed = run(baseArguments());
        QCOMPARE(changed.exitCode, 0);
        // Index 3 is the PUT line, the fourth of the five.
        QCOMPARE(logSuffixes(changed).value(3), QStringLiteral(" :PUT www/ip.js   (198.51.100.7)"));
        QVERIFY(readAll(uploaded()).contains("198.51.100.7"));
        QCOMPARE(lastUploaded(), QByteArray("198.51.100.7"));
        // Saving the new address keeps keys the program does not know.
        QVERIFY(readAll(m_settingsPath).contains("Extra=kept"));
    }

    void serverTextsReachTheLogWithoutControlCharacters()
    {
        // A directory whose name carries a terminal escape, as the server reports it.
        const QByteArray name = "www\x1b[2Jx";
        // The folder really exists with the escape byte in its name, so the CWD succeeds and the
        // server repeats the name.
        QVERIFY(QDir().mkpath(m_ftpRoot + QLatin1Char('/') + QString::fromLatin1(name)));
        // Replaces the Directory line of [Remote].
        writeSettings("203.0.113.9", "", {"Directory=" + name});
        Run r = run(baseArguments());
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(!r.out.contains('\x1b'), r.out);
        // The escape byte appears as '?', and the rest of the name is kept.
        QVERIFY2(r.out.contains(" :CWD /www?[2Jx"), r.out);
    }

    // A data function: each row becomes one run of commandLine.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // Searched on standard output when the expected exit code is 0, and on standard error
        // otherwise.
        QTest::addColumn<QByteArray>("expected"); // on standard output, else standard error

        QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0
                              << QByteArray("--password-file <file>");
        QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                                 << QByteArray("tolvane " TOLVANE_VERSION);
        QTest::newRow("unknown option")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("--bogus")} << 2
            << QByteArray("Unknown option 'bogus'");
        // No arguments asks for the window; childEnvironment removed the display, so the program
        // exits 1.
        QTest::newRow("window without a display") << QStringList{} << 1 << QByteArray("no display");
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, expected);
        Run result = run(arguments);
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        QCOMPARE(result.exitCode, exitCode);
        // A reference, with no copy of the chosen stream.
        const QByteArray &text = exitCode == 0 ? result.out : result.err;
        QVERIFY2(text.contains(expected), text.constData());
    }

    // The window starts whatever else its command line holds, and names once what it has
    // no use for; longer words than the service switch do not count as it.
    void windowIgnoresWhatItHasNoUseFor()
    {
        // Without --headless the program opens its window; the settings are written only so that
        // they exist.
        writeSettings("203.0.113.22", "");
        QProcess process;
        QProcessEnvironment env = childEnvironment();
        // Offscreen lets the window start with no display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TOLVANE_EXECUTABLE),
                      {QStringLiteral("/SERVICE"), QStringLiteral("-services"),
                       QStringLiteral("--service"), QStringLiteral("service"),
                       QStringLiteral("site.ini"), QStringLiteral("--settings"), m_settingsPath});
        QVERIFY(process.waitForStarted());
        QByteArray err;
        QElapsedTimer waited;
        waited.start();
        // Reads standard error until the first whole line or for ten seconds, whichever comes
        // first.
        while (!err.contains('\n') && waited.elapsed() < 10000) {
            process.waitForReadyRead(100);
            err += process.readAllStandardError();
        }
        // Half a second more, so a program that quit just after its note shows as no longer
        // running.
        QTest::qWait(500);
        QCOMPARE(process.state(), QProcess::Running); // the window is up
        process.terminate();
        process.waitForFinished(5000);
        err += process.readAllStandardError();
        // Only the program's own notes, the lines containing "tolvane:", count; other warnings on
        // standard error are ignored.
        const QStringList notes = QString::fromLocal8Bit(err)
                                      .split(u'\n', Qt::SkipEmptyParts)
                                      .filter(QStringLiteral("tolvane:"));
        // A single note, naming in the given order every argument except "/SERVICE" and the
        // --settings pair.
        QCOMPARE(notes,
                 QStringList{QStringLiteral(
                     "tolvane: the window ignores -services, --service, service, site.ini")});
    }

    // One check, a forced one or a dry run is what the service does: asked for without
    // --headless, the service does it.
    void onceWithoutHeadless_runsTheService()
    {
        // --once is passed without --headless, and the upload still shows in the log.
        writeSettings("203.0.113.23", "");
        Run result =
            run({QStringLiteral("--settings"), m_settingsPath, QStringLiteral("--password-file"),
                 m_passwordPath, QStringLiteral("--once")});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(logSuffixes(result).contains(QStringLiteral(" :PUT www/ip.js   (203.0.113.23)")));
    }

    void legacyScrambledPasswordWithoutKeyring()
    {
        // The password is kept scrambled in the settings, with SavePass=1, and
        // baseArguments(false) gives no password file. With the bus unreachable there is no
        // keyring, so the program has only this to work with.
        writeSettings("203.0.113.20", "",
                      {"SavePass=1", "Password=" + settings::encodeStoredPassword(
                                                       settings::EnDeCrypt("secret"))});
        QElapsedTimer clock;
        clock.start();
        // Readable by others, as a file written by hand usually is: said once, and the
        // save after the upload makes it the owner's alone.
        QVERIFY(QFile::setPermissions(m_settingsPath, QFile::ReadOwner | QFile::WriteOwner |
                                                          QFile::ReadGroup | QFile::ReadOther));
        // No --password-file: the password comes from the settings file.
        Run result = run(baseArguments(false));
        QCOMPARE(result.exitCode, 0);
        const QStringList log = logSuffixes(result);
        // The notice is the first line of the log.
        QCOMPARE(log.value(0), QString::fromLatin1(settings::ExposedPasswordNotice));
        QVERIFY(log.contains(QStringLiteral(" :PUT www/ip.js   (203.0.113.20)")));
        // The plain password appears in neither stream.
        QVERIFY(!result.out.contains("secret") && !result.err.contains("secret"));
        // The save after the upload removed the group and other read bits.
        QCOMPARE(QFile::permissions(m_settingsPath) & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());
        // Owner-only now: nothing to say.
        writeSettings("203.0.113.21", "",
                      {"SavePass=1", "Password=" + settings::encodeStoredPassword(
                                                       settings::EnDeCrypt("secret"))});
        // Owner read and write only, so the notice has nothing to say.
        QVERIFY(QFile::setPermissions(m_settingsPath, QFile::ReadOwner | QFile::WriteOwner));
        Run again = run(baseArguments(false));
        QCOMPARE(again.exitCode, 0);
        QVERIFY(!logSuffixes(again).contains(QString::fromLatin1(settings::ExposedPasswordNotice)));
    }

    // Each row is a failing run: switches for the FTP server, switches for the lookup URL, the log
    // line the failure gives, and the beginning of the reason line after it.
    void failuresExitOne_data()
    {
        QTest::addColumn<QStringList>("ftpSwitches");
        QTest::addColumn<QByteArray>("lookupSwitches");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("reason"); // how the line after it starts

        // The FTP server expects another password than the file's "secret".
        QTest::newRow("login refused")
            << QStringList{QStringLiteral("--password"), QStringLiteral("other")} << QByteArray()
            << QStringLiteral("+++Error") << QStringLiteral(" :Reason: login refused");
        // The server answers STOR with 550.
        QTest::newRow("upload refused")
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("STOR=550")} << QByteArray()
            << QStringLiteral("+++Error") << QStringLiteral(" :Reason: upload refused");
        QTest::newRow("lookup fails") << QStringList() << QByteArray("&status=500")
                                      << QStringLiteral(": Internet Connection Lost")
                                      << QStringLiteral(" :Reason: 127.0.0.1: HTTP status 500");
        QTest::newRow("lookup redirects")
            << QStringList() << QByteArray("&location=http://192.0.2.1/")
            << QStringLiteral(": Internet Connection Lost")
            << QStringLiteral(" :Reason: 127.0.0.1: redirect refused");
        // 70000 bytes, above the 65536-byte limit named in the expected reason.
        QTest::newRow("lookup page too large")
            << QStringList() << QByteArray("&size=70000")
            << QStringLiteral(": Internet Connection Lost")
            << QStringLiteral(" :Reason: 127.0.0.1: the page is larger than 65536 bytes");
        // A page with no address at all publishes nothing.
        QTest::newRow("no address")
            << QStringList() << QByteArray("&noaddress")
            << QStringLiteral(": Internet Connection Lost")
            << QStringLiteral(" :Reason: 127.0.0.1: no address after \"Your ip is \"");
        QTest::newRow("no marker")
            << QStringList() << QByteArray("&nomarker")
            << QStringLiteral(": Internet Connection Lost")
            << QStringLiteral(" :Reason: 127.0.0.1: no \"Your ip is \" on the page");
        QTest::newRow("not an address") << QStringList() << QByteArray("&notanaddress")
                                        << QStringLiteral(": Internet Connection Lost")
                                        << QStringLiteral(" :Reason: 127.0.0.1: not an address");
    }

    // Each row must end with exit code 1, the failure and its reason logged, and nothing uploaded
    // or saved.
    void failuresExitOne()
    {
        QFETCH(QStringList, ftpSwitches);
        QFETCH(QByteArray, lookupSwitches);
        QFETCH(QString, expected);
        QFETCH(QString, reason);
        // Without switches the server started by init is used.
        if (!ftpSwitches.isEmpty())
            QVERIFY(startFtp(ftpSwitches));
        QByteArray url = lookupUrl("203.0.113.30", lookupSwitches);
        // "&noaddress" gives a body with the marker and no address, "&nomarker" a body without the
        // marker, and "&notanaddress" the marker followed by "<script>".
        if (lookupSwitches == "&noaddress")
            url = lookupUrl("");
        else if (lookupSwitches == "&nomarker")
            url = m_http->url("/?body=IP%20203.0.113.30"); // not the address alone
        else if (lookupSwitches == "&notanaddress")
            url = lookupUrl("<script>");
        // The other service is asked only when the chosen one fails: not here.
        writeSettings("203.0.113.30", "192.0.2.1", {"WhatismyIPURL=" + url, "LookupFallback=0"});

        Run result = run(baseArguments());
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        QCOMPARE(result.exitCode, 1);
        const QStringList log = logSuffixes(result);
        QVERIFY2(log.contains(expected), qPrintable(log.join(QLatin1Char('|'))));
        // The reason follows, so that a dead lookup service is told apart from a dead line.
        const qsizetype at = log.indexOf(expected);
        QVERIFY2(log.value(at + 1).startsWith(reason), qPrintable(log.join(QLatin1Char('|'))));
        // The session ends once (a refused login is over before the error is logged).
        if (expected == QLatin1String("+++Error"))
            QCOMPARE(log.count(QStringLiteral(" :Disconnected")), 1);
        // The old address stays recorded, and neither the remote file nor the output file exists.
        QCOMPARE(lastUploaded(), QByteArray("192.0.2.1"));
        QVERIFY(!QFileInfo::exists(uploaded()));
        QVERIFY(!QFileInfo::exists(m_outputPath));
    }

    // The hook hears each change of state once: the first failure, the recovery and the
    // new address, with the reason; its exit status is logged.
    void hook_isRunAfterEachChangeOfState()
    {
        // The first two STOR commands get 550 and later ones succeed: one check fails, the next
        // fails again, then one succeeds.
        QVERIFY(startFtp({QStringLiteral("--refuse"), QStringLiteral("STOR=550"),
                          QStringLiteral("--refuse-times"), QStringLiteral("2")}));
        const QString record = m_dir.filePath(QStringLiteral("events"));
        QFile::remove(record);
        const QString hook = m_dir.filePath(QStringLiteral("hook"));
        {
            QFile file(hook);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The hook appends one line per call, event|address|reason, to the record.
            file.write("#!/bin/sh\nprintf '%s|%s|%s\\n' \"$TOLVANE_EVENT\" \"$TOLVANE_ADDRESS\" "
                       "\"$TOLVANE_REASON\" >> '" +
                       QFile::encodeName(record) + "'\n");
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        // Interval=1 keeps checks coming, so a repeated event would reach the record.
        writeSettings("203.0.113.61", "192.0.2.1",
                      {"Interval=1", "Hook=" + QFile::encodeName(hook)});
        QProcess process;
        process.setProcessEnvironment(childEnvironment());
        process.start(QStringLiteral(TOLVANE_EXECUTABLE), baseArguments());
        QVERIFY(process.waitForStarted());
        QElapsedTimer waited;
        waited.start();
        // Waits for three lines or thirty seconds, whichever comes first.
        while (readAll(record).count('\n') < 3 && waited.elapsed() < 30000)
            QTest::qWait(100);
        // Later checks find nothing new: no event repeats.
        QTest::qWait(2500);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        // Terminated while it waits between checks, the service exits 0.
        QCOMPARE(process.exitCode(), 0);
        const QByteArray events = readAll(record);
        // The second refusal adds no second "failed"; the reason quotes the server's reply;
        // "recovered" and "published" carry no reason.
        QCOMPARE(events,
                 QByteArray("failed|203.0.113.61|upload refused (550 Refused by the test server.)\n"
                            "recovered|203.0.113.61|\npublished|203.0.113.61|\n"));
        const QByteArray out = process.readAllStandardOutput();
        // The program logs each hook call with its exit status; the failed and published calls
        // appear once each.
        QCOMPARE(out.count(": Hook " + QFile::encodeName(hook) + " (failed): exit status 0"), 1);
        QCOMPARE(out.count(": Hook " + QFile::encodeName(hook) + " (published): exit status 0"), 1);
    }

    // Each upload is read back from where visitors fetch it: a server that keeps only the
    // first bytes while reporting success is caught, and so is a wrong address. Neither is
    // a failed upload.
    void publicUrl_readsTheUploadBack_data()
    {
        // Switches for the FTP server, the path under which the public URL fetches the upload, and
        // the start of the expected warning reason.
        QTest::addColumn<QStringList>("ftpSwitches");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("warning"); // empty: verified
        QTest::newRow("served as uploaded")
            << QStringList() << QByteArray("/files/www/ip.js") << QString();
        QTest::newRow("truncated by the server")
            << QStringList{QStringLiteral("--truncate-to"), QStringLiteral("10")}
            << QByteArray("/files/www/ip.js") << QStringLiteral("it serves 10 bytes where ");
        // Another file name than the one uploaded, so the server answers 404.
        QTest::newRow("not there") << QStringList() << QByteArray("/files/www/other.js")
                                   << QStringLiteral("HTTP status 404");
    }

    void publicUrl_readsTheUploadBack()
    {
        QFETCH(QStringList, ftpSwitches);
        QFETCH(QByteArray, path);
        QFETCH(QString, warning);
        if (!ftpSwitches.isEmpty())
            QVERIFY(startFtp(ftpSwitches));
        // A second HTTP server over the FTP root, serving what was uploaded there.
        TestServer files(QStringLiteral("http_server.py"),
                         {QStringLiteral("--root"), m_ftpRoot, QStringLiteral("--lifetime"),
                          QStringLiteral("120")});
        QVERIFY(files.start());
        const QByteArray url = files.url(path);
        const QString record = m_dir.filePath(QStringLiteral("verify-events"));
        QFile::remove(record);
        const QString hook = m_dir.filePath(QStringLiteral("verify-hook"));
        {
            QFile file(hook);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("#!/bin/sh\necho \"$TOLVANE_EVENT|$TOLVANE_REASON\" >> '" +
                       QFile::encodeName(record) + "'\n");
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        // The CRLF in the SavePass override replaces that line with two, so PublicURL lands in
        // [Remote]; a key not in the defaults would otherwise go to [System].
        writeSettings("203.0.113.63", "192.0.2.1",
                      {"Hook=" + QFile::encodeName(hook), "SavePass=0\r\nPublicURL=" + url});
        const Run result = run(baseArguments());
        // A failed read-back still exits 0 and records the address.
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(lastUploaded(), QByteArray("203.0.113.63"));
        const QStringList log = logSuffixes(result);
        const QString verified = QStringLiteral(": Verified at ") + QString::fromLatin1(url);
        const QString warned = QStringLiteral(": Warning: %1 does not serve the uploaded file: ")
                                   .arg(QString::fromLatin1(url));
        // Verified: no warning, and the hook hears only "published".
        if (warning.isEmpty()) {
            QVERIFY2(log.contains(verified), qPrintable(log.join(QLatin1Char('|'))));
            // After the upload's own lines.
            QVERIFY(log.indexOf(verified) > log.indexOf(QStringLiteral(" :Disconnected")));
            QCOMPARE(readAll(record), QByteArray("published|\n"));
        } else {
            // A single warning whose text after the fixed prefix starts with the row's reason, and
            // a hook that hears "published" then "failed" with that reason.
            QVERIFY(!log.contains(verified));
            const QStringList warnings = log.filter(warned);
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.first().mid(warned.size()).startsWith(warning),
                     qPrintable(warnings.first()));
            // Failing, told once, with the reason.
            const QByteArray events = readAll(record);
            QVERIFY2(events.startsWith("published|\nfailed|" + warning.toLatin1()),
                     events.constData());
        }
    }

    // A single check waits for its hook; a missing one is said once and changes nothing.
    void hook_singleCheck_data()
    {
        // Whether the hook file exists.
        QTest::addColumn<bool>("missing");
        QTest::newRow("present") << false;
        QTest::newRow("missing") << true;
    }

    // The run must still exit 0 and record the address whether the hook exists or not.
    void hook_singleCheck()
    {
        QFETCH(bool, missing);
        const QString hook = m_dir.filePath(QStringLiteral("once-hook"));
        const QString record = m_dir.filePath(QStringLiteral("once-record"));
        // Both files are removed, so the "missing" row has no hook and neither row sees an old
        // record.
        QFile::remove(hook);
        QFile::remove(record);
        if (!missing) {
            QFile file(hook);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The hook sleeps a second before writing and exits 4; the record is read after run
            // returns, so an unfinished hook would leave it empty.
            file.write("#!/bin/sh\nsleep 1\necho \"$TOLVANE_EVENT $TOLVANE_ADDRESS\" > '" +
                       QFile::encodeName(record) + "'\nexit 4\n");
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        writeSettings("203.0.113.62", "192.0.2.1", {"Hook=" + QFile::encodeName(hook)});
        const Run result = run(baseArguments());
        QCOMPARE(result.exitCode, 0);
        const QStringList log = logSuffixes(result);
        const QString warning =
            QStringLiteral(": Warning: the hook %1 cannot be run: it does not exist").arg(hook);
        QCOMPARE(log.count(warning), missing ? 1 : 0);
        // The exit status 4 is logged only when the hook ran.
        QCOMPARE(log.contains(QStringLiteral(": Hook %1 (published): exit status 4").arg(hook)),
                 !missing);
        QCOMPARE(readAll(record), missing ? QByteArray() : QByteArray("published 203.0.113.62\n"));
        QCOMPARE(lastUploaded(), QByteArray("203.0.113.62"));
    }

    // Each row must make the program refuse at once with exit 2 and a single line on standard
    // error.
    void settingsThatCannotPublishExitTwo_data()
    {
        QTest::addColumn<QByteArrayList>("overrides");
        // The column also covers settings-file cases: 3 removes the settings file, 4 gives a
        // folder as the settings path, and 5 puts the settings in a folder that cannot be written.
        QTest::addColumn<int>("passwordMode"); // 0 file given, 1 none, 2 readable by others
        QTest::addColumn<QString>("expected");

        // An empty value replaces the default line through writeSettings.
        QTest::newRow("no host") << QByteArrayList{"Host="} << 0 << QStringLiteral("host");
        QTest::newRow("no user") << QByteArrayList{"Username="} << 0 << QStringLiteral("user");
        QTest::newRow("no remote name") << QByteArrayList{"File="} << 0 << QStringLiteral("remote");
        QTest::newRow("no output kind")
            << QByteArrayList{"CreateJS=0", "UseTemplate=0"} << 0 << QStringLiteral("UseTemplate");
        QTest::newRow("template missing")
            << QByteArrayList{"CreateJS=0", "UseTemplate=1", "LocalFile=/nonexistent/page.htm"} << 0
            << QStringLiteral("/nonexistent/page.htm");
        // Without --password-file, the empty Password of the settings leaves none.
        QTest::newRow("no password") << QByteArrayList{} << 1 << QStringLiteral("password");
        QTest::newRow("password file others can read")
            << QByteArrayList{} << 2 << QStringLiteral("chmod 600");
        QTest::newRow("no settings file")
            << QByteArrayList{} << 3 << QStringLiteral("does not exist");
        // A URL where host and port are expected.
        QTest::newRow("host that cannot be parsed")
            << QByteArrayList{"Host=http://example.org"} << 0 << QStringLiteral("cannot be used");
        QTest::newRow("settings file that cannot be read")
            << QByteArrayList{} << 4 << QStringLiteral("cannot be read");
        QTest::newRow("settings folder that cannot be written")
            << QByteArrayList{} << 5 << QStringLiteral("cannot be written");
    }

    // Every row ends with exit 2, nothing on standard output, exactly one error line containing
    // the row's text in any case, and nothing uploaded.
    void settingsThatCannotPublishExitTwo()
    {
        QFETCH(QByteArrayList, overrides);
        QFETCH(int, passwordMode);
        QFETCH(QString, expected);
        writeSettings("203.0.113.40", "", overrides);
        // Mode 604: readable by others.
        if (passwordMode == 2)
            QVERIFY(QFile::setPermissions(m_passwordPath,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        if (passwordMode == 3)
            QVERIFY(QFile::remove(m_settingsPath));
        // Mode 1 leaves out --password-file.
        QStringList arguments = baseArguments(passwordMode != 1);
        // Created for every row but used only by mode 5; it is deleted on leaving the test, after
        // its write bit is restored below.
        QTemporaryDir readOnly;
        // Index 2 of baseArguments is the settings path.
        if (passwordMode == 4) // a folder where the file should be: it exists, but cannot be read
            arguments[2] = m_dir.path();
        const bool root = ::geteuid() == 0;
        if (passwordMode == 5) {
            const QString copy = readOnly.filePath(QStringLiteral("site.ini"));
            QVERIFY(QFile::copy(m_settingsPath, copy));
            // Modes alone stop a user other than root; root writes anyway, so it gets the
            // read-only mount instead.
            if (!root)
                QVERIFY(QFile::setPermissions(readOnly.path(), QFile::ReadOwner | QFile::ExeOwner));
            arguments[2] = copy;
        }

        Run result =
            run(arguments, 60000, {},
                passwordMode == 5 && root ? withReadOnlyFolder(readOnly.path()) : QStringList());
        // Restores the write bit so QTemporaryDir can delete the folder.
        if (passwordMode == 5)
            QFile::setPermissions(readOnly.path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.out.isEmpty());
        const QStringList errors =
            QString::fromLocal8Bit(result.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.constFirst().contains(expected, Qt::CaseInsensitive),
                 qPrintable(errors.constFirst()));
        // No upload happened.
        QVERIFY(!QFileInfo::exists(uploaded()));
    }

    // A pipe, a device behind a link or a huge file as the settings or the password file
    // ends the service at once, with one line saying why; none of them holds it.
    void filesThatAreNoRegularFile_exitTwoAtOnce_data()
    {
        // Three kinds of file for each of the two files, six rows in all; the huge settings file
        // names its limit, the password file does not.
        QTest::addColumn<bool>("settingsFile"); // else the password file
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        for (const bool settingsFile : {true, false}) {
            const char *which = settingsFile ? "settings" : "password";
            QTest::addRow("%s file: pipe", which)
                << settingsFile << QStringLiteral("pipe") << QStringLiteral("not a regular file");
            QTest::addRow("%s file: link to /dev/zero", which)
                << settingsFile << QStringLiteral("zero") << QStringLiteral("not a regular file");
            QTest::addRow("%s file: over a MiB", which)
                << settingsFile << QStringLiteral("huge")
                << (settingsFile ? QStringLiteral("larger than 1024 KiB")
                                 : QStringLiteral("too large"));
        }
    }
    // Each row must end with exit 2, one error line naming the file, and nothing uploaded.
    void filesThatAreNoRegularFile_exitTwoAtOnce()
    {
        QFETCH(bool, settingsFile);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        writeSettings("203.0.113.41", "");
        const QString target = settingsFile ? m_settingsPath : m_passwordPath;
        // The ordinary file goes, and the pipe, link or huge file takes its place.
        QVERIFY(QFile::remove(target));
        if (kind == QLatin1String("pipe")) {
            // A pipe with no writer: opening it for reading would block.
            QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
        } else if (kind == QLatin1String("zero")) {
            // A link to a device whose reads never end.
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), target));
        } else {
            QFile huge(target);
            QVERIFY(huge.open(QIODevice::WriteOnly));
            // 2 MiB, over the 1024 KiB the settings file's message names.
            QVERIFY(huge.resize(2 * 1024 * 1024));
            huge.close();
            // Owner-only, so the password file's mode check for other readers does not come first.
            QVERIFY(huge.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        }

        // A shorter limit: a program blocked on the file is killed and fails the NormalExit check.
        Run result = run(baseArguments(), 15000);
        // Removed before any check can stop the test: init and writeSettings open these paths for
        // writing, which on a leftover pipe would block.
        QFile::remove(target);
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.out.isEmpty());
        const QStringList errors =
            QString::fromLocal8Bit(result.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.constFirst().contains(expected), qPrintable(errors.constFirst()));
        // The message names the path given.
        QVERIFY(errors.constFirst().contains(target));
        QVERIFY(!QFileInfo::exists(uploaded()));
    }

    // A settings file reached through a link works as the file itself, and the address
    // published is recorded in the file the link leads to.
    void settingsFileThroughALink()
    {
        // Writes the settings, then moves them so that a link stands where the file was.
        writeSettings("203.0.113.42", "");
        const QString real = m_dir.filePath(QStringLiteral("real-site.ini"));
        QFile::remove(real);
        QVERIFY(QFile::rename(m_settingsPath, real));
        QVERIFY(QFile::link(real, m_settingsPath));
        Run result = run(baseArguments());
        QCOMPARE(result.exitCode, 0);
        // Saving left the link in place rather than replacing it with a file.
        QVERIFY(QFileInfo(m_settingsPath).isSymLink());
        // The address landed in the file the link leads to.
        QCOMPARE(settings::loadSettings(real).LastUploaded, QByteArray("203.0.113.42"));
        // Removes the link, so the next writeSettings makes a plain file again.
        QFile::remove(m_settingsPath);
    }

    void dryRunUploadsNothing()
    {
        // LastUploaded differs, so the check would upload if it were not a dry run.
        writeSettings("203.0.113.50", "192.0.2.1");
        Run result =
            run(baseArguments() << QStringLiteral("--once") << QStringLiteral("--dry-run"));
        QCOMPARE(result.exitCode, 0);
        // No connection is made.
        QVERIFY(!result.out.contains(":Connecting"));
        QVERIFY2(result.out.contains("203.0.113.50"), result.out.constData());
        // What it printed is the output file, left there to be looked at.
        QCOMPARE(result.out, readAll(m_outputPath));
        // Neither an upload nor a new recorded address.
        QVERIFY(!QFileInfo::exists(uploaded()));
        QCOMPARE(lastUploaded(), QByteArray("192.0.2.1"));
    }

    void dryRun_familySix_printsTheBracketedScript()
    {
        // A lookup server on the IPv6 loopback; the test skips where it cannot start.
        TestServer http6(QStringLiteral("http_server.py"),
                         {QStringLiteral("--host"), QStringLiteral("::1")});
        if (!http6.start())
            QSKIP(qPrintable(http6.skipReason().isEmpty() ? QStringLiteral("no IPv6 loopback")
                                                          : http6.skipReason()));
        // A service that answers with nothing but the address.
        writeSettings("", "192.0.2.1",
                      {"Family=6", "WhatismyIPURL=" + http6.url6("/?body=2001%3Adb8%3A%3A5%0A")});
        Run result =
            run(baseArguments() << QStringLiteral("--once") << QStringLiteral("--dry-run"));
        QCOMPARE(result.exitCode, 0);
        // In the script the IPv6 address is bracketed inside the URL.
        QVERIFY2(result.out.contains("  IP = \"http://[2001:db8::5]:\";\r\n"),
                 result.out.constData());
        QCOMPARE(result.out, readAll(m_outputPath));
    }

    // The two states the service can be in when the signal arrives.
    void scheduleStopsCleanlyOnSignal_data()
    {
        QTest::addColumn<bool>("stalled");
        QTest::newRow("waiting for the next check") << false;
        QTest::newRow("upload stalled") << true;
    }

    void scheduleStopsCleanlyOnSignal()
    {
        // In the stalled row the server gives no answer to STOR and logs the commands it gets, so
        // the wait can see that STOR arrived.
        QFETCH(bool, stalled);
        if (stalled)
            QVERIFY(startFtp({QStringLiteral("--silent"), QStringLiteral("STOR"),
                              QStringLiteral("--log-commands")}));
        // Interval=600 keeps a second check away during the test.
        writeSettings("203.0.113.60", "192.0.2.1", {"Interval=600"});

        QProcess process;
        process.setProcessEnvironment(childEnvironment());
        process.start(QStringLiteral(TOLVANE_EXECUTABLE), baseArguments());
        QVERIFY(process.waitForStarted());
        // Starting publishes the changed address at once; wait for that upload to be
        // done, or to hang in the file transfer.
        QByteArray seen;
        QElapsedTimer waited;
        waited.start();
        // The stalled row watches the server's log; the other watches the program's own output.
        const QByteArray awaited = stalled ? QByteArray("CMD STOR") : QByteArray(" :Disconnected");
        while (!seen.contains(awaited) && waited.elapsed() < 30000) {
            QTest::qWait(50);
            // Program output read here goes into `seen` and is added back below.
            seen += stalled ? m_ftp->readOutput() : process.readAllStandardOutput();
        }
        QVERIFY2(seen.contains(awaited), seen.constData());
        // A moment for the program to settle in the awaited state.
        QTest::qWait(200);

        QElapsedTimer stopping;
        stopping.start();
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        // A second is the aim; the margin is for a loaded machine.
        QVERIFY2(stopping.elapsed() < 2500, qPrintable(QString::number(stopping.elapsed())));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);

        // In the stalled row `seen` holds the server's output and is left out.
        const QByteArray out = (stalled ? QByteArray() : seen) + process.readAllStandardOutput();
        // A stalled upload ends as an error and records nothing; a finished one keeps its new
        // address.
        QCOMPARE(lastUploaded(), stalled ? QByteArray("192.0.2.1") : QByteArray("203.0.113.60"));
        QCOMPARE(out.contains("+++Error"), stalled);
        // No output file is left in either case.
        QVERIFY(!QFileInfo::exists(m_outputPath));
        // The settings file is whole: every key is still there.
        QCOMPARE(settings::loadSettings(m_settingsPath).Host,
                 "127.0.0.1:" + QByteArray::number(m_ftp->port()));
    }

    // A write that fails half-way (a full disk, here a file-size limit) is a failed
    // check: the good file on the server stays, and nothing is recorded as published.
    void outputThatCannotBeWritten_failsTheCheck_data()
    {
        // The output made from the script or from the template.
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("script") << QByteArray("CreateJS=1");
        QTest::newRow("template") << QByteArray("UseTemplate=1");
    }
    // Both rows must exit 1, log one line about the failed write, and leave the server's file and
    // the recorded address as they were.
    void outputThatCannotBeWritten_failsTheCheck()
    {
        QFETCH(QByteArray, mode);
        const QString page = m_dir.filePath(QStringLiteral("page.htm"));
        QFile pageFile(page);
        QVERIFY(pageFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A template with {IP}; LocalFile names it in both rows.
        pageFile.write("<a href=\"http://{IP}:8080/\">home</a>\n");
        pageFile.close();
        writeSettings("203.0.113.70", "192.0.2.1", {mode, "LocalFile=" + QFile::encodeName(page)});
        // A file already on the server, which a failed check must leave as it is.
        QFile good(uploaded());
        QVERIFY(good.open(QIODevice::WriteOnly));
        good.write("the good file");
        good.close();

        // A limit of 0: the output file cannot get a single byte.
        Run result = run(baseArguments(), 60000, fileSizeLimit(0));
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        QCOMPARE(result.exitCode, 1);
        const QStringList log = logSuffixes(result);
        // Just one log line: no connection was tried.
        QCOMPARE(log.size(), 1);
        QVERIFY2(
            log.constFirst().startsWith(QStringLiteral(": Check failed: Cannot write file \"") +
                                        m_outputPath + QStringLiteral("\". File too large")),
            qPrintable(log.constFirst()));
        QCOMPARE(readAll(uploaded()), QByteArray("the good file"));
        QCOMPARE(lastUploaded(), QByteArray("192.0.2.1"));
        // A half-written output file is not left behind.
        QVERIFY(!QFileInfo::exists(m_outputPath));
    }

    // Published, but the settings file cannot take the new address: the run must not
    // look like a success, or the next one would not know what is online.
    void settingsSaveThatFailsAtTheEnd_exitsNonZero()
    {
        // A 300-byte value makes the settings file long.
        writeSettings("203.0.113.71", "192.0.2.1", {"Note=" + QByteArray(300, 'n')});
        // Room for the small script, not for the whole settings file written anew.
        QVERIFY(QFileInfo(m_settingsPath).size() > 400);
        // A limit of 200 bytes.
        Run result = run(baseArguments(), 60000, fileSizeLimit(200));
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        // Exit 2 even though the upload went through.
        QCOMPARE(result.exitCode, 2);
        const QStringList log = logSuffixes(result);
        QVERIFY2(log.contains(QStringLiteral(" :PUT www/ip.js   (203.0.113.71)")),
                 qPrintable(log.join(QLatin1Char('|'))));
        // The failure is the last line and names the settings path.
        QCOMPARE(log.constLast(),
                 QStringLiteral(": Check failed: Unable to write to ") + m_settingsPath);
        // The file on disk still holds the old address.
        QCOMPARE(lastUploaded(), QByteArray("192.0.2.1"));
    }

    // Two sites at once, each with its own settings file and server: each output file is
    // named after its settings file, so neither writes, uploads or deletes the other's.
    void twoSitesAtOnce_keepTheirOwnFiles()
    {
        // The folder beside the program, where each site's output, named <site>.tmp, is written.
        const QString dir = QFileInfo(m_outputPath).absolutePath();
        struct Site
        {
            QString name;
            QString settings, output, remote;
            QByteArray page;
            // Shared, so a Site stays copyable in the QList.
            std::shared_ptr<TestServer> server;
        };
        QList<Site> sites;
        // Each site gets its own FTP root and server, a template with its name, and remote file
        // <site>.htm.
        for (const char *name : {"site-a", "site-b"}) {
            Site site;
            site.name = QString::fromLatin1(name);
            site.settings = m_dir.filePath(site.name + QStringLiteral(".ini"));
            site.output = QDir(dir).filePath(site.name + QStringLiteral(".tmp"));
            const QString root = m_dir.filePath(site.name + QStringLiteral("-root"));
            QVERIFY(QDir().mkpath(root + QStringLiteral("/www")));
            site.remote = root + QStringLiteral("/www/") + site.name + QStringLiteral(".htm");
            site.server = std::make_shared<TestServer>(QStringLiteral("ftp_server.py"),
                                                       QStringList{QStringLiteral("--root"), root,
                                                                   QStringLiteral("--lifetime"),
                                                                   QStringLiteral("120")});
            QVERIFY(site.server->start());
            site.page = "<p>" + QByteArray(name) + " at {IP}</p>";
            const QString tpl = m_dir.filePath(site.name + QStringLiteral(".tpl"));
            QFile t(tpl);
            QVERIFY(t.open(QIODevice::WriteOnly | QIODevice::Truncate));
            t.write(site.page + "\n");
            t.close();
            // Host points at this site's server, and the output is made from the template.
            writeSettings("203.0.113.80", "",
                          {"CreateJS=0", "UseTemplate=1", "LocalFile=" + QFile::encodeName(tpl),
                           "File=" + QFile::encodeName(site.name) + ".htm",
                           "Host=127.0.0.1:" + QByteArray::number(site.server->port())});
            // writeSettings always writes m_settingsPath, so the file is moved to the site's own
            // name.
            QVERIFY(QFile::rename(m_settingsPath, site.settings));
            // An old output file would spoil the existence checks.
            QFile::remove(site.output);
            sites << site;
        }
        // --force makes every round upload, although the address stays the same after the first.
        const auto arguments = [&](const Site &site) {
            return QStringList{QStringLiteral("--headless"),
                               QStringLiteral("--settings"),
                               site.settings,
                               QStringLiteral("--password-file"),
                               m_passwordPath,
                               QStringLiteral("--once"),
                               QStringLiteral("--force")};
        };

        // Five rounds; in each, both programs start before either is waited on, so they run at the
        // same time.
        for (int round = 0; round < 5; ++round) {
            QList<std::shared_ptr<QProcess>> running;
            for (const Site &site : sites) {
                auto process = std::make_shared<QProcess>();
                process->setProcessEnvironment(childEnvironment());
                process->start(QStringLiteral(TOLVANE_EXECUTABLE), arguments(site));
                running << process;
            }
            for (qsizetype i = 0; i < sites.size(); ++i) {
                QVERIFY(running[i]->waitForFinished(60000));
                QCOMPARE(running[i]->exitCode(), 0);
                // The template with {IP} replaced by the address the lookup gives.
                QByteArray expected = sites[i].page;
                expected.replace("{IP}", "203.0.113.80");
                // The server stores the text as text (TYPE A): with its own line ends.
                QCOMPARE(readAll(sites[i].remote), expected + "\n");
                // Each run removed its own output file.
                QVERIFY(!QFileInfo::exists(sites[i].output));
            }
        }

        // One site's file stays while the other ends.
        Run dry = run({QStringLiteral("--headless"), QStringLiteral("--settings"),
                       sites[0].settings, QStringLiteral("--password-file"), m_passwordPath,
                       QStringLiteral("--dry-run"), QStringLiteral("--force")});
        QCOMPARE(dry.exitCode, 0);
        // A dry run leaves site-a's output in place.
        QVERIFY(QFileInfo::exists(sites[0].output));
        Run other = run(arguments(sites[1]));
        QCOMPARE(other.exitCode, 0);
        // A run for site-b leaves site-a's file alone.
        QVERIFY(QFileInfo::exists(sites[0].output));
        // cleanup removes only site.tmp, so this file is deleted here.
        QVERIFY(QFile::remove(sites[0].output));
    }

    // A lookup page that names no address is no address: the service logs the lost
    // connection and its reason once, and never publishes "http://:".
    void emptyAddress_isNeverPublished()
    {
        // An empty address gives the body "Your ip is  " with nothing after the marker; Interval=1
        // makes the checks repeat.
        writeSettings("", "192.0.2.1", {"Interval=1", "LookupFallback=0"});
        // A file already on the server, which must stay.
        QFile good(uploaded());
        QVERIFY(good.open(QIODevice::WriteOnly));
        good.write("the good file");
        good.close();

        QProcess process;
        process.setProcessEnvironment(childEnvironment());
        process.start(QStringLiteral(TOLVANE_EXECUTABLE), baseArguments());
        QVERIFY(process.waitForStarted());
        // Filled by hand with the times and output, so logSuffixes can be used on this process.
        Run result;
        result.started = QDateTime::currentDateTime();
        QTest::qWait(3500); // three checks
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        result.ended = QDateTime::currentDateTime();
        result.out = process.readAllStandardOutput();
        QCOMPARE(process.exitCode(), 0);
        // Only two lines over about three checks: the repeated failure is logged once.
        QCOMPARE(logSuffixes(result),
                 texts({": Internet Connection Lost",
                        " :Reason: 127.0.0.1: no address after \"Your ip is \""}));
        QCOMPARE(readAll(uploaded()), QByteArray("the good file"));
        QCOMPARE(lastUploaded(), QByteArray("192.0.2.1"));
    }

    // A server that quotes the password back in its refusal: neither the log nor the
    // developers' diagnostics, all of them turned on, show it.
    void passwordQuotedByTheServer_neverShows()
    {
        // The FTP server quotes the password in its refusal of the login.
        QVERIFY(startFtp({QStringLiteral("--quote-password")}));
        writeSettings("203.0.113.98", "192.0.2.1");
        QProcess process;
        QProcessEnvironment env = childEnvironment();
        // All debug output is turned on, so the diagnostics on standard error are checked too.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TOLVANE_EXECUTABLE), baseArguments());
        QVERIFY(process.waitForFinished(30000));
        // A refused login is a failed check.
        QCOMPARE(process.exitCode(), 1);
        const QByteArray out = process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        // The quoted password is masked.
        QVERIFY2(out.contains("login refused (530 Login incorrect for password ******.)"),
                 out.constData());
        // This line only shows that the diagnostics were written.
        QVERIFY2(err.contains("upload failed:"), err.constData()); // the diagnostics were on
        QVERIFY2(!out.contains("secret") && !err.contains("secret"), (out + err).constData());
    }

    // The password is in the program's memory: it turns core dumps off, which shows as
    // its /proc files belonging to root rather than to the user it runs as.
    void noCoreDumps()
    {
        // Root's own processes would belong to root either way: run as nobody then.
        const bool root = ::geteuid() == 0;
        // The uid the code calls nobody, used when the test runs as root.
        const uid_t nobody = 65534;
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString settingsFile = home.filePath(QStringLiteral("site.ini"));
        const QString passwordFile = home.filePath(QStringLiteral("password"));
        QVERIFY(QFile::copy(m_passwordPath, passwordFile));
        // The lookup answers only after a delay, holding the program in its wait while the test
        // reads /proc.
        writeSettings("203.0.113.99", "192.0.2.1",
                      {"WhatismyIPURL=" + lookupUrl("203.0.113.99", "&delay=3")});
        QVERIFY(QFile::copy(m_settingsPath, settingsFile));
        // Root gives the copies and their folder to nobody, so the child can read them once it
        // runs as nobody.
        if (root) {
            for (const QString &path : {home.path(), settingsFile, passwordFile})
                QCOMPARE(::chown(QFile::encodeName(path).constData(), nobody, nobody), 0);
        }

        QProcess process;
        QProcessEnvironment env = childEnvironment();
        // HOME points into the temporary folder.
        env.insert(QStringLiteral("HOME"), home.path());
        process.setProcessEnvironment(env);
        if (root)
            process.setChildProcessModifier([nobody] {
                // Groups, group and user are dropped in that order before exec; if any step fails
                // the child exits with 99, so the program never runs as root.
                if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                    ::_exit(99);
            });
        process.start(QStringLiteral(TOLVANE_EXECUTABLE),
                      {QStringLiteral("--headless"), QStringLiteral("--settings"), settingsFile,
                       QStringLiteral("--password-file"), passwordFile});
        QVERIFY(process.waitForStarted());
        const QByteArray status = "/proc/" + QByteArray::number(process.processId()) + "/status";
        // Until the lookup answers, the program waits with the password in memory.
        QTest::qWait(1000);
        struct stat info = {};
        // stat gives the owner of the status file; its text gives the uid the process runs as.
        QCOMPARE(::stat(status.constData(), &info), 0);
        QFile statusFile(QString::fromLatin1(status));
        QVERIFY(statusFile.open(QIODevice::ReadOnly));
        const QByteArray text = statusFile.readAll();
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        const uid_t user = root ? nobody : ::geteuid();
        // The Uid line shows the user the program runs as, while the file belongs to root.
        QVERIFY2(text.contains("\nUid:\t" + QByteArray::number(user) + "\t"), text.constData());
        QCOMPARE(info.st_uid, uid_t(0));
    }

    // How the remote file is replaced, as the server sees it, and the one line a server
    // that cannot rename gets in the log; the log lines of an upload stay as they are.
    void remoteFileReplacement_data()
    {
        // Switches for the FTP server, an extra settings line, the file commands the server must
        // see in order, and whether the program logs a notice.
        QTest::addColumn<QStringList>("ftpSwitches");
        QTest::addColumn<QByteArray>("atomic");
        QTest::addColumn<QByteArrayList>("commands"); // the file commands the server sees
        QTest::addColumn<bool>("noticed");

        // Upload under a temporary name, then a rename over the old file.
        QTest::newRow("renamed over the file")
            << QStringList() << QByteArray()
            << QByteArrayList{"STOR .ip.js.tolvane-part", "RNFR .ip.js.tolvane-part", "RNTO ip.js"}
            << false;
        // The server will not rename over an existing file, so the old file is deleted and the
        // rename is tried again.
        QTest::newRow("deleted just before the rename")
            << QStringList{QStringLiteral("--refuse-rename-over")} << QByteArray()
            << QByteArrayList{"STOR .ip.js.tolvane-part",
                              "RNFR .ip.js.tolvane-part",
                              "RNTO ip.js",
                              "DELE ip.js",
                              "RNFR .ip.js.tolvane-part",
                              "RNTO ip.js"}
            << false;
        // Renaming is refused, so the temporary file is deleted and the file is stored in place.
        QTest::newRow("renaming refused")
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("RNFR=502")} << QByteArray()
            << QByteArrayList{"STOR .ip.js.tolvane-part", "RNFR .ip.js.tolvane-part",
                              "DELE .ip.js.tolvane-part", "STOR ip.js"}
            << true;
        // AtomicUpload=0 stores straight over the file.
        QTest::newRow("in place by choice") << QStringList() << QByteArray("AtomicUpload=0")
                                            << QByteArrayList{"STOR ip.js"} << false;
    }
    // Each row must exit 0 with the usual upload lines, leave only the new ip.js on the server,
    // and show exactly the row's file commands.
    void remoteFileReplacement()
    {
        QFETCH(QStringList, ftpSwitches);
        QFETCH(QByteArray, atomic);
        QFETCH(QByteArrayList, commands);
        QFETCH(bool, noticed);
        // The command log is added to every row's switches.
        QVERIFY(startFtp(ftpSwitches << QStringLiteral("--log-commands")));
        // An old file is there, so each way of replacing it is tested against an existing file.
        QFile old(uploaded());
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the old file");
        old.close();
        writeSettings("203.0.113.97", "192.0.2.1");
        // Appended at the end of the file, so it falls in [Remote].
        if (!atomic.isEmpty()) { // a key of [Remote], the file's last section
            QFile file(m_settingsPath);
            QVERIFY(file.open(QIODevice::Append));
            file.write(atomic + "\r\n");
        }

        Run result = run(baseArguments());
        QCOMPARE(result.exitCode, 0);
        QStringList expected = texts({" :Connecting", " :CWD /", " :CWD /www",
                                      " :PUT www/ip.js   (203.0.113.97)", " :Disconnected"});
        // Index 3 puts the notice before the PUT line.
        if (noticed)
            expected.insert(3, QStringLiteral(": The server refuses to rename files, so the file "
                                              "is replaced in place"));
        QCOMPARE(logSuffixes(result), expected);
        QVERIFY(readAll(uploaded()).contains("http://203.0.113.97:"));
        // Hidden entries count too, so a leftover temporary file with its leading dot would show.
        QCOMPARE(QDir(m_ftpRoot + QStringLiteral("/www")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("ip.js")});
        QByteArrayList seen;
        // Server lines read "CMD <command>"; mid(4) drops that prefix, and only the four file
        // commands are kept, in order.
        for (const QByteArray &line : m_ftp->readOutput().split('\n')) {
            const QByteArray command = line.mid(4).trimmed();
            if (line.startsWith("CMD ") &&
                QByteArrayList{"STOR", "RNFR", "RNTO", "DELE"}.contains(command.left(4)))
                seen << command;
        }
        QCOMPARE(seen, commands);
    }

    // Without a router: a host name that does not resolve gives no address, which is
    // reported as no connection and never published.
    void hostNameThatDoesNotResolve_publishesNothing()
    {
        // Router=0: the address comes from the machine's host name.
        writeSettings("203.0.113.95", "192.0.2.1", {"Router=0"});
        // A UTS namespace gives the child a host name that does not resolve.
        Run result = run(baseArguments(), 30000, {},
                         inNamespace("-u", QStringLiteral("hostname \"$1\""),
                                     QStringLiteral("no-such-host.invalid")));
        // Skips where unshare fails and says so on standard error.
        if (result.err.contains("unshare"))
            QSKIP(qPrintable(QStringLiteral("no namespace here: ") +
                             QString::fromLocal8Bit(result.err)));
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(logSuffixes(result),
                 texts({": Internet Connection Lost",
                        " :Reason: the machine's host name gives no address"}));
        QVERIFY(!QFileInfo::exists(uploaded()));
        QCOMPARE(lastUploaded(), QByteArray("192.0.2.1"));
    }

    // A page that trickles never stalls; the lookup's own time limit ends it.
    void lookupThatTrickles_endsAtItsTimeLimit()
    {
        // A lookup page that the server sends slowly, with the lookup limited to 2.
        writeSettings("203.0.113.90", "192.0.2.1",
                      {"WhatismyIPURL=" + m_http->url("/?drip=0.5"), "LookupFallback=0",
                       "LookupTimeLimit=2"});
        QElapsedTimer clock;
        clock.start();
        // A run limit of 30 s, well above the 10 s the test allows.
        Run result = run(baseArguments(), 30000);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(logSuffixes(result),
                 texts({": Internet Connection Lost", " :Reason: 127.0.0.1: no answer in time"}));
        QVERIFY(!QFileInfo::exists(uploaded()));
    }
};

// A main with a QCoreApplication; the tests need no GUI of their own.
QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
