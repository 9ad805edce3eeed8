// The schedule as the window runs it: "Start"/"Update", the countdown in its panel,
// the interval field, and the checks against a loopback lookup page and FTP server.

#include "common/testserver.h"
#include "look/look.h"
#include "window/application.h"
#include "window/tform1.h"
#include "windowtest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>

using tolvane::app::Dialogs;
using tolvane::app::TForm1;
using windowtest::ftpServer;
using windowtest::lines;
using windowtest::logSuffixes;
using windowtest::readFile;
namespace address = tolvane::address;

namespace {

// The lookup answers with A by default, and A is what each scheduled window has already published.
// B stands for a changed address.
const QByteArray AddressA = "198.51.100.250";
const QByteArray AddressB = "203.0.113.9";

} // namespace

// Runs the window's schedule against the loopback lookup page and an FTP server per test. Most
// tests drive the countdown by calling Timer1Timer through ticks(). Only the realTimer tests let
// the one-second timer fire. cleanup() fails any test that left a dialog message behind.
class TestScheduleWindow : public QObject
{
    Q_OBJECT

private:
    windowtest::AnsweringDialogs m_dialogs;
    TestServer m_http{QStringLiteral("http_server.py")};
    // Accumulates the lookup server's output over the whole run. Each test uses its own mark, so
    // lines from earlier tests do not spoil a count.
    QByteArray m_httpLog;

    // How many requests carrying `mark` the lookup server has answered so far. Its log
    // lines come through a pipe, so what is still on its way is given a moment.
    qsizetype requestsMarked(const QByteArray &mark)
    {
        // About 300 ms in six 50 ms waits, collecting whatever the server has printed by each
        // step.
        for (int i = 0; i < 6; ++i) {
            QTest::qWait(50);
            m_httpLog += m_http.output();
        }
        // The trailing space keeps one mark from matching a longer one that starts with it; for
        // example, slow does not count slower.
        return m_httpLog.count("mark=" + mark + " ");
    }

    // The lookup page answers with `found`, or fails when it is empty.
    void answer(TForm1 &form, const QByteArray &found, const QByteArray &switches = {})
    {
        // An empty `found` makes the page answer HTTP 500, which reads as a lost connection.
        // Otherwise the body carries the address. `switches` add query parameters such as
        // "&delay=1.5&mark=slow".
        const QByteArray query =
            found.isEmpty() ? QByteArray("/?status=500")
                            : "/?body=" + ("Your ip is " + found + " ").toPercentEncoding();
        // Both services are given the same URL. A fallback to the second service therefore gets
        // the same answer, which is why the lost-connection log shows the 500 twice.
        form.setLookupServices(address::dynDnsService(m_http.url(query + switches)),
                               address::whatismyipService(m_http.url(query + switches)));
    }

