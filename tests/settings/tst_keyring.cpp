// The password store against a real GNOME Keyring. CTest runs this inside dbus-run-session
// (a private session bus); the test starts the keyring daemon with a HOME of its own,
// unlocks it from standard input and stops it by its process at the end.

#include "common/keyringdaemon.h"
#include "settings/inifile.h"
#include "settings/passwordstore.h"
#include "settings/settings.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace tolvane::settings;

namespace {

PasswordToSave account(const QString &key, const QByteArray &password, bool remember,
                       const QString &previousKey = {})
{
    PasswordToSave p;
    p.key = key;
    p.previousKey = previousKey;
    p.password = password;
    p.remember = remember;
    return p;
}

// Saving that writes nothing anywhere: only the keyring's side is under test.
const SettingsWriter NoFile = [](const QByteArray &) {
};

} // namespace

class TestKeyring : public QObject
{
    Q_OBJECT

private:
    KeyringDaemon m_keyring;
    QString m_skip;
    std::unique_ptr<QTemporaryDir> m_dir;
    const PasswordStore m_store{std::chrono::milliseconds(8000)};

    QString iniPath() const { return m_dir->filePath(QStringLiteral("tolvane.ini")); }

private slots:
    void initTestCase() { m_skip = m_keyring.start(m_store); }
    void cleanupTestCase() { m_keyring.stop(); }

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

        QVERIFY(!savePassword(m_store, account(key, password, s.SavePass),
                              [&](const QByteArray &iniPassword) {
                                  s.Password = iniPassword;
                                  saveSettings(iniPath(), s);
                              }));
        QCOMPARE(IniFile::load(iniPath()).value("Remote", "Password"), QByteArray());

        const Settings reloaded = loadSettings(iniPath());
        const LoadedPassword fromKeyring = loadPassword(m_store, key, reloaded);
        QCOMPARE(fromKeyring.source, PasswordSource::Keyring);
        QVERIFY(fromKeyring.keyringAnswered);
        QCOMPARE(EnDeCrypt(fromKeyring.scrambled), password);

        // "Remember password" off: forgotten in the keyring too.
        QVERIFY(!savePassword(m_store, account(key, password, false), NoFile));
        QCOMPARE(m_store.load(key).status, KeyringStatus::NotFound);
    }

    void changedAccount_removesTheOldEntry()
    {
        const QString before = passwordKey(iniPath(), "ftp.example", "me");
        const QString after = passwordKey(iniPath(), "ftp.example", "you");
        QVERIFY(!savePassword(m_store, account(before, "one", true), NoFile));
        QVERIFY(!savePassword(m_store, account(after, "two", true, before), NoFile));
        QCOMPARE(m_store.load(before).status, KeyringStatus::NotFound);
        QCOMPARE(m_store.load(after).password, QByteArray("two"));
        m_store.remove(after);
    }

    // The settings file is saved first: when that fails, the keyring is as it was, whether
    // the password was to be replaced, forgotten or moved to another account.
    void failedSave_leavesTheKeyringAsItWas_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QString>("user");
        QTest::newRow("a new password") << QByteArray("new") << true << QStringLiteral("me");
        QTest::newRow("not remembered any more")
            << QByteArray("old") << false << QStringLiteral("me");
        QTest::newRow("another account") << QByteArray("old") << true << QStringLiteral("you");
    }
    void failedSave_leavesTheKeyringAsItWas()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, remember);
        QFETCH(QString, user);
        const QString key = passwordKey(iniPath(), "ftp.example", "me");
        const QString now = passwordKey(iniPath(), "ftp.example", user.toLatin1());
        QCOMPARE(m_store.store(key, "old").status, KeyringStatus::Done);

        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error,
            savePassword(m_store, account(now, password, remember, key),
                         [](const QByteArray &) { throw std::runtime_error("disk full"); }));
        QCOMPARE(m_store.load(key).password, QByteArray("old"));
        if (now != key)
            QCOMPARE(m_store.load(now).status, KeyringStatus::NotFound);
        m_store.remove(key);
    }

    // A password the keyring did not give is unknown: saving leaves its entry alone while
    // it is remembered, and forgets it once it is not.
    void unknownPassword_keptWhileRemembered_data()
    {
        QTest::addColumn<bool>("remember");
        QTest::newRow("remembered") << true;
        QTest::newRow("not remembered any more") << false;
    }
    void unknownPassword_keptWhileRemembered()
    {
        QFETCH(bool, remember);
        const QString key = passwordKey(iniPath(), "ftp.example", "me");
        QCOMPARE(m_store.store(key, "kept").status, KeyringStatus::Done);
        PasswordToSave unknown = account(key, {}, remember);
        unknown.known = false;
        QByteArrayList written;
        QVERIFY(!savePassword(m_store, unknown,
                              [&](const QByteArray &iniPassword) { written << iniPassword; }));
        QCOMPARE(written, QByteArrayList{QByteArray()});
        const KeyringReply left = m_store.load(key);
        QCOMPARE(left.status, remember ? KeyringStatus::Done : KeyringStatus::NotFound);
        QCOMPARE(left.password, remember ? QByteArray("kept") : QByteArray());
        m_store.remove(key);
    }

    // Paused, the daemon is a keyring that never answers: the password is not loaded,
    // which is not the same as none, and once it answers it gives the password.
    void silentKeyring_passwordNotLoadedThenReloaded()
    {
        const QString key = passwordKey(iniPath(), "ftp.example", "me");
        QCOMPARE(m_store.store(key, "pw").status, KeyringStatus::Done);
        Settings s;
        s.SavePass = true;
        const PasswordStore impatient{std::chrono::milliseconds(1000)};
        QVERIFY(m_keyring.pause());
        const LoadedPassword loaded = loadPassword(impatient, key, s);
        QVERIFY(loaded.notLoaded);
        QVERIFY(!loaded.keyringAnswered);
        QCOMPARE(loaded.scrambled, QByteArray());
        QCOMPARE(reloadPassword(impatient, key), std::nullopt);
        QVERIFY(m_keyring.resume());
        // The request that timed out is answered late; only then does a new one go out.
        std::optional<QByteArray> reloaded;
        for (int i = 0; i < 50 && !reloaded; ++i) {
            QTest::qWait(100);
            reloaded = reloadPassword(impatient, key);
        }
        QCOMPARE(reloaded, std::optional<QByteArray>("pw"));
        const LoadedPassword again = loadPassword(impatient, key, s);
        QVERIFY(!again.notLoaded);
        QCOMPARE(EnDeCrypt(again.scrambled), QByteArray("pw"));
        m_store.remove(key);
    }
};

QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"
