#include "common/testserver.h"
#include "net/transfer.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using tolvane::net::Transfer;

namespace {

// A libcurl write callback that appends each piece of the body to the QByteArray given as
// userdata. Returning size * count tells libcurl every byte was taken; a smaller count would make
// libcurl fail the transfer.
size_t collect(char *data, size_t size, size_t count, void *userdata)
{
    static_cast<QByteArray *>(userdata)->append(data, qsizetype(size * count));
    return size * count;
}

} // namespace

// Tests Transfer against an HTTP test server that initTestCase starts once and every test shares.
// Each test sets libcurl options on transfer.handle() and then calls perform(), which blocks until
// the request ends. While it waits, the Qt event loop must keep running, so timers, queued calls,
// abort() and the reported signal can act during perform(). The checks then compare the result
// code, the elapsed time and the object's flags.
class TestNet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_server.start()); }

    void slowAnswer_keepsTimerAndPostedEventsRunning()
    {
        Transfer transfer;
        QByteArray body;
        // The elapsed check below expects this answer to take about three seconds.
        curl_easy_setopt(transfer.handle(), CURLOPT_URL,
                         m_server.url("/?delay=3&body=late").constData());
        curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &body);

        // Ticks of a one-second timer, and an event posted at the first tick (as a click
        // would be), are handled while the request waits.
        int ticks = 0;
        bool postedHandled = false;
        bool postedWhileRunning = false;
        QTimer timer;
        timer.setInterval(1000);
        connect(&timer, &QTimer::timeout, this, [&] {
            // Only the first tick posts the call. postedWhileRunning records isRunning() when the
            // call is handled, which proves the queued call ran inside perform() and not after it
            // returned.
            if (++ticks == 1) {
                QMetaObject::invokeMethod(
                    this,
                    [&] {
                        postedHandled = true;
                        postedWhileRunning = transfer.isRunning();
                    },
                    Qt::QueuedConnection);
            }
        });
        timer.start();

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(transfer.perform(), CURLE_OK);
        // 2900 rather than 3000 leaves slack for timer and clock granularity.
        QVERIFY(clock.elapsed() >= 2900);
        QCOMPARE(body, QByteArray("late"));
        // About three seconds of a one-second timer gives two or more ticks. This is possible only
        // if timer events were handled while perform() blocked.
        QVERIFY2(ticks >= 2, qPrintable(QString::number(ticks)));
        QVERIFY(postedHandled);
        QVERIFY(postedWhileRunning);
    }

    void abort_endsAWaitingTransferAtOnce()
    {
        Transfer transfer;
        curl_easy_setopt(transfer.handle(), CURLOPT_URL, m_server.url("/?delay=20").constData());
        // The server would wait 20 s. Aborting at 300 ms must end perform() well under 1.5 s with
        // CURLE_ABORTED_BY_CALLBACK, and must leave wasAborted() set and isRunning() cleared.
        QTimer::singleShot(300, &transfer, [&] { transfer.abort(); });
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(transfer.perform(), CURLE_ABORTED_BY_CALLBACK);
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(transfer.wasAborted());
        QVERIFY(!transfer.isRunning());
    }

    void events_arriveInOrderBeforePerformReturns()
    {
        Transfer transfer;
        QList<int> kinds;
        connect(&transfer, &Transfer::reported, this,
                [&](int kind, const QByteArray &) { kinds << kind; });
        QByteArray body;
        curl_easy_setopt(transfer.handle(), CURLOPT_URL, m_server.url("/?body=abc").constData());
        // This closes the connection when the transfer ends instead of keeping it for reuse, so
        // SocketClosed can be expected as the last event.
        curl_easy_setopt(transfer.handle(), CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &body);
        // Posted from the worker for every body piece, between the socket's events.
        curl_easy_setopt(
            transfer.handle(), CURLOPT_HEADERFUNCTION,
            +[](char *, size_t size, size_t count, void *self) {
                static_cast<Transfer *>(self)->post(Transfer::FirstUserEvent);
                return size * count;
            });
        curl_easy_setopt(transfer.handle(), CURLOPT_HEADERDATA, &transfer);

        QCOMPARE(transfer.perform(), CURLE_OK);
        // The smallest valid sequence is SocketOpened, one user event, SocketClosed.
        QVERIFY(kinds.size() >= 3);
        QCOMPARE(kinds.first(), int(Transfer::SocketOpened));
        QCOMPARE(kinds.last(), int(Transfer::SocketClosed));
        // Every event between the first and the last must be a user event: no second socket was
        // opened or closed in between.
        for (qsizetype i = 1; i + 1 < kinds.size(); ++i)
            QCOMPARE(kinds.at(i), int(Transfer::FirstUserEvent));
    }

    void refusedConnection_failsWithItsCode()
    {
        Transfer transfer;
        // Port 1 is privileged and unused here: nobody listens on it.
        curl_easy_setopt(transfer.handle(), CURLOPT_URL, "http://127.0.0.1:1/");
        // A refusal is reported with its own libcurl code and error text, and it does not count as
        // an abort.
        QCOMPARE(transfer.perform(), CURLE_COULDNT_CONNECT);
        QVERIFY(!transfer.errorText().isEmpty());
        QVERIFY(!transfer.wasAborted());
    }

    void performInsideAWaitingPerform_isRefused()
    {
        Transfer transfer;
        curl_easy_setopt(transfer.handle(), CURLOPT_URL, m_server.url("/?delay=1").constData());
        bool refused = false;
        // At 200 ms the outer perform() is still waiting on its one-second answer. A second
        // perform() on the same object must throw std::logic_error and must not disturb the outer
        // transfer, which still ends with CURLE_OK.
        QTimer::singleShot(200, this, [&] {
            try {
                transfer.perform();
            } catch (const std::logic_error &) {
                refused = true;
            }
        });
        QCOMPARE(transfer.perform(), CURLE_OK);
        QVERIFY(refused);
    }

private:
    // The test server runs this script, is started once in initTestCase and is shared by all
    // tests.
    TestServer m_server{QStringLiteral("http_server.py")};
};

QTEST_GUILESS_MAIN(TestNet)
#include "tst_net.moc"
