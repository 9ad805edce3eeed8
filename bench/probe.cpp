// The window, built as main builds it, with measurements around it.
//   bench_probe count SETTINGS                 how many widgets the window has
//   bench_probe startup SETTINGS               to the first frame
//   bench_probe idle SETTINGS AT TOTAL         counting, sampled at AT and TOTAL seconds
//   bench_probe lookup SETTINGS URL SECONDS    a detection against URL, the loop watched
//   bench_probe upload SETTINGS STALL SECONDS  an upload the server stalls, the loop watched
//   bench_probe keystroke SETTINGS N           N edits of the FTP host, router off

#include "address/lookup.h"
#include "look/look.h"
#include "probecommon.h"
#include "publish/ftpupload.h"
#include "viewer/tform2.h"
#include "window/application.h"
#include "window/tform1.h"

#include <QElapsedTimer>
#include <QListWidget>
#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Watches the event loop: the gaps between one-second ticks, and how long an event
// posted every 20 ms waits before it is handled.
class LoopWatch : public QObject
{
public:
    LoopWatch()
    {
        m_clock.start();
        m_tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_tick, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.elapsed();
            if (m_lastTick >= 0)
                m_longestTick = std::max(m_longestTick, now - m_lastTick);
            m_lastTick = now;
        });
        m_tick.start(1000);
        m_lastTick = m_clock.elapsed();
        m_post.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_post, &QTimer::timeout, this, [this] {
            QCoreApplication::postEvent(this, new Stamp(m_clock.elapsed()));
        });
        m_post.start(20);
    }

    void report() const
    {
        std::printf("LONGEST_TICK_MS %lld\nLONGEST_WAIT_MS %lld\n",
                    static_cast<long long>(m_longestTick), static_cast<long long>(m_longestWait));
    }

protected:
    void customEvent(QEvent *event) override
    {
        if (event->type() == Stamp::Kind)
            m_longestWait =
                std::max(m_longestWait, m_clock.elapsed() - static_cast<Stamp *>(event)->posted);
    }

private:
    struct Stamp : QEvent
    {
        static constexpr QEvent::Type Kind = QEvent::Type(QEvent::User + 1);
        explicit Stamp(qint64 at) : QEvent(Kind), posted(at) {}
        qint64 posted;
    };
    QElapsedTimer m_clock;
    QTimer m_tick;
    QTimer m_post;
    qint64 m_lastTick = -1;
    qint64 m_longestTick = 0;
    qint64 m_longestWait = 0;
};

// The last few lines of the window's log, on one line.
QString logTail(const tolvane::app::TForm1 &form)
{
    QStringList lines;
    for (int i = std::max(0, form.ListBox1->count() - 3); i < form.ListBox1->count(); ++i)
        lines << form.ListBox1->item(i)->text();
    return lines.join(QStringLiteral(" | "));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    tolvane::app::Application app(argc, argv);
    tolvane::look::setUpApplication();
    const QStringList args = QCoreApplication::arguments();
    const QString mode = args.at(1);

    // As main does it, with the settings file the runner wrote.
    tolvane::app::TForm1 form1({args.at(0), QStringLiteral("--settings"), args.at(2)});
    tolvane::app::guarded([&form1] { form1.FormCreate(); })();
    // The window runs the rest of start-up once it has been painted; the figures other
    // than start-up begin from a window that has done it.
    if (mode != QLatin1String("startup"))
        tolvane::app::guarded([&form1] { form1.FormShow(); })();
    tolvane::viewer::TForm2 form2(&form1);
    form1.setViewer(&form2);

    bench::FirstFrame firstFrame;
    std::unique_ptr<LoopWatch> watch;
    if (mode == QLatin1String("count")) {
        std::printf("WIDGETS %lld\n",
                    static_cast<long long>(form1.findChildren<QWidget *>().size() + 1));
        return 0;
    } else if (mode == QLatin1String("startup")) {
        app.installEventFilter(&firstFrame);
    } else if (mode == QLatin1String("idle") && args.size() >= 5) {
        form1.btnStartClick();
        bench::sampleIdle(args.at(3).toInt(), args.at(4).toInt());
    } else if (mode == QLatin1String("lookup") && args.size() >= 5) {
        const QByteArray url = args.at(3).toUtf8();
        form1.setLookupServices(tolvane::address::dynDnsService(url),
                                tolvane::address::whatismyipService(url));
        watch = std::make_unique<LoopWatch>();
        QTimer::singleShot(500, &form1, [&form1] { form1.GetIPClick(); });
        QTimer::singleShot(args.at(4).toInt() * 1000, &form1, [&form1, &watch] {
            watch->report();
            std::printf("ADDRESS %s\n", qPrintable(form1.IPAddress->text()));
            QCoreApplication::exit(0);
        });
    } else if (mode == QLatin1String("upload") && args.size() >= 5) {
        tolvane::publish::UploadLimits limits;
        limits.stallSeconds = args.at(3).toLong();
        form1.setUploadLimits(limits);
        form1.Password->setText(QStringLiteral("secret"));
        watch = std::make_unique<LoopWatch>();
        QTimer::singleShot(500, &form1, [&form1] { form1.btnFTPClick(); });
        QTimer::singleShot(args.at(4).toInt() * 1000, &form1, [&form1, &watch] {
            watch->report();
            std::printf("LOG %s\n", qPrintable(logTail(form1)));
            QCoreApplication::exit(0);
        });
    } else if (mode == QLatin1String("keystroke") && args.size() >= 4) {
        form1.cbRouter->setChecked(false);
        form1.Password->setText(QStringLiteral("secret"));
        const int n = args.at(3).toInt();
        const QString host = form1.RemoteHost->text();
        std::vector<qint64> times;
        times.reserve(size_t(n));
        QElapsedTimer clock;
        for (int i = 0; i < n; ++i) {
            // A character typed, then taken back: each edit runs the readiness check.
            clock.start();
            form1.RemoteHost->setText(i % 2 ? host : host + QLatin1Char('x'));
            times.push_back(clock.nsecsElapsed());
        }
        std::sort(times.begin(), times.end());
        std::printf("KEYSTROKE_MEDIAN_US %.1f\nKEYSTROKE_MAX_US %.1f\nADDRESS %s\n",
                    double(times[times.size() / 2]) / 1000.0, double(times.back()) / 1000.0,
                    qPrintable(form1.IPAddress->text()));
        return 0;
    } else {
        return 2;
    }
    form1.show();
    const int result = app.exec();
    std::fflush(stdout);
    return result;
}
