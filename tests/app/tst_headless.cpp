/*
 * Runs the built program as a child process in headless mode against loopback HTTP and FTP test
 * servers, with the settings and password files in a temporary folder. init starts both servers
 * and writes the password file. Each test then writes settings with writeSettings, starts the
 * program through run, and checks the exit code, the log lines with their time stamps cut off by
 * logSuffixes, the file uploaded under the FTP root, and LastUploaded as read back from the
 * settings file. writeSettings reads the servers' URL and port, so a server must be started before
 * the settings that name it are written.
 */
#include "app/logstamp.h"
#include "common/testserver.h"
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
#include <memory>

namespace settings = tolvane::settings;

namespace {

// Everything one run of the program leaves behind; the start and end times bound the time stamps
// that logSuffixes accepts.
struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
    QDateTime started;
    QDateTime ended;

    QStringList lines() const
    {
        // Only standard output is split into lines, with empty lines dropped; standard error is
        // checked separately.
        return QString::fromLocal8Bit(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

// Each log line less its time stamp; fails the test for a line without a stamp of the
// time the run took.
QStringList logSuffixes(const Run &run)
{
    QStringList stamps;
    // One stamp per second, from a second before the start to a second after the end. A run from
    // 10.5 s to 12.2 s gives stamps for 9.5, 10.5, 11.5 and 12.5 s, since 13.5 s passes the limit
    // of 13.2 s.
    for (QDateTime t = run.started.addSecs(-1); t <= run.ended.addSecs(1); t = t.addSecs(1))
        stamps << tolvane::app::logTimeStamp(t, QLocale::system());
    QStringList suffixes;
    for (const QString &line : run.lines()) {
        bool stamped = false;
        // std::as_const keeps the range-for from detaching the shared QStringList.
        for (const QString &stamp : std::as_const(stamps)) {
            if (line.startsWith(stamp)) {
                // Only the stamp itself is cut off, so the suffix keeps the separator that follows
                // it, as in " :Connecting".
                suffixes << line.mid(stamp.size());
                stamped = true;
                break;
            }
        }
        // An unstamped line is kept behind a marker instead of being dropped, so comparing the
        // lists fails and shows that line.
        if (!stamped)
            suffixes << QStringLiteral("<no time stamp> ") + line;
    }
    return suffixes;
}

QStringList texts(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *t : list)
        result << QString::fromUtf8(t);
    return result;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty, so a contains() check on it simply fails.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestHeadless : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_ftpRoot;
    QString m_settingsPath;
    QString m_passwordPath;
    std::unique_ptr<TestServer> m_http;
    std::unique_ptr<TestServer> m_ftp;
    // Written beside the program, which sits in a folder it may write.
    const QString m_outputPath = QDir(QFileInfo(QStringLiteral(TOLVANE_EXECUTABLE)).absolutePath())
                                     .filePath(QStringLiteral("tolvane.tmp"));

    bool startFtp(const QStringList &extra = {})
    {
        // Replaces any FTP server already running. The extra switches come after the root and
        // lifetime, and the settings must be written after this call so that they name the new
        // server's port.
        m_ftp = std::make_unique<TestServer>(QStringLiteral("ftp_server.py"),
                                             QStringList{QStringLiteral("--root"), m_ftpRoot,
                                                         QStringLiteral("--lifetime"),
                                                         QStringLiteral("120")} +
                                                 extra);
        return m_ftp->start();
    }

    QByteArray lookupUrl(const QByteArray &address, const QByteArray &switches = {}) const
    {
        // The address goes into the body percent-encoded, while the switches are appended as they
        // are, so each switch must begin with '&', as "&status=500" does.
        return m_http->url("/?body=" + ("Your ip is " + address + " ").toPercentEncoding() +
                           switches);
    }

    // The settings file the way a person writes it, with the lookup on the loopback server.
    void writeSettings(const QByteArray &address, const QByteArray &lastUploaded,
                       const QByteArrayList &overrides = {})
    {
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
        for (const QByteArray &o : overrides) {
            // The key keeps its '=', so "Host=" matches only the Host line and not a longer key
            // that starts the same way.
            const QByteArray key = o.left(o.indexOf('=') + 1);
            const auto at = std::find_if(lines.begin(), lines.end(),
                                         [&](const QByteArray &l) { return l.startsWith(key); });
            // A key not in the list is inserted right after "[System]", so extras such as
            // "Extra=kept" or "LocalFile=" land in that section.
            if (at != lines.end())
                *at = o;
            else
                lines.insert(1, o);
        }
        QFile file(m_settingsPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // CRLF line ends, the way the file is written by hand.
        file.write(lines.join("\r\n") + "\r\n");
    }

    QProcessEnvironment childEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // No display, and no keyring: a session bus that is not there answers at once.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // The bus address points at a path in the temporary folder that nothing creates, so any
        // attempt to reach a keyring fails at once instead of waiting.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("no-bus")));
        return env;
    }

    QStringList baseArguments(bool withPasswordFile = true) const
    {
        QStringList args{QStringLiteral("--headless"), QStringLiteral("--settings"),
                         m_settingsPath};
        // Without a password file the program has only the settings file to get a password from,
        // which two of the tests rely on.
        if (withPasswordFile)
            args << QStringLiteral("--password-file") << m_passwordPath;
        return args;
    }

    Run run(const QStringList &arguments, int timeoutMs = 60000)
    {
        QProcess process;
        process.setProcessEnvironment(childEnvironment());
        Run result;
        result.started = QDateTime::currentDateTime();
        process.start(QStringLiteral(TOLVANE_EXECUTABLE), arguments);
        // On a timeout the child is killed. Its exit status then reads as a crash, which the
        // tests' NormalExit checks catch.
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
        }
        result.ended = QDateTime::currentDateTime();
        result.exitCode = process.exitCode();
        result.exitStatus = process.exitStatus();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // Reads the settings file again, as the program left it.
    QByteArray lastUploaded() const { return settings::loadSettings(m_settingsPath).LastUploaded; }
    QString uploaded() const { return m_ftpRoot + QStringLiteral("/www/ip.js"); }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_ftpRoot = m_dir.filePath(QStringLiteral("root"));
        // The temporary folder lives as long as the test object, so files uploaded by an earlier
        // test are cleared here.
        QDir(m_ftpRoot).removeRecursively();
        QVERIFY(QDir().mkpath(m_ftpRoot + QStringLiteral("/www")));
        m_settingsPath = m_dir.filePath(QStringLiteral("site.ini"));
        m_passwordPath = m_dir.filePath(QStringLiteral("password"));
        QFile password(m_passwordPath);
        QVERIFY(password.open(QIODevice::WriteOnly | QIODevice::Truncate));
        password.write("secret\n");
        password.close();
        // Owner-only permissions; one row of settingsThatCannotPublishExitTwo widens them to check
        // that the program refuses.
        QVERIFY(password.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

        m_http = std::make_unique<TestServer>(QStringLiteral("http_server.py"));
        // A non-empty skip reason skips the test instead of failing it.
        if (!m_http->skipReason().isEmpty())
            QSKIP(qPrintable(m_http->skipReason()));
        QVERIFY(m_http->start());
        QVERIFY(startFtp());
        if (!m_ftp->skipReason().isEmpty())
            QSKIP(qPrintable(m_ftp->skipReason()));
        // A file left by an earlier run must not satisfy the checks that the program removes or
        // writes it.
        QFile::remove(m_outputPath);
    }

    void cleanup()
    {
        m_ftp.reset();
        m_http.reset();
        QFile::remove(m_outputPath);
    }

    void publishesOnlyAChangedAddress()
    {
        // An empty LastUploaded makes the lookup's address a change, so the first run publishes.
        writeSettings("203.0.113.9", "");
        const QStringList published = texts({" :Connecting", " :CWD /", " :CWD /www",
                                             " :PUT www/ip.js   (203.0.113.9)", " :Disconnected"});

        // The first run publishes.
        Run first = run(baseArguments());
        QCOMPARE(first.exitStatus, QProcess::NormalExit);
        QCOMPARE(first.exitCode, 0);
        QCOMPARE(logSuffixes(first), published);
        QVERIFY(readAll(uploaded()).contains("203.0.113.9"));
        QCOMPARE(lastUploaded(), QByteArray("203.0.113.9"));
        // After a real upload the program deletes its output file; dryRunUploadsNothing checks the
        // opposite.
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
        // Index 3 is the fourth line, the PUT, which follows Connecting and the two CWD lines.
        QCOMPARE(logSuffixes(changed).value(3), QStringLiteral(" :PUT www/ip.js   (198.51.100.7)"));
        QVERIFY(readAll(uploaded()).contains("198.51.100.7"));
        QCOMPARE(lastUploaded(), QByteArray("198.51.100.7"));
        QVERIFY(readAll(m_settingsPath).contains("Extra=kept"));
    }

    void serverTextsReachTheLogWithoutControlCharacters()
    {
        // A directory whose name carries a terminal escape, as the server reports it.
        const QByteArray name = "www\x1b[2Jx";
        QVERIFY(QDir().mkpath(m_ftpRoot + QLatin1Char('/') + QString::fromLatin1(name)));
        writeSettings("203.0.113.9", "", {"Directory=" + name});
        Run r = run(baseArguments());
        QCOMPARE(r.exitCode, 0);
        // The escape byte must not reach standard output; it appears there as '?' in its place.
        QVERIFY2(!r.out.contains('\x1b'), r.out);
        QVERIFY2(r.out.contains(" :CWD /www?[2Jx"), r.out);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("expected"); // on standard output, else standard error

        QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0
                              << QByteArray("--password-file <file>");
        QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                                 << QByteArray("tolvane " TOLVANE_VERSION);
        QTest::newRow("unknown option")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("--bogus")} << 2
            << QByteArray("Unknown option 'bogus'");
        // Empty arguments ask for the window, and with no display variables set the program exits
        // with 1.
        QTest::newRow("window without a display") << QStringList{} << 1 << QByteArray("no display");
        // Qt's own option and the service switch in any case get past the parser: what
        // stops this window is the option it has no use for.
        QTest::newRow("window options")
            << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"),
                           QStringLiteral("/SERVICE"), QStringLiteral("-Service"),
                           QStringLiteral("--once")}
            << 2 << QByteArray("--once works with --headless only");
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, expected);
        Run result = run(arguments);
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        QCOMPARE(result.exitCode, exitCode);
        // Output is looked for on standard output when the expected exit code is 0, and on
        // standard error otherwise.
        const QByteArray &text = exitCode == 0 ? result.out : result.err;
        QVERIFY2(text.contains(expected), text.constData());
    }

    void legacyScrambledPasswordWithoutKeyring()
    {
        // SavePass=1 with the scrambled password stored in the settings, and no password file and
        // no reachable keyring. The run must still log in with the stored password, and the plain
        // word must appear on neither stream.
        writeSettings("203.0.113.20", "",
                      {"SavePass=1", "Password=" + settings::encodeStoredPassword(
                                                       settings::EnDeCrypt("secret"))});
        QElapsedTimer clock;
        clock.start();
        Run result = run(baseArguments(false));
        QCOMPARE(result.exitCode, 0);
        QVERIFY(logSuffixes(result).contains(QStringLiteral(" :PUT www/ip.js   (203.0.113.20)")));
        QVERIFY(!result.out.contains("secret") && !result.err.contains("secret"));
    }

    void failuresExitOne_data()
    {
        QTest::addColumn<QStringList>("ftpSwitches");
        QTest::addColumn<QByteArray>("lookupSwitches");
        QTest::addColumn<QString>("expected");

        QTest::newRow("login refused")
            << QStringList{QStringLiteral("--password"), QStringLiteral("other")} << QByteArray()
            << QStringLiteral("+++Error");
        QTest::newRow("upload refused")
            << QStringList{QStringLiteral("--refuse"), QStringLiteral("STOR=550")} << QByteArray()
            << QStringLiteral("+++Error");
        QTest::newRow("lookup fails") << QStringList() << QByteArray("&status=500")
                                      << QStringLiteral(": Internet Connection Lost");
        // A page with no address at all publishes nothing.
        QTest::newRow("no address") << QStringList() << QByteArray("&noaddress")
                                    << QStringLiteral(": Check failed: no address was detected");
    }

    void failuresExitOne()
    {
        QFETCH(QStringList, ftpSwitches);
        QFETCH(QByteArray, lookupSwitches);
        QFETCH(QString, expected);
        if (!ftpSwitches.isEmpty())
            QVERIFY(startFtp(ftpSwitches));
        // For the no-address row the body carries no address at all.
        const QByteArray address = lookupSwitches == "&noaddress" ? "" : "203.0.113.30";
        // LastUploaded differs from the looked-up address, so every row attempts a publish; after
        // the failure it must still be 192.0.2.1.
        writeSettings("203.0.113.30", "192.0.2.1",
                      {"WhatismyIPURL=" + lookupUrl(address, lookupSwitches)});

        Run result = run(baseArguments());
        QCOMPARE(result.exitStatus, QProcess::NormalExit);
        QCOMPARE(result.exitCode, 1);
        const QStringList log = logSuffixes(result);
        QVERIFY2(log.contains(expected), qPrintable(log.join(QLatin1Char('|'))));
        if (expected == QLatin1String("+++Error")) {
            // The reason follows the error, and the session ends once (a refused login
            // is over before the error is logged).
            const qsizetype at = log.indexOf(expected);
            // value() past the end returns an empty string, so a missing reason line fails this
            // check instead of reading out of range.
            QVERIFY(log.value(at + 1).startsWith(QStringLiteral(" :Reason: ")));
            QCOMPARE(log.count(QStringLiteral(" :Disconnected")), 1);
        }
        QCOMPARE(lastUploaded(), QByteArray("192.0.2.1"));
        QVERIFY(!QFileInfo::exists(uploaded()));
        QVERIFY(!QFileInfo::exists(m_outputPath));
    }

    void settingsThatCannotPublishExitTwo_data()
    {
        QTest::addColumn<QByteArrayList>("overrides");
        QTest::addColumn<int>("passwordMode"); // 0 file given, 1 none, 2 readable by others
        QTest::addColumn<QString>("expected");

        QTest::newRow("no host") << QByteArrayList{"Host="} << 0 << QStringLiteral("host");
        QTest::newRow("no user") << QByteArrayList{"Username="} << 0 << QStringLiteral("user");
        QTest::newRow("no remote name") << QByteArrayList{"File="} << 0 << QStringLiteral("remote");
        QTest::newRow("no output kind")
            << QByteArrayList{"CreateJS=0", "UseTemplate=0"} << 0 << QStringLiteral("UseTemplate");
        QTest::newRow("template missing")
            << QByteArrayList{"CreateJS=0", "UseTemplate=1", "LocalFile=/nonexistent/page.htm"} << 0
            << QStringLiteral("/nonexistent/page.htm");
        QTest::newRow("no password") << QByteArrayList{} << 1 << QStringLiteral("password");
        QTest::newRow("password file others can read")
            << QByteArrayList{} << 2 << QStringLiteral("chmod 600");
        QTest::newRow("no settings file")
            << QByteArrayList{} << 3 << QStringLiteral("does not exist");
    }

    void settingsThatCannotPublishExitTwo()
    {
        QFETCH(QByteArrayList, overrides);
        QFETCH(int, passwordMode);
        QFETCH(QString, expected);
        writeSettings("203.0.113.40", "", overrides);
        // Mode 2 makes the password file readable by others; mode 3 deletes the settings file.
        if (passwordMode == 2)
            QVERIFY(QFile::setPermissions(m_passwordPath,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        if (passwordMode == 3)
            QVERIFY(QFile::remove(m_settingsPath));

        // Mode 1 leaves out --password-file; every other mode passes it.
        Run result = run(baseArguments(passwordMode != 1));
        QCOMPARE(result.exitCode, 2);
        // Exit 2 means nothing on standard output and exactly one line on standard error, which
        // must contain the expected word in any case.
        QVERIFY(result.out.isEmpty());
        const QStringList errors =
            QString::fromLocal8Bit(result.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.constFirst().contains(expected, Qt::CaseInsensitive),
                 qPrintable(errors.constFirst()));
        QVERIFY(!QFileInfo::exists(uploaded()));
    }

    void dryRunUploadsNothing()
    {
        writeSettings("203.0.113.50", "192.0.2.1");
        Run result =
            run(baseArguments() << QStringLiteral("--once") << QStringLiteral("--dry-run"));
        QCOMPARE(result.exitCode, 0);
        QVERIFY(!result.out.contains(":Connecting"));
        QVERIFY2(result.out.contains("203.0.113.50"), result.out.constData());
        // What it printed is the output file, left there to be looked at.
        QCOMPARE(result.out, readAll(m_outputPath));
        QVERIFY(!QFileInfo::exists(uploaded()));
        QCOMPARE(lastUploaded(), QByteArray("192.0.2.1"));
    }

    void scheduleStopsCleanlyOnSignal_data()
    {
        QTest::addColumn<bool>("stalled");
        QTest::newRow("waiting for the next check") << false;
        QTest::newRow("upload stalled") << true;
    }

    void scheduleStopsCleanlyOnSignal()
    {
        QFETCH(bool, stalled);
        if (stalled)
            QVERIFY(startFtp({QStringLiteral("--silent"), QStringLiteral("STOR"),
                              QStringLiteral("--log-commands")}));
        // A ten-minute interval keeps the program running after its first publish, so it is
        // stopped by the signal and not by finishing.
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
        const QByteArray awaited = stalled ? QByteArray("CMD STOR") : QByteArray(" :Disconnected");
        // Polls every 50 ms for up to 30 s, reading from the FTP server when the upload is stalled
        // and from the program otherwise.
        while (!seen.contains(awaited) && waited.elapsed() < 30000) {
            QTest::qWait(50);
            seen += stalled ? m_ftp->readOutput() : process.readAllStandardOutput();
        }
        QVERIFY2(seen.contains(awaited), seen.constData());
        // A short pause lets the program settle into waiting or into the stalled transfer before
        // the signal arrives.
        QTest::qWait(200);

        QElapsedTimer stopping;
        stopping.start();
        // On Unix terminate() sends SIGTERM, and the program must exit normally with 0 within the
        // time checked below.
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        // A second is the aim; the margin is for a loaded machine.
        QVERIFY2(stopping.elapsed() < 2500, qPrintable(QString::number(stopping.elapsed())));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);

        // In the waiting case the earlier output has already been read into seen, so it is put
        // back in front of the rest.
        const QByteArray out = (stalled ? QByteArray() : seen) + process.readAllStandardOutput();
        // A stalled upload never finishes, so LastUploaded keeps its old value; a finished one is
        // saved.
        QCOMPARE(lastUploaded(), stalled ? QByteArray("192.0.2.1") : QByteArray("203.0.113.60"));
        QCOMPARE(out.contains("+++Error"), stalled);
        QVERIFY(!QFileInfo::exists(m_outputPath));
        // The settings file is whole: every key is still there.
        QCOMPARE(settings::loadSettings(m_settingsPath).Host,
                 "127.0.0.1:" + QByteArray::number(m_ftp->port()));
    }
};

QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
