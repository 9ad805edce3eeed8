/*
 * Catches whatever escapes event delivery and shows its text through the shared Dialogs instance,
 * parented to the active window, so the event loop keeps running. The two report functions are
 * also the ones that guarded connection handlers call.
 */
#include "window/application.h"

#include "service/options.h"
#include "window/dialogs.h"

#include <QLoggingCategory>

// Debug lines of this category stay hidden unless logging rules enable them.
Q_LOGGING_CATEGORY(lcApp, "tolvane.app", QtWarningMsg)

namespace tolvane::app {

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    // No display name: Qt would append it to every window's title ("Tolvane v1.6 — Tolvane").
    nameApplication();
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        reportFailure(e);
    } catch (...) {
        reportUnknownFailure();
    }
    // Only reached after a caught failure: the event counts as not handled.
    return false;
}

void Application::reportFailure(const std::exception &failure)
{
    const QString text = QString::fromLocal8Bit(failure.what());
    qCDebug(lcApp) << "failure reported to the user:" << text;
    Dialogs::instance().showMessage(QApplication::activeWindow(), text);
}

void Application::reportUnknownFailure()
{
    Dialogs::instance().showMessage(QApplication::activeWindow(),
                                    QStringLiteral("An unknown failure occurred."));
}

} // namespace tolvane::app
