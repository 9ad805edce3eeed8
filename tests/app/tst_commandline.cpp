/*
 * Checks how the settings file is picked from a command line. settingsFileOption finds the text
 * after --settings, whether it is a separate word or joined with '='. settingsPath turns that text
 * into an absolute path, or, with no option, falls back to a file named after the program and
 * placed beside it. The rows pin down the exact spelling, that the last option wins, and that the
 * first word is never read as an option.
 */
#include "app/commandline.h"
#include "app/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>

using OptionalText = std::optional<QString>;

// QTest data columns need a declared metatype, so the std::optional<QString> column cannot be
// added without this.
Q_DECLARE_METATYPE(OptionalText)

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void settingsOption_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<OptionalText>("file");

        // Splits on single spaces only, so each row's text must keep exactly one space between
        // words.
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
        // A trailing --settings yields an empty but present text, which the optional keeps apart
        // from no option at all.
        QTest::newRow("no file after it") << words("tolvane --settings") << OptionalText(QString());
        QTest::newRow("the program's own name is no option")
            << words("--settings a.ini") << OptionalText();
        QTest::newRow("other spellings are not it")
            << words("tolvane -settings a.ini --Settings b.ini --settingsfile c") << OptionalText();
    }
    void settingsOption()
    {
        QFETCH(QStringList, arguments);
        QFETCH(OptionalText, file);
        QCOMPARE(tolvane::app::settingsFileOption(arguments), file);
    }

    void settingsPath_optionOrBesideTheProgram()
    {
        const QString program = QCoreApplication::applicationFilePath();
        QCOMPARE(tolvane::app::settingsPath(
                     {program, QStringLiteral("--settings"), QStringLiteral("sub/site.ini")}),
                 QDir::current().absoluteFilePath(QStringLiteral("sub/site.ini")));
        // The test's build folder is writable, so the default lies beside the program.
        QCOMPARE(tolvane::app::settingsPath({program}),
                 QFileInfo(program).absolutePath() + QLatin1Char('/') +
                     QFileInfo(program).fileName() + QStringLiteral(".ini"));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
