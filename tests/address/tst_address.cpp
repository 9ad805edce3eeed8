#include "address/addresstext.h"

#include <QTest>

class TestAddress : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() { QVERIFY(tolvane::address::isDottedQuad("1.2.3.4")); }
};

QTEST_GUILESS_MAIN(TestAddress)
#include "tst_address.moc"
