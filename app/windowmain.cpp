#include "app/windowmain.h"

#include "app/application.h"
#include "app/options.h"
#include "app/tform1.h"
#include "viewer/tform2.h"

#include <QRegularExpression>
#include <cstdio>
#include <type_traits>

namespace tolvane::app {

int runWindow(int argc, char **argv)
{
    Application app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));

    // Qt has taken its own options (-platform and the like) out of the arguments by now.
    // The window starts whatever else its command line says: what it has no use for is
    // named once, and "-services" or a file name never keep it from opening.
    QCommandLineParser parser;
    const Options options;
    describe(parser, options);
    // "-services" is one word, as the service switch is, not eight letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QStringList arguments = withoutServiceSwitch(QCoreApplication::arguments());
    parser.parse(arguments);
    QStringList ignored;
    const QStringList unknown = parser.unknownOptionNames();
    for (const QString &argument : arguments.mid(1)) {
        const QString name =
            argument.section(u'=', 0, 0).remove(QRegularExpression(QStringLiteral("^-+")));
        if (argument.startsWith(u'-') && unknown.contains(name))
            ignored << argument;
    }
    ignored << parser.positionalArguments();
    if (parser.isSet(options.passwordFile))
        ignored << QStringLiteral("--password-file");
    if (!ignored.isEmpty())
        std::fprintf(stderr, "tolvane: the window ignores %s\n",
                     qPrintable(ignored.join(QStringLiteral(", "))));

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
