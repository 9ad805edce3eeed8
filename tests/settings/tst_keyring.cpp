// The password store against a real GNOME Keyring. CTest runs this inside dbus-run-session
// (a private session bus); the test starts the keyring daemon with a HOME of its own,
// unlocks it from standard input and stops it by its process at the end.

#include "settings/inifile.h"
#include "settings/passwordstore.h"
#include "settings/settings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace tolvane::settings;

namespace {

const QString SecretsService = QStringLiteral("org.freedesktop.secrets");

} // namespace

class TestKeyring : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QProcess m_daemon;
    QString m_skip;
    std::unique_ptr<QTemporaryDir> m_dir;
    const PasswordStore m_store{std::chrono::milliseconds(8000)};

    QString iniPath() const { return m_dir->filePath(QStringLiteral("tolvane.ini")); }

    QString startKeyring()
    {
        if (qEnvironmentVariableIsEmpty("TOLVANE_TEST_PRIVATE_BUS"))
            return QStringLiteral("needs a private session bus: run it through ctest");
        const QString daemon =
            QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (daemon.isEmpty())
            return QStringLiteral("gnome-keyring-daemon is not installed");
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        if (!bus)
            return QStringLiteral("no session bus");
        if (bus->isServiceRegistered(SecretsService))
            return QStringLiteral("a keyring already runs on this bus; it is not the test's");
        if (!m_home.isValid() || !QDir(m_home.path()).mkdir(QStringLiteral("run")) ||
            !QFile::setPermissions(m_home.filePath(QStringLiteral("run")),
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return QStringLiteral("no temporary home");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("run")));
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
        m_daemon.closeWriteChannel();

        const QDeadlineTimer deadline(30000);
        while (!bus->isServiceRegistered(SecretsService)) {
            if (deadline.hasExpired() || m_daemon.state() != QProcess::Running)
                return QStringLiteral("gnome-keyring-daemon did not take the bus name");
            QTest::qWait(100);
        }
        // The login keyring is made on first use; wait until it takes an entry.
        while (m_store.store(QStringLiteral("tolvane-test-probe"), "probe").status !=
               KeyringStatus::Done) {
            if (deadline.hasExpired())
                return QStringLiteral("the keyring does not take entries");
            QTest::qWait(200);
        }
        m_store.remove(QStringLiteral("tolvane-test-probe"));
        return {};
    }

private slots:
    void initTestCase() { m_skip = startKeyring(); }

    void cleanupTestCase()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(10000)) {
                m_daemon.kill();
                m_daemon.waitForFinished();
            }
        }
    }

    void init()
    {
        if (!m_skip.isEmpty())
            QSKIP(qPrintable(m_skip));
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void storeLoadRemove_roundTrips_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("ASCII") << QByteArray("s3cret pass");
        QTest::newRow("0xFF and other 8-bit bytes") << QByteArray("\xff"
                                                                  "a\xe4\xf6\xdf\xc3\xa9\x01\xff");
        QTest::newRow("zero byte and line breaks") << QByteArray("a\0b\r\nc", 6);
    }
    void storeLoadRemove_roundTrips()
    {
        QFETCH(QByteArray, password);
        const QString key = passwordKey(iniPath(), "ftp.example", "me");
        QCOMPARE(m_store.load(key).status, KeyringStatus::NotFound);

        QCOMPARE(m_store.store(key, password).status, KeyringStatus::Done);
        const KeyringReply loaded = m_store.load(key);
        QCOMPARE(loaded.status, KeyringStatus::Done);
        QCOMPARE(loaded.password, password);

        QCOMPARE(m_store.store(key, "replaced").status, KeyringStatus::Done);
        QCOMPARE(m_store.load(key).password, QByteArray("replaced"));

        QVERIFY(m_store.remove(key).answered());
        QCOMPARE(m_store.load(key).status, KeyringStatus::NotFound);
    }

    void twoSettingsFiles_keepTheirPasswordsApart()
    {
        const QString a = passwordKey(m_dir->filePath(QStringLiteral("a.ini")), "h", "u");
        const QString b = passwordKey(m_dir->filePath(QStringLiteral("b.ini")), "h", "u");
        QCOMPARE(m_store.store(a, "alpha").status, KeyringStatus::Done);
        QCOMPARE(m_store.store(b, "beta").status, KeyringStatus::Done);
        QCOMPARE(m_store.load(a).password, QByteArray("alpha"));
        QCOMPARE(m_store.load(b).password, QByteArray("beta"));
        m_store.remove(a);
        QCOMPARE(m_store.load(b).password, QByteArray("beta"));
        m_store.remove(b);
    }

    // A scrambled password in an old file is read as before, moved to the keyring at the
    // next save, and read from there afterwards.
    void legacyPassword_movesToKeyringAtNextSave()
    {
        const QByteArray password = "\xffold pass\xe9";
        {
            Settings old;
            old.Host = "ftp.example";
            old.Username = "me";
            old.Password = EnDeCrypt(password);
            old.SavePass = true;
            saveSettings(iniPath(), old);
        }
        QVERIFY(!IniFile::load(iniPath()).value("Remote", "Password")->isEmpty());

        Settings s = loadSettings(iniPath());
        const QString key = passwordKey(iniPath(), s.Host, s.Username);
        const LoadedPassword fromFile = loadPassword(m_store, key, s);
        QCOMPARE(fromFile.source, PasswordSource::SettingsFile);
        QCOMPARE(EnDeCrypt(fromFile.scrambled), password);

        const PasswordToSave saved = storePassword(m_store, key, password, s.SavePass);
        QVERIFY(!saved.onlyObfuscated);
        QCOMPARE(saved.iniValue, QByteArray());
        s.Password = saved.iniValue;
        saveSettings(iniPath(), s);
        QCOMPARE(IniFile::load(iniPath()).value("Remote", "Password"), QByteArray());

        const Settings reloaded = loadSettings(iniPath());
        const LoadedPassword fromKeyring = loadPassword(m_store, key, reloaded);
        QCOMPARE(fromKeyring.source, PasswordSource::Keyring);
        QVERIFY(fromKeyring.keyringAnswered);
        QCOMPARE(EnDeCrypt(fromKeyring.scrambled), password);

        // "Remember password" off: forgotten in the keyring too.
        QCOMPARE(storePassword(m_store, key, password, false).iniValue, QByteArray());
        QCOMPARE(m_store.load(key).status, KeyringStatus::NotFound);
    }

    void changedAccount_removesTheOldEntry()
    {
        const QString before = passwordKey(iniPath(), "ftp.example", "me");
        const QString after = passwordKey(iniPath(), "ftp.example", "you");
        QVERIFY(storePassword(m_store, before, "one", true).iniValue.isEmpty());
        QVERIFY(storePassword(m_store, after, "two", true, before).iniValue.isEmpty());
        QCOMPARE(m_store.load(before).status, KeyringStatus::NotFound);
        QCOMPARE(m_store.load(after).password, QByteArray("two"));
        m_store.remove(after);
    }
};

QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"
