#include "app/application.h"
#include "app/tform1.h"
#include "viewer/tform2.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

namespace {

// Without a display Qt would abort with a long text; say it in one line instead.
bool displayAvailable(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0)
            return true;
    }
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
        return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

} // namespace

int main(int argc, char **argv)
{
    if (!displayAvailable(argc, argv)) {
        std::fputs("tolvane: no display available (DISPLAY and WAYLAND_DISPLAY are not set); "
                   "start it inside a desktop session.\n",
                   stderr);
        return EXIT_FAILURE;
    }
    tolvane::app::Application app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));

    tolvane::app::TForm1 form1(QCoreApplication::arguments());
    // A failure ends start-up there; the window opens as far as it got.
    tolvane::app::guarded([&form1] { form1.FormCreate(); })();
    tolvane::viewer::TForm2 form2(&form1);
    form1.setViewer(&form2);
    form1.show();
    return app.exec();
}
