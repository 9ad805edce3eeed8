// The hook: a real program started with the event in its environment, never through a
// shell, stopped at its time limit, and one clear line when it cannot be run.

#include "service/hook.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using tolvane::app::Hook;
using Event = tolvane::schedule::PublishState::Event;

// Qt Test runs each private slot as a test, calling init() before each one and before each data
// row, while one TestHook object, and so one temporary folder, lasts for the whole run.
class TestHook : public QObject
{
    Q_OBJECT

private:
    // The folder is shared by every test and row, so a file left by an earlier row can still be
    // there; timeLimit_stopsTheProgram removes its marker first for that reason.
    QTemporaryDir m_dir;
    // Collects each suffix the hook reports through the sink, in the order reported, so tests can
    // compare the exact lines.
    QStringList m_log;

    tolvane::app::LogSink sink()
    {
        // The lambda captures this, so it must not be called after the TestHook object is gone.
        return [this](const QString &suffix) {
            m_log << suffix;
        };
    }

    // An executable script at `name` in the test folder.
    QString script(const QString &name, const QByteArray &body,
                   QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        // The "#!/bin/sh" line lets the kernel start the file directly; the hook itself never
        // needs a shell.
        file.write("#!/bin/sh\n" + body);
        file.close();
        // Permissions are set after writing; leaving out ExeOwner, as the "plain" row does, gives
        // a readable file that cannot be executed.
        file.setPermissions(permissions);
        return path;
    }

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        // An unreadable or absent file reads as empty, so a script that never wrote its record
        // fails the comparison rather than the test crashing.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void init() { m_log.clear(); }

    // The event, address and reason arrive as they are: a reason full of shell syntax is
    // never run, and a program whose name a shell would split is started all the same.
    void environment_reachesTheProgramUnchanged()
    {
        const QString record = m_dir.filePath(QStringLiteral("record"));
        const QString pwned = m_dir.filePath(QStringLiteral("pwned"));
        const QString path = script(QStringLiteral("my hook; touch x"),
                                    "printf '%s|%s|%s\\n' \"$TOLVANE_EVENT\" \"$TOLVANE_ADDRESS\" "
                                    "\"$TOLVANE_REASON\" >> '" +
                                        record.toLocal8Bit() + "'\nexit 3\n");
        Hook hook(QFile::encodeName(path), sink());
        QVERIFY(hook.problem().isEmpty());
        const QByteArray reason = "login refused: 530 $(touch " + QFile::encodeName(pwned) +
                                  ") `touch " + QFile::encodeName(pwned) + "`";
        // Three runs are queued without waiting between them; the record then shows they ran one
        // after another, in the order queued.
        hook.run(Event::Failed, "203.0.113.9", reason);
        hook.run(Event::Recovered, "203.0.113.9", {});
        hook.run(Event::Published, "203.0.113.10", {});
        QSignalSpy finished(&hook, &Hook::finished);
        QVERIFY(finished.wait(10000));
        // One at a time, in order.
        QCOMPARE(readAll(record), "failed|203.0.113.9|" + reason +
                                      "\nrecovered|203.0.113.9|\npublished|203.0.113.10|\n");
        QVERIFY(!QFile::exists(pwned));
        QVERIFY(!QFile::exists(QDir::current().filePath(QStringLiteral("x"))));
        // Each expected line is ": Hook ", the path, the event name in parentheses, then the
        // script's exit status 3.
        const QString label = QStringLiteral(": Hook ") + path;
        QCOMPARE(m_log, QStringList({label + QStringLiteral(" (failed): exit status 3"),
                                     label + QStringLiteral(" (recovered): exit status 3"),
                                     label + QStringLiteral(" (published): exit status 3")}));
        QVERIFY(!hook.isRunning());
    }

    // A hook that hangs is stopped at its limit and its child never runs on.
    void timeLimit_stopsTheProgram_data()
    {
        QTest::addColumn<bool>("blocking");
        QTest::newRow("in the event loop") << false;
        QTest::newRow("waited for, as a single check does") << true;
    }

