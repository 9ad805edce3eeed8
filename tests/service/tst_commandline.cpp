/*
 * Checks how parseCommandLine() reads an argument list and how settingsPath() turns the result
 * into a settings file path. The first argument is always the program's own name and is never read
 * as an option. One parse yields the settings file, whether the service runs, the /SERVICE switch,
 * the words the window ignores and the error the service would refuse. settingsPath() takes that
 * parsed result and either resolves the given file or falls back to a file named after the
 * program.
 */
#include "service/commandline.h"
#include "service/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>

using OptionalText = std::optional<QString>;

// Lets QTest carry an optional file name in a data column, so "no option" and "option without a
// file" can be told apart.
Q_DECLARE_METATYPE(OptionalText)

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void settingsOption_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<OptionalText>("file");

        const auto words = [](const char *text) {
            return QString::fromLatin1(text).split(QLatin1Char(' '));
        };
        QTest::newRow("none") << words("tolvane -service") << OptionalText();
        QTest::newRow("separate") << words("tolvane --settings /tmp/a.ini")
                                  << OptionalText(QStringLiteral("/tmp/a.ini"));
        QTest::newRow("joined") << words("tolvane -service --settings=site.ini")
                                << OptionalText(QStringLiteral("site.ini"));
        QTest::newRow("the last one counts") << words("tolvane --settings a.ini --settings b.ini")
                                             << OptionalText(QStringLiteral("b.ini"));
        // The option with nothing after it gives an empty string, not an absent value.
        QTest::newRow("no file after it") << words("tolvane --settings") << OptionalText(QString());
        QTest::newRow("the program's own name is no option")
            << words("--settings a.ini") << OptionalText();
        QTest::newRow("other spellings are not it")
            << words("tolvane --Settings b.ini --settingsfile c -settingsfile d") << OptionalText();
        // One dash is enough for a word, as "-service" is one.
        QTest::newRow("one dash") << words("tolvane -settings a.ini")
                                  << OptionalText(QStringLiteral("a.ini"));
    }
    void settingsOption()
    {
        QFETCH(QStringList, arguments);
        QFETCH(OptionalText, file);
        QCOMPARE(tolvane::app::parseCommandLine(arguments).settingsFile, file);
    }

    // Read once, the command line tells both programs what they need: which one runs,
    // what the window ignores, and what the service refuses.
    void commandLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("service");
        QTest::addColumn<QString>("ignored");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("serviceSwitch");

        QTest::newRow("nothing: the window") << "tolvane" << false << ""
                                             << "" << false;
        QTest::newRow("the switch: the window with its panel") << "tolvane /SERVICE" << false << ""
                                                               << "" << true;
        QTest::newRow("headless") << "tolvane --headless" << true << ""
                                  << "" << false;
        QTest::newRow("one check means the service") << "tolvane --once" << true << ""
                                                     << "" << false;
        QTest::newRow("a dry run too") << "tolvane -dry-run" << true << ""
                                       << "" << false;
        QTest::newRow("help") << "tolvane -h" << true << ""
                              << "" << false;
        QTest::newRow("version") << "tolvane --version" << true << ""
                                 << "" << false;
        QTest::newRow("words the window has no use for")
            << "tolvane -services --service service site.ini" << false
            << "-services, --service, service, site.ini"
            << "Unknown options: services, service." << false;
        QTest::newRow("a file the service cannot take")
            << "tolvane --headless site.ini" << true << "site.ini"
            << "unexpected argument site.ini" << false;
        QTest::newRow("the password file is the service's")
            << "tolvane --password-file pw" << false << "--password-file"
            << "" << false;
        QTest::newRow("a value missing") << "tolvane --headless --settings" << true << ""
                                         << "Missing value after '--settings'." << false;
    }
    void commandLine()
    {
        QFETCH(QString, line);
        QFETCH(bool, service);
        QFETCH(QString, ignored);
        QFETCH(QString, error);
        QFETCH(bool, serviceSwitch);
        const tolvane::app::CommandLine parsed =
            tolvane::app::parseCommandLine(line.split(QLatin1Char(' ')));
        QCOMPARE(parsed.service, service);
        QCOMPARE(parsed.ignored.join(QStringLiteral(", ")), ignored);
        QCOMPARE(parsed.error, error);
        QCOMPARE(parsed.serviceSwitch, serviceSwitch);
    }

    void settingsPath_optionOrBesideTheProgram()
    {
        const QString program = QCoreApplication::applicationFilePath();
        // A relative file given on the command line is resolved against the current directory, not
        // the program's folder.
        QCOMPARE(tolvane::app::settingsPath(tolvane::app::parseCommandLine(
                     {program, QStringLiteral("--settings"), QStringLiteral("sub/site.ini")})),
                 QDir::current().absoluteFilePath(QStringLiteral("sub/site.ini")));
        // The test's build folder is writable, so the default lies beside the program.
        QCOMPARE(tolvane::app::settingsPath(tolvane::app::parseCommandLine({program})),
                 QFileInfo(program).absolutePath() + QLatin1Char('/') +
                     QFileInfo(program).fileName() + QStringLiteral(".ini"));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