    // A window ready to publish to `server` every `interval` seconds, behind a router
    // whose lookup answers with address A, which was published last. Ticks come only
    // when a test gives them, unless it asks for the real timer.
    std::unique_ptr<TForm1> makeScheduled(const QTemporaryDir &dir, const TestServer &server,
                                          int interval = 3, bool realTimer = false)
    {
        // No --settings argument: every value below is set on the fields directly.
        auto form = std::make_unique<TForm1>(QStringList{QStringLiteral("tolvane")});
        answer(*form, AddressA);
        // An hour-long interval keeps the real timer from ever firing during a test, so only
        // ticks() advances the count.
        if (!realTimer)
            form->Timer1->setInterval(3600 * 1000);
        tolvane::publish::UploadLimits limits;
        // A 3-second stall limit, so an upload that hangs fails quickly instead of holding the
        // test.
        limits.stallSeconds = 3;
        form->setUploadLimits(limits);
        form->OutputPath = dir.filePath(QStringLiteral("out.tmp"));
        form->cbRouter->setChecked(true);
        form->RemoteHost->setText(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        form->Username->setText(QStringLiteral("user"));
        form->Password->setText(QStringLiteral("secret"));
        form->RemoteDir->setText(QStringLiteral("www"));
        form->RemoteFile->setText(QStringLiteral("ip.js"));
        form->SpinEdit1->setValue(interval);
        // With A already published and the connection already logged as up, a first check that
        // sees A neither uploads nor logs "Established".
        form->LastUploadedIP = QString::fromLatin1(AddressA);
        form->Schedule.setConnectionUpLogged(); // start-up saw a connection
        // Empties the log so logSuffixes sees only what the test itself causes.
        form->ListBox1->clear();
        return form;
    }

    // Each call to Timer1Timer stands for one second of the schedule. When `panel` is given, it
    // receives the panel's text after each tick.
    static void ticks(TForm1 &form, int count, QStringList *panel = nullptr)
    {
        for (int i = 0; i < count; ++i) {
            form.Timer1Timer();
            if (panel)
                *panel << form.Panel1->text();
        }
    }

    // Select-all makes the typed text replace the current value, and an empty `text` is a
    // Backspace over that selection. The final compare proves the field took every character, even
    // out-of-range ones such as "-5" or "36001".
    static void typeInterval(TForm1 &form, const QString &text)
    {
        form.SpinEdit1->setFocus(Qt::TabFocusReason);
        form.SpinEdit1->selectAll();
        if (text.isEmpty())
            QTest::keyClick(form.SpinEdit1, Qt::Key_Backspace);
        else
            QTest::keyClicks(form.SpinEdit1, text);
        QCOMPARE(form.SpinEdit1->text(), text);
    }

    struct Servers
    {
        // `root` is declared before `ftp` because ftp's initializer uses root's path.
        QTemporaryDir dir, root;
        TestServer ftp;
        explicit Servers(const QStringList &ftpArguments = {}) : ftp(ftpServer(root, ftpArguments))
        {}
        // www must exist before the server starts, because every upload changes into /www before
        // PUT.
        bool start() { return QDir(root.path()).mkdir(QStringLiteral("www")) && ftp.start(); }
        QByteArray published() const
        {
            return readFile(root.filePath(QStringLiteral("www/ip.js")));
        }
    };

private slots:
    void initTestCase()
    {
        Dialogs::setInstance(&m_dialogs);
        QVERIFY(m_http.start());
    }

    void cleanupTestCase() { Dialogs::setInstance(nullptr); }

    void init() { m_dialogs = windowtest::AnsweringDialogs(); }

    void cleanup()
    {
        // A message left over fails the test and shows the messages joined by |. Tests that expect
        // a dialog clear it themselves.
        QVERIFY2(m_dialogs.messages.isEmpty(), qPrintable(m_dialogs.messages.join(u'|')));
    }

    void unchangedAddress_countsDownAndPublishesNothing()
    {
        Servers s;
        QVERIFY(s.start());
        auto form = makeScheduled(s.dir, s.ftp);
        QTest::mouseClick(form->btnStart, Qt::LeftButton);
        QVERIFY(form->Timer1->isActive());
        QStringList panel{form->Panel1->text()};
        ticks(*form, 6, &panel);
        // Interval 3: Start shows 3, and ticks give 2, 1, 0. At 0 the check runs and SecondsLeft
        // goes back to 3, but the panel still shows 0, so the next tick shows 2. That makes 3 2 1
        // 0 2 1 0.
        QCOMPARE(panel, QString::fromLatin1("3 2 1 0 2 1 0").split(u' '));
        QCOMPARE(logSuffixes(*form), QStringList());
        QVERIFY(s.published().isEmpty());
        QVERIFY(form->Timer1->isActive());
    }

    void changedAddress_isWrittenAndPublishedOnce()
    {
        Servers s;
        QVERIFY(s.start());
        auto form = makeScheduled(s.dir, s.ftp);
        QTest::mouseClick(form->btnStart, Qt::LeftButton);
        // One tick with A leaves 2 seconds. B is then found by the check two ticks later, at 0.
        ticks(*form, 1);
        answer(*form, AddressB);
        ticks(*form, 2);
        QCOMPARE(logSuffixes(*form), lines({" :Connecting", " :CWD /", " :CWD /www",
                                            " :PUT www/ip.js   (203.0.113.9)", " :Disconnected"}));
        // The published page carries B followed by a colon, which tells it apart from A.
        QVERIFY(s.published().contains("http://" + AddressB + ":"));
        QCOMPARE(form->LastUploadedIP, QString::fromLatin1(AddressB));
        // The panel keeps showing 0 until the next tick; the count starts again.
        QCOMPARE(form->Panel1->text(), QStringLiteral("0"));
        QCOMPARE(form->Schedule.SecondsLeft, 3);
        QVERIFY(form->Timer1->isActive());

        // Nine more ticks are three more checks that still see B, and none of them connects again.
        ticks(*form, 9);
        QCOMPARE(logSuffixes(*form).count(QStringLiteral(" :Connecting")), 1);
    }

    void lostConnection_isLoggedOncePerChange()
    {
        Servers s;
        QVERIFY(s.start());
        auto form = makeScheduled(s.dir, s.ftp);
        QTest::mouseClick(form->btnStart, Qt::LeftButton);
        answer(*form, {});
        // Nine ticks are three failing checks, yet the loss is logged only once.
        ticks(*form, 9);
        QCOMPARE(form->IPAddress->text(), QStringLiteral("127.0.0.1"));
        answer(*form, AddressA);
        ticks(*form, 9);
        QCOMPARE(logSuffixes(*form),
                 lines({": Internet Connection Lost",
                        // The chosen service, then the other one asked in its place.
                        " :Reason: 127.0.0.1: HTTP status 500; 127.0.0.1: HTTP status 500",
                        ": Internet Connection Established"}));
        QVERIFY(s.published().isEmpty());
    }

    void failedUpload_isTriedAgainAtTheNextCheck()
    {
        // The FTP server answers STOR with 451 once and accepts every later STOR.
        Servers s({QStringLiteral("--refuse"), QStringLiteral("STOR=451"),
                   QStringLiteral("--refuse-times"), QStringLiteral("1")});
        QVERIFY(s.start());
        auto form = makeScheduled(s.dir, s.ftp);
        // An address other than A makes Start publish at once, and that first upload is the
        // refused one.
        form->LastUploadedIP = QStringLiteral("192.0.2.1");
        QTest::mouseClick(form->btnStart, Qt::LeftButton); // publishes at once, and fails
        QVERIFY(logSuffixes(*form).contains(QStringLiteral("+++Error")));
        // The failed upload leaves the last published address untouched, so the next check sees a
        // change again.
        QCOMPARE(form->LastUploadedIP, QStringLiteral("192.0.2.1"));
        QVERIFY(form->Timer1->isActive());

        const int before = form->ListBox1->count();
        // Three ticks make one check, and it retries the upload of A.
        ticks(*form, 3);
        QCOMPARE(logSuffixes(*form, before),
                 lines({" :Connecting", " :CWD /", " :CWD /www",
                        " :PUT www/ip.js   (198.51.100.250)", " :Disconnected"}));
        QCOMPARE(form->LastUploadedIP, QString::fromLatin1(AddressA));
        QVERIFY(s.published().contains("http://" + AddressA + ":"));
        ticks(*form, 6);
        // The refused connection plus the retried one make 2. The six extra ticks added none.
        QCOMPARE(logSuffixes(*form).count(QStringLiteral(" :Connecting")), 2);
    }

    void manualUpdate_data()
    {
        QTest::addColumn<QString>("lastUploaded");
        QTest::addColumn<QStringList>("log");
        QTest::newRow("unchanged address")
            << QString::fromLatin1(AddressA) << lines({": Update not required"});
        QTest::newRow("changed address")
            << QStringLiteral("192.0.2.1")
            << lines({" :Connecting", " :CWD /", " :CWD /www", " :PUT www/ip.js   (198.51.100.250)",
                      " :Disconnected"});
        QTest::newRow("no connection") << QStringLiteral("127.0.0.1") << QStringList();
    }

    void manualUpdate()
    {
        QFETCH(QString, lastUploaded);
        QFETCH(QStringList, log);
        Servers s;
        QVERIFY(s.start());
        // Interval 0 turns Start into "Update", with no countdown.
        auto form = makeScheduled(s.dir, s.ftp, 0);
        QCOMPARE(form->btnStart->text(), QStringLiteral("Update"));
        if (lastUploaded == QLatin1String("127.0.0.1")) {
            answer(*form, {});
            form->GetIPClick();
        }
        form->LastUploadedIP = lastUploaded;
        form->ListBox1->clear();
        form->btnStartClick();
        QCOMPARE(logSuffixes(*form), log);
        QCOMPARE(form->Panel1->text(), QStringLiteral("Manual"));
        QVERIFY(!form->Timer1->isActive());
        // Each row, even the one without a connection, leaves the output file written.
        QVERIFY(QFile::exists(form->OutputPath));
    }

    void arrowStep_followsTheValue_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("step");
        // The arrow step grows with the value: 1 below 60, 10 up to 599, 100 from 600. A value
        // typed outside 0..36000 that has not yet been left gets 30.
        QTest::newRow("59") << "59" << 1;
        QTest::newRow("60") << "60" << 10;
        QTest::newRow("599") << "599" << 10;
        QTest::newRow("600") << "600" << 100;
        QTest::newRow("36000") << "36000" << 100;
        QTest::newRow("below the range, not yet left") << "-5" << 30;
        QTest::newRow("above the range, not yet left") << "36001" << 30;
    }