    void timeLimit_stopsTheProgram()
    {
        QFETCH(bool, blocking);
        const QString late = m_dir.filePath(QStringLiteral("late"));
        // Clears the marker a previous data row may have left in the shared folder.
        QFile::remove(late);
        const QString path =
            script(QStringLiteral("slow"), "sleep 3\ntouch '" + late.toLocal8Bit() + "'\n");
        Hook hook(QFile::encodeName(path), sink());
        // 300 ms appears in the log as "0.3 s".
        hook.setTimeLimit(300);
        QElapsedTimer clock;
        clock.start();
        hook.run(Event::Failed, "203.0.113.9", "why");
        if (blocking) {
            hook.waitForFinished();
        } else {
            QSignalSpy finished(&hook, &Hook::finished);
            QVERIFY(finished.wait(5000));
        }
        // 2500 ms is below the script's 3 s sleep, so passing means the hook was stopped, not that
        // it ran to the end.
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_log, QStringList{QStringLiteral(": Hook ") + path +
                                    QStringLiteral(" (failed): stopped after 0.3 s")});
        // Waiting 3.5 s outlasts the 3 s sleep: if the child had kept running after the stop, it
        // would have created "late" by now.
        QTest::qWait(3500);
        QVERIFY(!QFile::exists(late));
    }

    void waitForFinished_givesTheExitStatus()
    {
        const QString path = script(QStringLiteral("quick"), "sleep 0.2\nexit 0\n");
        Hook hook(QFile::encodeName(path), sink());
        // Two runs are queued; the two log lines show waitForFinished returns only after both have
        // ended.
        hook.run(Event::Published, "203.0.113.9", {});
        hook.run(Event::Published, "203.0.113.10", {});
        hook.waitForFinished();
        QVERIFY(!hook.isRunning());
        QCOMPARE(m_log.size(), 2);
        QCOMPARE(m_log.last(),
                 QStringLiteral(": Hook ") + path + QStringLiteral(" (published): exit status 0"));
    }

    // One line, the first time; nothing is started and nothing more is said after it.
    void unusableHook_isSaidOnce_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("why");
        QTest::newRow("missing") << QStringLiteral("missing")
                                 << QStringLiteral("it does not exist");
        QTest::newRow("not executable")
            << QStringLiteral("plain") << QStringLiteral("it is not an executable file");
        QTest::newRow("a folder") << QStringLiteral("folder")
                                  << QStringLiteral("it is not an executable file");
        QTest::newRow("relative") << QStringLiteral("hook.sh")
                                  << QStringLiteral("it is not an absolute path");
    }

    void unusableHook_isSaidOnce()
    {
        QFETCH(QString, program);
        QFETCH(QString, why);
        QString path = m_dir.filePath(program);
        // "plain" is a script without the execute bit, "folder" a directory, "hook.sh" a bare
        // relative name, and "missing" nothing at all.
        if (program == QLatin1String("plain"))
            script(program, "exit 0\n", QFile::ReadOwner | QFile::WriteOwner);
        else if (program == QLatin1String("folder"))
            QVERIFY(QDir(m_dir.path()).mkpath(program));
        else if (program == QLatin1String("hook.sh"))
            path = program;
        Hook hook(QFile::encodeName(path), sink());
        QCOMPARE(hook.problem(), why);
        // Two runs follow, yet the log must hold a single warning, and isRunning stays false
        // because nothing is started.
        hook.run(Event::Failed, "203.0.113.9", "why");
        QVERIFY(!hook.isRunning());
        hook.run(Event::Recovered, "203.0.113.9", {});
        QCOMPARE(
            m_log,
            QStringList{QStringLiteral(": Warning: the hook %1 cannot be run: %2").arg(path, why)});
    }
};

// Provides a QCoreApplication and its event loop, which QSignalSpy::wait and the child process
// signals need.
QTEST_GUILESS_MAIN(TestHook)
#include "tst_hook.moc"
