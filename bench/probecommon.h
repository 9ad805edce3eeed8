#pragma once

// What the bare program and the probe measure the same way.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace bench {

// CLOCK_MONOTONIC, the clock the runner reads before it starts the process.
inline double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
inline long statusKb(const char *key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted = QByteArray(key) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

inline double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Prints the moment the first frame is done (the first paint handled, and the event loop
// back) and ends the program.
class FirstFrame : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            QTimer::singleShot(0, [] {
                std::printf("FIRSTFRAME %.6f\n", monotonicSeconds());
                std::printf("HWM_KB %ld\n", statusKb("VmHWM"));
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
};

// Samples CPU time and resident memory at the given seconds, then ends the program.
inline void sampleIdle(int sampleAt, int total)
{
    auto *clock = new QElapsedTimer;
    clock->start();
    QTimer::singleShot(sampleAt * 1000, [] {
        std::printf("SAMPLE cpu=%.3f rss_kb=%ld\n", cpuSeconds(), statusKb("VmRSS"));
        std::fflush(stdout);
    });
    QTimer::singleShot(total * 1000, [clock] {
        std::printf("END cpu=%.3f rss_kb=%ld\n", cpuSeconds(), statusKb("VmRSS"));
        std::fflush(stdout);
        delete clock;
        QCoreApplication::exit(0);
    });
}

} // namespace bench
