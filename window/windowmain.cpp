#include "window/windowmain.h"

#include "look/look.h"
#include "service/commandline.h"
#include "viewer/tform2.h"
#include "window/application.h"
#include "window/tform1.h"

#include <cstdio>

namespace tolvane::app {

int runWindow(int argc, char **argv)
{
    Application app(argc, argv);
    look::setUpApplication();

    // Qt has taken its own options (-platform and the like) out of the arguments by now.
    // The window starts whatever else its command line says: what it has no use for is
    // named once, and "-services" or a file name never keep it from opening.
    const CommandLine commandLine = parseCommandLine(QCoreApplication::arguments());
    if (!commandLine.ignored.isEmpty())
        std::fprintf(stderr, "tolvane: the window ignores %s\n",
                     qPrintable(commandLine.ignored.join(QStringLiteral(", "))));

    TForm1 form1(commandLine);
    // A failure ends start-up there; the window opens as far as it got.
    guarded([&form1] { form1.FormCreate(); })();
    viewer::TForm2 form2(&form1);
    form1.setViewer(&form2);
    form1.show();
    return app.exec();
}

} // namespace tolvane::app
