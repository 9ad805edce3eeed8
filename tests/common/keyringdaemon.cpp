/*
 * Starts a gnome-keyring-daemon of the test's own and controls its process. start refuses unless
 * it is on a private session bus with no Secret Service yet. It then launches the daemon in a
 * temporary home, feeds it the login password, and polls until the bus name appears and a probe
 * entry stores through the given PasswordStore. pause and resume freeze and thaw the process with
 * signals; stop thaws it before ending it.
 */
#include "common/keyringdaemon.h"

#include "settings/passwordstore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <csignal>

using tolvane::settings::KeyringStatus;

namespace {

const QString SecretsService = QStringLiteral("org.freedesktop.secrets");

} // namespace

KeyringDaemon::~KeyringDaemon()
{
    stop();
}

QString KeyringDaemon::start(const tolvane::settings::PasswordStore &store)
{
    // Without this variable, the daemon would join the desktop's own session bus.
    if (qEnvironmentVariableIsEmpty("TOLVANE_TEST_PRIVATE_BUS"))
        return QStringLiteral("needs a private session bus: run it through ctest");
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (daemon.isEmpty())
        return QStringLiteral("gnome-keyring-daemon is not installed");
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return QStringLiteral("no session bus");
    // Another Secret Service would take the probe entry and the test's entries in place of this
    // daemon.
    if (bus->isServiceRegistered(SecretsService))
        return QStringLiteral("a keyring already runs on this bus; it is not the test's");
    // XDG runtime directories are expected to be accessible to their owner only.
    if (!m_home.isValid() || !QDir(m_home.path()).mkdir(QStringLiteral("run")) ||
        !QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QStringLiteral("no temporary home");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
    // With these removed, the daemon falls back to data and config directories under the temporary
    // HOME, away from the user's keyrings.
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.start(daemon, {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                            QStringLiteral("--components=secrets")});
    if (!m_daemon.waitForStarted(10000))
        return QStringLiteral("gnome-keyring-daemon did not start");
    // The new login keyring's password; the daemon reads it up to the end of input.
    m_daemon.write("tolvane-test");
    // End of input tells the daemon the password is complete.
    m_daemon.closeWriteChannel();

    // One 30-second deadline covers both waits below.
    const QDeadlineTimer deadline(30000);
    while (!bus->isServiceRegistered(SecretsService)) {
        // A daemon that has exited will never take the name, so this fails early.
        if (deadline.hasExpired() || m_daemon.state() != QProcess::Running)
            return QStringLiteral("gnome-keyring-daemon did not take the bus name");
        QTest::qWait(100);
    }
    // The login keyring is made on first use; wait until it takes an entry.
    while (store.store(QStringLiteral("tolvane-test-probe"), "probe").status !=
           KeyringStatus::Done) {
        if (deadline.hasExpired())
            return QStringLiteral("the keyring does not take entries");
        QTest::qWait(200);
    }
    store.remove(QStringLiteral("tolvane-test-probe"));
    return {};
}

void KeyringDaemon::stop()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    // A stopped process does not act on SIGTERM until it is continued, so without this the wait
    // below would run out and end in a kill.
    resume();
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(10000)) {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
}

bool KeyringDaemon::pause()
{
    return m_daemon.state() == QProcess::Running && ::kill(m_daemon.processId(), SIGSTOP) == 0;
}

bool KeyringDaemon::resume()
{
    return m_daemon.state() == QProcess::Running && ::kill(m_daemon.processId(), SIGCONT) == 0;
}
