// The publishing state: which changes are told, and that none repeats while it holds.

#include "schedule/publishstate.h"

#include <QTest>

using tolvane::schedule::PublishState;
using Event = PublishState::Event;
using Status = PublishState::Status;

// Lets QTest carry a list of events in a data column; QFETCH of that type needs it registered.
Q_DECLARE_METATYPE(QList<Event>)

class TestPublishState : public QObject
{
    Q_OBJECT

private slots:
    // Steps: "up" a check that found the address published, "pub:<address>" an upload,
    // "fail:<why>", "lost" a detection without an address, "found" one with.
    void sequence_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<Event>>("events");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QByteArray>("lastFailure");
        // The steps are split on single spaces, so a step's argument cannot contain a space.
        const auto steps = [](const char *text) {
            return QString::fromLatin1(text).split(QLatin1Char(' '));
        };
        QTest::newRow("quiet checks tell nothing")
            << steps("up up up") << QList<Event>() << Status::UpToDate << QByteArray();
        QTest::newRow("a new address is told, the same one again is not")
            << steps("pub:203.0.113.9 pub:203.0.113.9 pub:203.0.113.10")
            << QList<Event>{Event::Published, Event::Published} << Status::UpToDate << QByteArray();
        QTest::newRow("the address last published at start is no new one")
            << steps("pub:192.0.2.1") << QList<Event>() << Status::UpToDate << QByteArray();
        QTest::newRow("the first failure is told once")
            << steps("fail:a fail:b fail:c") << QList<Event>{Event::Failed} << Status::Failing
            << QByteArray("c");
        QTest::newRow("failed, recovered, failed again")
            << steps("fail:a up fail:b")
            << QList<Event>{Event::Failed, Event::Recovered, Event::Failed} << Status::Failing
            << QByteArray("b");
        QTest::newRow("recovering by a new address tells both")
            << steps("fail:a pub:203.0.113.9")
            << QList<Event>{Event::Failed, Event::Recovered, Event::Published} << Status::UpToDate
            << QByteArray("a");
        QTest::newRow("offline keeps the health, and tells nothing")
            << steps("fail:a lost") << QList<Event>{Event::Failed} << Status::Offline
            << QByteArray("a");
        QTest::newRow("back online, still failing")
            << steps("fail:a lost found") << QList<Event>{Event::Failed} << Status::Failing
            << QByteArray("a");
        QTest::newRow("back online and up to date")
            << steps("lost up") << QList<Event>() << Status::UpToDate << QByteArray();
    }

    void sequence()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<Event>, events);
        QFETCH(Status, status);
        QFETCH(QByteArray, lastFailure);
        PublishState state;
        state.setLastPublishedAddress("192.0.2.1");
        QList<Event> told;
        for (const QString &step : steps) {
            const QByteArray arg = step.section(QLatin1Char(':'), 1).toLatin1();
            if (step == QLatin1String("up"))
                told << state.upToDate();
            else if (step.startsWith(QLatin1String("pub:")))
                told << state.published(arg, QDateTime::currentDateTime());
            else if (step.startsWith(QLatin1String("fail:")))
                told << state.failed(arg);
            else if (step == QLatin1String("lost"))
                state.detected("127.0.0.1");
            else if (step == QLatin1String("found"))
                state.detected("203.0.113.9");
        }
        // Comparing whole lists checks both the order of the events and that none was told twice.
        QCOMPARE(told, events);
        QCOMPARE(state.status(), status);
        QCOMPARE(state.lastFailure(), lastFailure);
        // Work under way shows above everything else.
        state.setBusy(true);
        // Busy outranks whatever status the steps left, whether failing, offline or up to date.
        QCOMPARE(state.status(), Status::Working);
    }
};

QTEST_GUILESS_MAIN(TestPublishState)
#include "tst_publishstate.moc"
