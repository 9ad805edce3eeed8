// The remembered password through a real GNOME Keyring, in the window and in the service.
// CTest runs this inside dbus-run-session (a private session bus). A paused daemon is a
// Secret Service that never answers, as a locked keyring waiting on its prompt is.

#include "common/keyringdaemon.h"
#include "look/look.h"
#include "settings/passwordstore.h"
#include "settings/settings.h"
#include "window/application.h"
#include "window/tform1.h"
#include "windowtest.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

using tolvane::app::Dialogs;
using tolvane::app::TForm1;
using windowtest::logSuffixes;
using windowtest::readFile;
using windowtest::writeFile;
namespace settings = tolvane::settings;

namespace {

const QString Silent = QString::fromLatin1(settings::KeyringSilentNotice);
const QString NotLoaded = QString::fromLatin1(settings::PasswordNotLoadedReason);
const QString Obfuscated = QString::fromLatin1(settings::ObfuscatedPasswordNotice);

} // namespace

class TestKeyringWindow : public QObject
{
    Q_OBJECT

private:
    windowtest::AnsweringDialogs m_dialogs;
    KeyringDaemon m_keyring;
    QString m_skip;
    const settings::PasswordStore m_store{std::chrono::milliseconds(8000)};
    TestServer m_http{QStringLiteral("http_server.py")};
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QTemporaryDir> m_ftpRoot;
    std::unique_ptr<TestServer> m_ftp;

    QString ini() const { return m_dir->filePath(QStringLiteral("tolvane.ini")); }
    QString output() const { return m_dir->filePath(QStringLiteral("tolvane.tmp")); }
    QString uploaded() const { return m_ftpRoot->filePath(QStringLiteral("ip.js")); }
    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(m_ftp->port()); }
    QString key() const { return settings::passwordKey(ini(), host(), "user"); }

    // A site whose lookup page answers 203.0.113.9 and whose password is remembered.
    void writeSettings(const QByteArray &more)
    {
        const QByteArray lookup =
            m_http.url("/?body=" + QByteArray("Your ip is 203.0.113.9 ").toPercentEncoding());
        QVERIFY(writeFile(ini(), "[System]\r\nRouter=1\r\nWhatismyIP=1\r\nWhatismyIPURL=" + lookup +
                                     "\r\n" + more + "[Remote]\r\nHost=" + host() +
                                     "\r\nUsername=user\r\nFile=ip.js\r\nSavePass=1\r\n"));
        QVERIFY(QFile::setPermissions(ini(), QFile::ReadOwner | QFile::WriteOwner));
    }

    std::unique_ptr<TForm1> start()
    {
        auto form = std::make_unique<TForm1>(
            QStringList{QStringLiteral("tolvane"), QStringLiteral("--settings"), ini()});
        form->OutputPath = output();
        form->FormCreate();
        form->FormShow();
        return form;
    }

    // Lets the keyring run again, and waits until the request it left unanswered is done.
    void resumeKeyring()
    {
        QVERIFY(m_keyring.resume());
        const QDeadlineTimer deadline(20000);
        while (m_store.load(QStringLiteral("tolvane-test-probe")).status !=
               settings::KeyringStatus::NotFound) {
            QVERIFY(!deadline.hasExpired());
            QTest::qWait(100);
        }
    }

