/*
 * Checks the Scheduler's countdown and checks against a scripted Host that stands in for the
 * window. The scheduler reads the interval and addresses from the host and calls back into it to
 * detect, write, upload, notify and show the countdown. Host::upload() calls rearm() the way a
 * finished upload does, so the countdown restarts there. Each Fixture links the two, marks the
 * last upload as the current address and logs the connection as up. A test then drives tick() by
 * hand and compares the calls and the countdown the host recorded.
 */
#include "schedule/scheduler.h"

#include <QTest>
#include <functional>
#include <stdexcept>

using tolvane::schedule::ScheduleHost;
using tolvane::schedule::Scheduler;

namespace {

// A host that keeps the window's state in plain fields and records what was asked of it.
class Host : public ScheduleHost
{
public:
    // Three seconds between checks, so each third tick() from a full countdown runs a check; 0
    // makes start() a single manual update.
    int intervalValue = 3;
    QByteArray address = "203.0.113.7";
    // What the next detectAddress() copies into address; a test changes it to script what the
    // network reports.
    QByteArray detectedAddress = "203.0.113.7";
    QByteArray lastUploaded;
    QByteArray failure; // why the detection finds no address
    bool uploadSucceeds = true;
    bool busy = false;
    bool outputFails = false;
    Scheduler *scheduler = nullptr;
    // Runs inside a detection before the address is taken, so a test can deliver ticks while a
    // check is still under way.
    std::function<void()> onDetect;

    QByteArrayList calls;
    QList<int> countdown;
    bool timerRunning = false;

    int interval() const override { return intervalValue; }
    void detectAddress() override
    {
        calls << "detect";
        if (onDetect)
            onDetect();
        address = detectedAddress;
    }
    QByteArray currentAddress() const override { return address; }
    QByteArray detectionFailure() const override { return failure; }
    QByteArray lastUploadedAddress() const override { return lastUploaded; }
    void writeOutput(const QByteArray &a) override
    {
        calls << "write " + a;
        if (outputFails)
            throw std::runtime_error("template unreadable");
    }
    void upload() override
    {
        calls << "upload " + address;
        if (uploadSucceeds)
            lastUploaded = address;
        // Rearming here, as the end of an upload does, resets SecondsLeft, which is why tests find
        // 3 right after a check that uploaded.
        scheduler->rearm();
        // With an interval of 0 the timer stays off after an upload, which manualUpdate checks.
        timerRunning = intervalValue != 0;
    }
    bool isBusy() const override { return busy; }
    void notify(Notice notice, const QByteArray &text) override
    {
        // Indexed by the notice's integer value, so the order of these words must follow the order
        // of the Notice enumerators.
        static const char *const names[] = {"not required", "lost", "established", "failed",
                                            "reason"};
        calls << QByteArray(names[int(notice)]) + (text.isEmpty() ? "" : ": " + text);
    }
    void showCountdown(int s) override { countdown << s; }
    void showManual() override { countdown << -1000; }
    void startTimer() override { timerRunning = true; }
};

struct Fixture
{
    Host host;
    Scheduler scheduler{host};
    Fixture()
    {
        host.scheduler = &scheduler;
        // With the last upload equal to the current address, start() writes the page but has
        // nothing to publish.
        host.lastUploaded = host.address;
        scheduler.setConnectionUpLogged(); // as start-up does for a real address
    }
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            scheduler.tick();
    }
};

} // namespace

class TestSchedule : public QObject
{
    Q_OBJECT

private slots:
    void unchangedAddress_countsDownAndDoesNothingElse()
    {
        Fixture f;
        f.scheduler.start();
        QVERIFY(f.host.timerRunning);
        f.ticks(6);
        // Start shows 3, then the ticks show 2, 1 and 0, and a check runs at 0 and refills the
        // count, so six ticks give two checks. Only start writes, because the address never
        // changes.
        QCOMPARE(f.host.countdown, QList<int>({3, 2, 1, 0, 2, 1, 0}));
        QCOMPARE(f.host.calls, QByteArrayList({"write 203.0.113.7", "detect", "detect"}));
    }

    void changedAddress_isPublishedOnce()
    {
        Fixture f;
        f.scheduler.start();
        f.host.detectedAddress = "198.51.100.4";
        f.ticks(9);
        // Nine ticks run three checks; only the first sees an address that differs from the last
        // upload.
        QCOMPARE(f.host.calls.count("upload 198.51.100.4"), 1);
        QCOMPARE(f.host.calls.count("write 198.51.100.4"), 1);
        QCOMPARE(f.host.lastUploaded, QByteArray("198.51.100.4"));
    }

