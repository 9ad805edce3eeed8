#include "app/windowmain.h"

#include "app/application.h"
#include "app/options.h"
#include "app/tform1.h"
#include "viewer/tform2.h"

#include <type_traits>

namespace tolvane::app {

int runWindow(int argc, char **argv)
{
    Application app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));

    // Qt has taken its own options (-platform and the like) out of the arguments by now.
    QCommandLineParser parser;
    const Options options;
    describe(parser, options);
    if (!parser.parse(withoutServiceSwitch(QCoreApplication::arguments())))
        return usageError(parser.errorText());
    for (const QCommandLineOption *headlessOnly :
         {&options.once, &options.force, &options.dryRun, &options.passwordFile}) {
        if (parser.isSet(*headlessOnly))
            return usageError(QStringLiteral("--%1 works with --headless only")
                                  .arg(headlessOnly->names().constFirst()));
    }

    TForm1 form1(QCoreApplication::arguments());
    // A failure ends start-up there; the window opens as far as it got.
    guarded([&form1] { form1.FormCreate(); })();
    viewer::TForm2 form2(&form1);
    form1.setViewer(&form2);
    form1.show();
    return app.exec();
}

} // namespace tolvane::app

extern "C" Q_DECL_EXPORT int tolvane_window_main(int argc, char **argv)
{
    static_assert(std::is_same_v<decltype(tolvane_window_main), tolvane::app::WindowMain>);
    return tolvane::app::runWindow(argc, argv);
}
