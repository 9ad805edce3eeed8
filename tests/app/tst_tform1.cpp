/*
 * Runs one placeholder test slot, with the program's own Application object constructed before
 * QTest executes it.
 */
#include "app/application.h"
#include "app/tform1.h"

#include <QTest>

class TestTForm1 : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() { QVERIFY(true); }
};

int main(int argc, char **argv)
{
    tolvane::app::Application app(argc, argv);
    TestTForm1 test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_tform1.moc"
