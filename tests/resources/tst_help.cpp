#include <QFile>
#include <QTest>

// The help document the program carries and writes out for the desktop's browser.
class TestHelp : public QObject
{
    Q_OBJECT

private slots:
    void helpDocument_isAWholeSelfContainedPage()
    {
        QFile resource(QStringLiteral(":/MYUSERDATA"));
        QVERIFY(resource.open(QIODevice::ReadOnly));
        const QByteArray page = resource.readAll();

        QVERIFY(page.startsWith("<!DOCTYPE html>"));
        QVERIFY(page.trimmed().endsWith("</html>"));
        QVERIFY(page.contains("<title>Tolvane help</title>"));
        QVERIFY(page.contains("<meta charset=\"utf-8\">"));
        // What the script offers the pages that include it.
        QVERIFY(page.contains("address("));
        QVERIFY(page.contains("{IP}"));
        // Readable offline and in any viewer: nothing to fetch, nothing to run.
        QVERIFY(!page.contains("<script"));
        QVERIFY(!page.contains("<link"));
        QVERIFY(!page.contains("src=\"http"));
    }
};

QTEST_GUILESS_MAIN(TestHelp)
#include "tst_help.moc"