    void arrowStep_followsTheValue()
    {
        QFETCH(QString, typed);
        QFETCH(int, step);
        Servers s;
        auto form = makeScheduled(s.dir, s.ftp);
        windowtest::showAndActivate(*form);
        typeInterval(*form, typed);
        QCOMPARE(form->SpinEdit1->arrowStep(), step);
        // The arrow moves from the number shown, and stays in the range.
        QTest::keyClick(form->SpinEdit1, Qt::Key_Up);
        // The arrow steps from the number shown and is clamped: "-5" becomes 25, while "36001"+30
        // stays at 36000.
        QCOMPARE(form->SpinEdit1->value(), std::clamp(typed.toInt() + step, 0, 36000));
        QCOMPARE(form->btnStart->text(), QStringLiteral("Start"));
        // The interval stays nonzero here, so the caption remains Start and Label9 stays enabled.
        QVERIFY(form->Label9->isEnabled());
    }

    void leavingTheField_bringsTheValueIntoRange_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("panel");
        // Anything that leaves the field below 1 (negative, a lone sign or nothing) becomes 0,
        // which means manual mode with "Update" and a "Manual" panel. Values above the range
        // become 36000.
        QTest::newRow("negative") << "-5" << 0 << "Update"
                                  << "Manual";
        QTest::newRow("lone sign") << "-" << 0 << "Update"
                                   << "Manual";
        QTest::newRow("empty") << "" << 0 << "Update"
                               << "Manual";
        QTest::newRow("above the range") << "99999" << 36000 << "Start"
                                         << "";
        QTest::newRow("in range") << "45" << 45 << "Start"
                                  << "";
    }

    void leavingTheField_bringsTheValueIntoRange()
    {
        QFETCH(QString, typed);
        QFETCH(int, value);
        QFETCH(QString, caption);
        QFETCH(QString, panel);
        Servers s;
        auto form = makeScheduled(s.dir, s.ftp);
        windowtest::showAndActivate(*form);
        typeInterval(*form, typed);
        // Moving focus to another field is what brings the typed value into range.
        form->RemoteHost->setFocus(Qt::TabFocusReason);
        QCOMPARE(form->SpinEdit1->value(), value);
        QCOMPARE(form->SpinEdit1->text(), QString::number(value));
        QCOMPARE(form->btnStart->text(), caption);
        QCOMPARE(form->Panel1->text(), panel);
        QCOMPARE(form->Label9->isEnabled(), value != 0);
        // Start was never pressed, and neither typing nor leaving the field starts the timer.
        QVERIFY(!form->Timer1->isActive());
    }

    void clearingTheFieldWhileCounting_stopsTheTimerAndTypingDoesNotRestartIt()
    {
        Servers s;
        auto form = makeScheduled(s.dir, s.ftp);
        windowtest::showAndActivate(*form);
        form->btnStartClick();
        // One tick after Start leaves SecondsLeft at 2.
        ticks(*form, 1);
        QVERIFY(form->Timer1->isActive());

        typeInterval(*form, QString());
        QVERIFY(!form->Timer1->isActive());
        QCOMPARE(form->btnStart->text(), QStringLiteral("Update"));
        QCOMPARE(form->Panel1->text(), QStringLiteral("Manual"));
        QVERIFY(!form->Label9->isEnabled());

        // A nonzero interval brings back "Start" and an empty panel but does not start the timer.
        // SecondsLeft keeps the 2 it had when the field was cleared.
        QTest::keyClicks(form->SpinEdit1, QStringLiteral("5"));
        QVERIFY(!form->Timer1->isActive());
        QCOMPARE(form->btnStart->text(), QStringLiteral("Start"));
        QCOMPARE(form->Panel1->text(), QString());
        QCOMPARE(form->Schedule.SecondsLeft, 2);
    }

    void startWhileCounting_restartsTheCountAndKeepsTheTimerPhase()
    {
        Servers s;
        auto form = makeScheduled(s.dir, s.ftp);
        form->btnStartClick();
        ticks(*form, 2);
        // After two ticks (SecondsLeft 1), the timer's id is kept to show that pressing Start
        // again reuses the running timer instead of starting a new one.
        const int timer = form->Timer1->timerId();
        form->btnStartClick();
        QCOMPARE(form->Schedule.SecondsLeft, 3);
        QCOMPARE(form->Panel1->text(), QStringLiteral("3"));
        QCOMPARE(form->Timer1->timerId(), timer);
        ticks(*form, 2);
        // The count restarted at 3, so two ticks leave 1.
        QCOMPARE(form->Panel1->text(), QStringLiteral("1"));
    }

    void templateGoneWhileCounting_logsTheFailureAndCountsOn()
    {
        Servers s;
        QVERIFY(s.start());
        auto form = makeScheduled(s.dir, s.ftp);
        const QString templatePath = s.dir.filePath(QStringLiteral("page.htm"));
        {
            // Closed at the end of the block, so the template is complete on disk before anything
            // reads it.
            QFile t(templatePath);
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write("<a href=\"http://{IP}/\">home</a>\n");
        }
        form->rbTemplate->setChecked(true);
        form->LocalFile->setText(templatePath);
        form->RemoteFile->setText(QStringLiteral("ip.htm"));
        form->ListBox1->clear();
        QTest::mouseClick(form->btnStart, Qt::LeftButton);
        QVERIFY(form->Timer1->isActive());

        // The template disappears while counting, and the address changes to B, so each check must
        // read the template and fails.
        QVERIFY(QFile::remove(templatePath));
        answer(*form, AddressB);
        ticks(*form, 6);
        const QStringList log = logSuffixes(*form);
        // Six ticks make two checks, and each logs one "Check failed" line naming the missing
        // template.
        QCOMPARE(log.size(), 2);
        for (const QString &line : log)
            QVERIFY2(line.startsWith(QStringLiteral(": Check failed: ")) &&
                         line.contains(templatePath),
                     qPrintable(line));
        // A failed check restarts the count just as a successful one does, and the timer stays
        // active.
        QCOMPARE(form->Schedule.SecondsLeft, 3);
        QVERIFY(form->Timer1->isActive());

        // Once the template is back, the next check publishes.
        {
            QFile t(templatePath);
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write("<a href=\"http://{IP}/\">home</a>\n");
        }
        // One more check, three ticks, fills {IP} with B and uploads it as ip.htm.
        ticks(*form, 3);
        QCOMPARE(readFile(s.root.filePath(QStringLiteral("www/ip.htm"))).trimmed(),
                 "<a href=\"http://" + AddressB + "/\">home</a>");
    }

    void startWithATemplateGone_showsTheFailureAndStartsNothing()
    {
        Servers s;
        auto form = makeScheduled(s.dir, s.ftp);
        form->rbTemplate->setChecked(true);
        form->LocalFile->setText(s.dir.filePath(QStringLiteral("gone.htm")));
        // 7 is a value no start would set, so an unchanged 7 afterwards proves Start changed
        // nothing.
        form->Schedule.SecondsLeft = 7;
        QTest::mouseClick(form->btnStart, Qt::LeftButton);
        QCOMPARE(m_dialogs.messages.size(), 1);
        // The one expected dialog is cleared here so cleanup() does not fail the test.
        m_dialogs.messages.clear();
        QVERIFY(!form->Timer1->isActive());
        QCOMPARE(form->Schedule.SecondsLeft, 7);
    }

    void unattendedCheckWithoutRemoteName_logsInsteadOfAsking()
    {
        Servers s;
        QVERIFY(s.start());
        auto form = makeScheduled(s.dir, s.ftp);
        form->btnStartClick();
        // ".js" leaves no remote name. An unattended check must log the problem rather than show a
        // dialog.
        form->RemoteFile->setText(QStringLiteral(".js"));
        answer(*form, AddressB);
        ticks(*form, 3);
        QVERIFY(m_dialogs.messages.isEmpty());
        const QStringList log = logSuffixes(*form);
        QVERIFY2(log.contains(QStringLiteral(": Check failed: Remote filename is required.")),
                 qPrintable(log.join(u'|')));
        // The failed check restarted the count and kept the timer running.
        QCOMPARE(form->Schedule.SecondsLeft, 3);
        QVERIFY(form->Timer1->isActive());
    }

    // The real one-second timer: a slow lookup holds the check; the timer does not fire
    // into it, the change is published once and the count goes on.
    void realTimer_slowCheckPublishesOnceAndTheCountGoesOn()
    {
        Servers s;
        QVERIFY(s.start());
        // Interval 2 with the real one-second timer.
        auto form = makeScheduled(s.dir, s.ftp, 2, true);
        QStringList panel;
        // Records the panel on each real timeout, giving the sequence checked below.
        connect(form->Timer1, &QTimer::timeout, this, [&] { panel << form->Panel1->text(); });
        form->btnStartClick();
        // Each lookup now takes 1.5 s and carries mark=slow, so the check outlasts a timer period.
        answer(*form, AddressB, "&delay=1.5&mark=slow");
        QTRY_VERIFY_WITH_TIMEOUT(!s.published().isEmpty(), 15000);
        // After publishing, lookups answer at once and without the mark, so later checks add
        // nothing to the slow count.
        answer(*form, AddressB);
        QVERIFY(s.published().contains("http://" + AddressB + ":"));
        QTRY_VERIFY_WITH_TIMEOUT(panel.size() >= 5, 10000);
        // Interval 2 counts 1, 0, then 1, 0 again, with no tick lost or doubled around the slow
        // check.
        QCOMPARE(panel.mid(0, 5), QString::fromLatin1("1 0 1 0 1").split(u' '));
        // The check's detection and the upload's own fresh one.
        QCOMPARE(requestsMarked("slow"), 2);
        QCOMPARE(logSuffixes(*form).count(QStringLiteral(" :Connecting")), 1);
        QVERIFY(form->Timer1->isActive());
    }

    void checkDueWhileALookupWaits_runsWhenTheLookupEnds()
    {
        Servers s;
        QVERIFY(s.start());
        auto form = makeScheduled(s.dir, s.ftp);
        form->btnStartClick();
        // Two ticks leave SecondsLeft at 1, so the next tick makes a check due.
        ticks(*form, 2);
        answer(*form, AddressB, "&delay=1&mark=held");
        // Fires 300 ms into the 1-second lookup below, while GetIPClick is still waiting, so the
        // check falls due during a lookup.
        QTimer::singleShot(300, form.get(), [&] { ticks(*form, 1); });
        form->GetIPClick(); // as a keystroke in a field would
        QCOMPARE(form->IPAddress->text(), QString::fromLatin1(AddressB));
        // The due check is not run into the waiting lookup. It is held as pending.
        QVERIFY(form->Schedule.hasPendingCheck());
        answer(*form, AddressB);
        // Not a full interval later: at once.
        QTRY_VERIFY_WITH_TIMEOUT(s.published().contains("http://" + AddressB + ":"), 5000);
        // Only one held request means the pending check did not look up with the delayed URL. It
        // ran after the lookup had been switched to the plain answer.
        QCOMPARE(requestsMarked("held"), 1);
        QCOMPARE(form->LastUploadedIP, QString::fromLatin1(AddressB));
        // The pending check's run restarts the count at 3.
        QCOMPARE(form->Schedule.SecondsLeft, 3);
        QVERIFY(!form->Schedule.hasPendingCheck());
        QCOMPARE(logSuffixes(*form).count(QStringLiteral(" :Connecting")), 1);
    }

    // Minutes of the real schedule while the address changes, the connection drops and
    // the server refuses an upload: each change is published exactly once, the count
    // never stops and nobody is asked anything. TOLVANE_SCHEDULE_ROUNDS runs the round
    // more often (each round takes about 35 s).
    void realTimer_longRunPublishesEachChangeOnce()
    {
        // The first STOR is refused with 451, and every later one is accepted.
        Servers s({QStringLiteral("--refuse"), QStringLiteral("STOR=451"),
                   QStringLiteral("--refuse-times"), QStringLiteral("1")});
        QVERIFY(s.start());
        auto form = makeScheduled(s.dir, s.ftp, 1, true);
        // Empty phases are lost connections. Starting from A published, a round gives 4 uploads
        // (B, A, B, A) and 2 losses. The second B after a loss needs no upload, and a second empty
        // phase while offline adds no loss.
        const QList<QByteArray> round{AddressB, {}, AddressB, AddressA, {}, {}, AddressB, AddressA};
        // TOLVANE_SCHEDULE_ROUNDS below 1 or unset still runs one round.
        const int rounds = qMax(1, qEnvironmentVariableIntValue("TOLVANE_SCHEDULE_ROUNDS"));

        form->btnStartClick();
        int expectedPuts = 0, expectedLosses = 0;
        QByteArray published = AddressA;
        bool online = true;
        for (int r = 0; r < rounds; ++r) {
            for (const QByteArray &phase : round) {
                answer(*form, phase);
                if (phase.isEmpty()) {
                    // Only a drop from online counts as a loss, and it is paired with one later
                    // "Established".
                    expectedLosses += online ? 1 : 0;
                    online = false;
                } else {
                    online = true;
                    // Only an address that differs from the last published one is an upload.
                    if (phase != published)
                        ++expectedPuts, published = phase;
                }
                // About four interval-1 checks per phase, so eight phases make a round of roughly
                // 35 s.
                QTest::qWait(4000);
                QVERIFY(form->Timer1->isActive());
                if (!phase.isEmpty())
                    QCOMPARE(form->LastUploadedIP, QString::fromLatin1(phase));
            }
        }
        const QStringList log = logSuffixes(*form);
        // Only the single refused STOR fails, and the next check retries it. The retry's PUT is
        // counted among the expected uploads.
        QCOMPARE(log.count(QStringLiteral("+++Error")), 1); // the one refusal, then retried
        int puts = 0;
        for (const QString &line : log)
            puts += line.startsWith(QStringLiteral(" :PUT ")) ? 1 : 0;
        QCOMPARE(puts, expectedPuts);
        QCOMPARE(log.count(QStringLiteral(": Internet Connection Lost")), expectedLosses);
        // The last phase is online, so every loss has been followed by an "Established".
        QCOMPARE(log.count(QStringLiteral(": Internet Connection Established")), expectedLosses);
        QVERIFY(s.published().contains("http://" + published + ":"));
        // Every log line must begin with one of these prefixes. Any other line, such as a failed
        // check, fails the test and is shown.
        static const QStringList known{QStringLiteral(" :Connecting"),
                                       QStringLiteral(" :CWD /"),
                                       QStringLiteral(" :PUT www/ip.js   ("),
                                       QStringLiteral("+++Error"),
                                       QStringLiteral(" :Reason: "),
                                       QStringLiteral(" :Disconnected"),
                                       QStringLiteral(": Internet Connection Lost"),
                                       QStringLiteral(": Internet Connection Established")};
        for (const QString &line : log)
            QVERIFY2(std::any_of(known.begin(), known.end(),
                                 [&](const QString &k) { return line.startsWith(k); }),
                     qPrintable(line));
    }
};

int main(int argc, char **argv)
{
    // The application object exists before the look is set up and before any test builds a window.
    tolvane::app::Application app(argc, argv);
    tolvane::look::setUpApplication();
    TestScheduleWindow test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_schedulewindow.moc"
