// The floor for the window figures: a bare Qt Widgets program.
//   bench_bare startup N          N widgets, to the first frame
//   bench_bare idle N AT TOTAL    N widgets and a one-second timer, sampled at AT and TOTAL s

#include "probecommon.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <cstdlib>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 3)
        return 2;
    const QString mode = args.at(1);
    const int widgets = args.at(2).toInt();

    QWidget window;
    window.resize(531, 427);
    QLabel *counter = nullptr;
    // The same kinds the window has, in about its proportions.
    for (int i = 1; i < widgets; ++i) {
        QWidget *w = nullptr;
        switch (i % 4) {
        case 0:
            w = counter = new QLabel(QStringLiteral("label %1").arg(i), &window);
            break;
        case 1:
            w = new QLineEdit(QStringLiteral("text %1").arg(i), &window);
            break;
        case 2:
            w = new QPushButton(QStringLiteral("button %1").arg(i), &window);
            break;
        default:
            w = new QCheckBox(QStringLiteral("box %1").arg(i), &window);
            break;
        }
        w->setGeometry(8 + (i % 4) * 128, 8 + (i / 4) * 24, 120, 22);
    }

    bench::FirstFrame firstFrame;
    if (mode == QLatin1String("startup")) {
        app.installEventFilter(&firstFrame);
    } else if (mode == QLatin1String("idle") && args.size() >= 5) {
        auto *timer = new QTimer(&window);
        int count = 0;
        QObject::connect(timer, &QTimer::timeout, &window, [&count, counter] {
            ++count;
            if (counter)
                counter->setText(QString::number(count));
        });
        timer->start(1000);
        bench::sampleIdle(args.at(3).toInt(), args.at(4).toInt());
    } else {
        return 2;
    }
    window.show();
    return app.exec();
}