    void failedUpload_isTriedAgainAtTheNextCheck()
    {
        Fixture f;
        f.scheduler.start();
        f.host.detectedAddress = "198.51.100.4";
        f.host.uploadSucceeds = false;
        f.ticks(6);
        // A failed upload leaves lastUploaded unchanged, so the second check, after six ticks,
        // still sees a changed address.
        QCOMPARE(f.host.calls.count("upload 198.51.100.4"), 2);
    }

    void lostAndRegainedConnection_isReportedOncePerChange()
    {
        Fixture f;
        f.scheduler.start();
        f.host.detectedAddress = "127.0.0.1";
        f.ticks(9);
        f.host.detectedAddress = "203.0.113.7";
        f.ticks(6);
        // Three checks on loopback give one "lost", and two back on the real address give one
        // "established"; a loopback address is never uploaded.
        QCOMPARE(f.host.calls.count("lost"), 1);
        QCOMPARE(f.host.calls.count("established"), 1);
        QVERIFY(f.host.calls.indexOf("lost") < f.host.calls.indexOf("established"));
        QVERIFY(!f.host.calls.contains("upload 127.0.0.1"));
    }

    void startWithoutConnection_reportsTheFirstOfflineCheck()
    {
        Fixture f;
        // Clearing the flag stands for a start that saw no connection; the first check on loopback
        // must still report "lost" once.
        f.scheduler.ConnectionUpLogged = false; // start-up saw no connection
        f.host.address = f.host.detectedAddress = "127.0.0.1";
        f.scheduler.start();
        f.ticks(3);
        QCOMPARE(f.host.calls.count("lost"), 1);
    }

    void manualUpdate_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QByteArray>("lastUploaded");
        QTest::addColumn<QByteArrayList>("calls");

