#pragma once

#include <QApplication>
#include <exception>
#include <utility>

namespace tolvane::app {

// The application object. Its notify() is the last net for failures: whatever a
// handler throws is shown in a one-line message box and the event loop goes on.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

    // Shows the failure's text to the user, as every uncaught failure is shown.
    static void reportFailure(const std::exception &failure);
    static void reportUnknownFailure();
};

// Wraps a handler for a connection, so that a failure ends the handler but never
// unwinds through Qt's own frames.
template <typename F> auto guarded(F handler)
{
    return [handler = std::move(handler)](auto &&...args) {
        try {
            handler(std::forward<decltype(args)>(args)...);
        } catch (const std::exception &e) {
            Application::reportFailure(e);
        } catch (...) {
            Application::reportUnknownFailure();
        }
    };
}

} // namespace tolvane::app
