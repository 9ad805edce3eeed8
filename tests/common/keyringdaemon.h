#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace tolvane::settings {
class PasswordStore;
}

// A real GNOME Keyring for the test, on the private session bus the test runs in (CTest
// starts such tests inside dbus-run-session). It gets a HOME of its own, is unlocked from
// standard input and stopped by its process at the end. Paused (SIGSTOP), it is a
// Secret Service that never answers, as a locked keyring waiting on its prompt is.
class KeyringDaemon
{
public:
    KeyringDaemon() = default;
    ~KeyringDaemon();

    // Empty once it runs and takes entries through `store`; otherwise why it cannot.
    QString start(const tolvane::settings::PasswordStore &store);
    void stop();

    bool pause();
    bool resume();

private:
    QTemporaryDir m_home;
    QProcess m_daemon;
};