        QTest::newRow("unchanged address") << QByteArray("203.0.113.7") << QByteArray("203.0.113.7")
                                           << QByteArrayList{"write 203.0.113.7", "not required"};
        QTest::newRow("changed address")
            << QByteArray("198.51.100.4") << QByteArray("203.0.113.7")
            << QByteArrayList{"write 198.51.100.4", "upload 198.51.100.4"};
        QTest::newRow("no connection") << QByteArray("127.0.0.1") << QByteArray("203.0.113.7")
                                       << QByteArrayList{"write 127.0.0.1"};
        // An empty address is written as is, leaving "write " with nothing after it, and with no
        // upload recorded it is neither uploaded nor reported as not required.
        QTest::newRow("no address, none published yet")
            << QByteArray() << QByteArray() << QByteArrayList{"write "};
    }

    void manualUpdate()
    {
        QFETCH(QByteArray, address);
        QFETCH(QByteArray, lastUploaded);
        QFETCH(QByteArrayList, calls);
        Fixture f;
        f.host.intervalValue = 0;
        f.host.address = address;
        f.host.lastUploaded = lastUploaded;
        f.scheduler.start();
        QCOMPARE(f.host.calls, calls);
        // Manual mode shows the marker -1000 instead of a count and starts no timer.
        QCOMPARE(f.host.countdown, QList<int>({-1000})); // "Manual"
        QVERIFY(!f.host.timerRunning);
    }

    void startWhileCounting_restartsFromTheInterval()
    {
        Fixture f;
        f.scheduler.start();
        f.ticks(2);
        f.scheduler.start();
        // Two ticks left 1 second; a second start() refills the count to the full interval, so the
        // next check comes three ticks later.
        QCOMPARE(f.scheduler.SecondsLeft, 3);
        f.ticks(3);
        QCOMPARE(f.host.calls.count("detect"), 1);
    }

    void failingCheck_isReportedAndTheScheduleGoesOn()
    {
        Fixture f;
        f.scheduler.start();
        f.host.detectedAddress = "198.51.100.4";
        f.host.outputFails = true;
        f.ticks(3);
        // The exception from writeOutput() reaches the host as a "failed" notice with the
        // exception's text, and the countdown is refilled anyway.
        QVERIFY(f.host.calls.contains("failed: template unreadable"));
        QCOMPARE(f.scheduler.SecondsLeft, 3);
        f.host.outputFails = false;
        f.ticks(3);
        // The throw came before any upload, so lastUploaded is still old and the next check
        // uploads the new address.
        QCOMPARE(f.host.calls.count("upload 198.51.100.4"), 1);
    }

    void checkDueWhileBusy_runsOnceTheWaitEnds()
    {
        Fixture f;
        f.scheduler.start();
        f.host.calls.clear();
        f.host.busy = true;
        f.host.detectedAddress = "198.51.100.4";
        f.ticks(3);
        QVERIFY(f.scheduler.hasPendingCheck());
        // Ticks meanwhile neither count on nor check: the due check waits.
        f.ticks(5);
        f.scheduler.runPendingCheck(); // still busy: nothing
        QCOMPARE(f.host.calls, QByteArrayList());
        // Only the start and the three ticks up to 0 were shown, so the five ticks while busy
        // neither counted nor checked.
        QCOMPARE(f.host.countdown, QList<int>({3, 2, 1, 0}));
        f.host.busy = false;
        f.scheduler.runPendingCheck();
        QCOMPARE(f.host.calls,
                 QByteArrayList({"detect", "write 198.51.100.4", "upload 198.51.100.4"}));
        QVERIFY(!f.scheduler.hasPendingCheck());
        // The upload inside the pending check rearmed, and the pending flag is cleared, so a
        // second runPendingCheck() does nothing.
        QCOMPARE(f.scheduler.SecondsLeft, 3);
        f.scheduler.runPendingCheck(); // runs once only
        QCOMPARE(f.host.calls.count("detect"), 1);
    }

    void checkDueWhileBusy_isMootAfterAnUploadReArms()
    {
        Fixture f;
        f.scheduler.start();
        f.host.busy = true;
        f.ticks(3);
        // rearm() drops the pending check, so the next detection waits for a full interval.
        f.scheduler.rearm(); // an upload the user started has ended
        f.host.busy = false;
        f.scheduler.runPendingCheck();
        QCOMPARE(f.host.calls.count("detect"), 0);
        f.ticks(3);
        QCOMPARE(f.host.calls.count("detect"), 1);
    }

    // No address at all is treated as no connection: never published, reported as lost,
    // with each new reason once.
    void noAddress_isReportedLikeALostConnectionWithItsReason()
    {
        Fixture f;
        f.scheduler.start();
        f.host.calls.clear();
        f.host.detectedAddress = "";
        f.host.failure = "the machine's host name gives no address";
        f.ticks(6);
        f.host.detectedAddress = "127.0.0.1";
        f.host.failure = "example.org: HTTP status 503";
        f.ticks(6);
        f.host.detectedAddress = "203.0.113.9";
        f.host.failure = "";
        f.ticks(3);
        f.host.detectedAddress = "127.0.0.1";
        f.host.failure = "example.org: HTTP status 503";
        f.ticks(3);
        // The reason is told when it first appears and whenever it changes, here from the host
        // name case to HTTP 503. It is told again after a reconnection even with the same text,
        // while "lost" comes only on the change from connected.
        QCOMPARE(
            f.host.calls,
            QByteArrayList({"detect", "lost", "reason: the machine's host name gives no address",
                            "detect", "detect", "reason: example.org: HTTP status 503", "detect",
                            "detect", "write 203.0.113.9", "upload 203.0.113.9", "established",
                            "detect", "lost", "reason: example.org: HTTP status 503"}));
    }

    void ticksDuringACheck_countBelowZeroAndCheckNothing()
    {
        Fixture f;
        f.scheduler.start();
        f.ticks(2);
        f.host.calls.clear();
        f.host.countdown.clear();
        f.host.detectedAddress = "198.51.100.4";
        // The detection waits on the network; three ticks arrive meanwhile.
        f.host.onDetect = [&] {
            // Cleared first, so the callback acts for this one detection only.
            f.host.onDetect = nullptr;
            f.ticks(3);
        };
        f.scheduler.tick();
        // The three ticks during the check push the count to -1, -2 and -3 without starting a
        // second detection; the upload then refills it to 3.
        QCOMPARE(f.host.countdown, QList<int>({0, -1, -2, -3}));
        QCOMPARE(f.host.calls,
                 QByteArrayList({"detect", "write 198.51.100.4", "upload 198.51.100.4"}));
        QCOMPARE(f.scheduler.SecondsLeft, 3);
    }

    void spinStep_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("step");
        QTest::newRow("0") << 0 << 1;
        QTest::newRow("59") << 59 << 1;
        QTest::newRow("60") << 60 << 10;
        QTest::newRow("599") << 599 << 10;
        QTest::newRow("600") << 600 << 100;
        QTest::newRow("36000") << 36000 << 100;
        QTest::newRow("negative") << -1 << 30;
        // The steps rise with the value: 1 below 60, 10 below 600, 100 up to 36000, and 30 for
        // anything outside 0 to 36000.
        QTest::newRow("above the range") << 36001 << 30;
    }

    void spinStep()
    {
        QFETCH(int, value);
        QFETCH(int, step);
        QCOMPARE(tolvane::schedule::spinStep(value), step);
    }
};

QTEST_GUILESS_MAIN(TestSchedule)
#include "tst_schedule.moc"