private slots:
    void initTestCase()
    {
        Dialogs::setInstance(&m_dialogs);
        QVERIFY(m_http.start());
        m_skip = m_keyring.start(m_store);
    }

    void cleanupTestCase()
    {
        m_keyring.stop();
        Dialogs::setInstance(nullptr);
    }

    void init()
    {
        if (!m_skip.isEmpty())
            QSKIP(qPrintable(m_skip));
        m_dialogs = windowtest::AnsweringDialogs();
        m_dir = std::make_unique<QTemporaryDir>();
        m_ftpRoot = std::make_unique<QTemporaryDir>();
        m_ftp =
            std::make_unique<TestServer>(QStringLiteral("ftp_server.py"),
                                         QStringList{QStringLiteral("--root"), m_ftpRoot->path()});
        QVERIFY(m_ftp->start());
        QCOMPARE(m_store.store(key(), "secret").status, settings::KeyringStatus::Done);
    }

    void cleanup()
    {
        if (m_skip.isEmpty()) {
            m_keyring.resume();
            m_store.remove(key());
        }
    }

    // Not loaded is not empty: the boxes stay as the file says, and the close neither
    // forgets the password nor unticks anything for it.
    void silentKeyringAtStart_keepsTheRememberedPassword()
    {
        writeSettings("Interval=60\r\nAutoStart=1\r\nLastUploaded=203.0.113.9\r\n");
        QVERIFY(m_keyring.pause());
        {
            auto form = start();
            QCOMPARE(logSuffixes(*form).count(Silent), 1);
            QCOMPARE(form->Password->text(), QString());
            QVERIFY(form->cbPassword->isChecked());
            QVERIFY(form->cbAutoStart->isChecked() && form->cbAutoStart->isEnabled());
            QVERIFY(form->btnStart->isEnabled());

            // Needed now, and still not there: said, and nothing is sent.
            form->btnFTP->click();
            QCOMPARE(m_dialogs.messages, QStringList{NotLoaded});
            QVERIFY(!logSuffixes(*form).contains(QStringLiteral(" :Connecting")));
            QVERIFY(!QFile::exists(uploaded()));
            QVERIFY(form->close());
        }
        const settings::Settings saved = settings::loadSettings(ini());
        QVERIFY(saved.SavePass);
        QVERIFY(saved.AutoStart);
        QCOMPARE(saved.Password, QByteArray());
        resumeKeyring();
        QCOMPARE(m_store.load(key()).password, QByteArray("secret"));
    }

    // Start automatically goes on with the keyring still silent; a scheduled check asks it
    // again, and publishes once it answers.
    void silentKeyring_askedAgainAtEachCheck()
    {
        writeSettings("Interval=1\r\nAutoStart=1\r\nLastUploaded=192.0.2.1\r\n");
        QVERIFY(m_keyring.pause());
        auto form = start();
        QCOMPARE(m_dialogs.messages, QStringList{NotLoaded});
        QVERIFY(form->Timer1->isActive());
        const QString failed = QStringLiteral(": Check failed: ") + NotLoaded;
        QTRY_VERIFY_WITH_TIMEOUT(logSuffixes(*form).contains(failed), 15000);
        QVERIFY(!QFile::exists(uploaded()));

        resumeKeyring();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(uploaded()), 20000);
        QCOMPARE(form->Password->text(), QStringLiteral("secret"));
        QTRY_COMPARE(form->LastUploadedIP, QStringLiteral("203.0.113.9"));
        QVERIFY(readFile(uploaded()).contains("203.0.113.9"));
        QCOMPARE(logSuffixes(*form).count(Silent), 1);
        QVERIFY(form->close());
    }

    // The settings file is saved before the keyring is changed: a close abandoned for a
    // file that cannot be written leaves the keyring as it was.
    void abandonedClose_leavesTheKeyringAsItWas()
    {
        writeSettings("Interval=60\r\nLastUploaded=203.0.113.9\r\n");
        auto form = start();
        QCOMPARE(form->Password->text(), QStringLiteral("secret"));
        form->Password->setText(QStringLiteral("changed"));
        QVERIFY(QFile::remove(ini()) && QDir().mkdir(ini()));
        QVERIFY(!form->close());
        QCOMPARE(m_dialogs.messages,
                 QStringList{QStringLiteral("Unable to write to %1").arg(ini())});
        QCOMPARE(m_store.load(key()).password, QByteArray("secret"));

        QVERIFY(QDir().rmdir(ini()));
        QVERIFY(form->close());
        QCOMPARE(m_store.load(key()).password, QByteArray("changed"));
        QCOMPARE(settings::loadSettings(ini()).Password, QByteArray());
    }

    // While the close waits on a keyring that does not answer, the countdown stands still
    // and no check starts; the password then goes scrambled into the file.
    void closeWaitingOnTheKeyring_startsNoCheck()
    {
        writeSettings("Interval=1\r\nLastUploaded=203.0.113.9\r\n");
        auto form = start();
        QCOMPARE(form->Password->text(), QStringLiteral("secret"));
        form->btnStart->click();
        QVERIFY(form->Timer1->isActive());
        form->Password->setText(QStringLiteral("changed"));
        QVERIFY(m_keyring.pause());
        const int linesBefore = form->ListBox1->count();
        QStringList seen;
        bool counting = false;
        for (int ms : {1500, 3000})
            QTimer::singleShot(ms, form.get(), [&] {
                seen << form->Panel1->text();
                counting = counting || form->Timer1->isActive();
            });
        QVERIFY(form->close());
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen.first(), seen.last());
        QVERIFY(!counting);
        QCOMPARE(logSuffixes(*form, linesBefore), QStringList{Obfuscated});
        QCOMPARE(settings::EnDeCrypt(settings::loadSettings(ini()).Password),
                 QByteArray("changed"));
        resumeKeyring();
    }

    // A scrambled password read while no keyring answers is said at start, once.
    void scrambledPasswordSilentKeyring_saidAtStart()
    {
        writeSettings("Interval=60\r\nLastUploaded=203.0.113.9\r\n");
        QByteArray text = readFile(ini());
        text.replace("SavePass=1", "SavePass=1\r\nPassword=" + settings::EnDeCrypt("abc"));
        QVERIFY(writeFile(ini(), text));
        QVERIFY(m_keyring.pause());
        auto form = start();
        QCOMPARE(form->Password->text(), QStringLiteral("abc"));
        QCOMPARE(logSuffixes(*form).count(Obfuscated), 1);
        QVERIFY(!logSuffixes(*form).contains(Silent));
        resumeKeyring();
    }

    // The service: a silent keyring is no settings error; each check asks it again.
    void headless_silentKeyringAskedAgainAtEachCheck()
    {
        writeSettings("Interval=1\r\nLastUploaded=192.0.2.1\r\n");
        QVERIFY(m_keyring.pause());
        QProcess daemon;
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        daemon.setProcessEnvironment(env);
        daemon.start(QStringLiteral(TOLVANE_EXECUTABLE),
                     {QStringLiteral("--headless"), QStringLiteral("--settings"), ini()});
        QVERIFY(daemon.waitForStarted());
        QByteArray log;
        const auto waitFor = [&](const QByteArray &text, int ms) {
            const QDeadlineTimer deadline(ms);
            while (!log.contains(text) && !deadline.hasExpired() &&
                   daemon.state() == QProcess::Running) {
                daemon.waitForReadyRead(100);
                log += daemon.readAllStandardOutput();
            }
            return log.contains(text);
        };
        QVERIFY2(waitFor(settings::KeyringSilentNotice, 15000), log.constData());
        QVERIFY2(waitFor(": Check failed: " + QByteArray(settings::PasswordNotLoadedReason), 15000),
                 log.constData());
        QVERIFY(!QFile::exists(uploaded()));

        resumeKeyring();
        QVERIFY2(waitFor(" :PUT", 20000), log.constData());
        QVERIFY(readFile(uploaded()).contains("203.0.113.9"));
        daemon.terminate();
        QVERIFY(daemon.waitForFinished(10000));
        QCOMPARE(daemon.exitCode(), 0);
        QCOMPARE(log.count(settings::KeyringSilentNotice), 1);
    }
};

int main(int argc, char **argv)
{
    tolvane::app::Application app(argc, argv);
    tolvane::look::setUpApplication();
    TestKeyringWindow test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_keyringwindow.moc"
