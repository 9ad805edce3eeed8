// Start-up in the saved state and closing with the settings saved, against a loopback
// lookup page and FTP server. No keyring answers in these tests (see main).

#include "look/look.h"
#include "publish/ftpupload.h"
#include "settings/settings.h"
#include "window/application.h"
#include "window/tform1.h"
#include "windowtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <memory>

using tolvane::app::Dialogs;
using tolvane::app::TForm1;
using windowtest::ftpServer;
using windowtest::lines;
using windowtest::logSuffixes;
using windowtest::readFile;
using windowtest::writeFile;
namespace settings = tolvane::settings;

// Qt Test runs each private slot below as one test. initTestCase and cleanupTestCase bracket the
// whole run, and init runs before every test. Each test makes its own temporary directory through
// Files, so tests share no files. The only state shared between tests is m_dialogs, which init
// resets, and the HTTP server m_http.
class TestStartup : public QObject
{
    Q_OBJECT

private:
    // Installed as the application's Dialogs instance for the whole run, so messages and questions
    // land here instead of blocking. Tests read its recorded messages and questions and set
    // askAnswer before a question is asked.
    windowtest::AnsweringDialogs m_dialogs;
    // One loopback HTTP server, started once for all tests. Every lookup page in these tests is a
    // URL on it, shaped by query parameters such as status, body and delay.
    TestServer m_http{QStringLiteral("http_server.py")};

    // The lookup page answering `address`, or failing when it is empty.
    QByteArray lookupUrl(const QByteArray &address) const
    {
        return address.isEmpty()
                   ? m_http.url("/?status=500")
                   : m_http.url("/?body=" + ("Your ip is " + address + " ").toPercentEncoding());
    }

    // A settings file behind a router whose lookup page answers `address`.
    QByteArray routerSettings(const QByteArray &address, const QByteArray &more = {}) const
    {
        // Lines end in CRLF. `more` is appended after the [System] keys, so a caller can add
        // further System keys or open a new section by putting its header, such as [Remote], at
        // the start of `more`.
        return "[System]\r\nRouter=1\r\nWhatismyIP=1\r\nWhatismyIPURL=" + lookupUrl(address) +
               "\r\n" + more;
    }

    // Calls FormCreate and then FormShow directly, so the start-up steps, including the first
    // lookup, have run when this returns; tests read IPAddress and the log straight away. The
    // returned unique_ptr destroys the form when the test's scope ends.
    static std::unique_ptr<TForm1> start(const QString &settingsPath, const QString &outputPath)
    {
        auto form = std::make_unique<TForm1>(
            QStringList{QStringLiteral("tolvane"), QStringLiteral("--settings"), settingsPath});
        form->OutputPath = outputPath;
        form->FormCreate();
        form->FormShow();
        return form;
    }

    // Removed with all its contents when it goes out of scope. ini() and output() only build
    // paths; neither file exists until a test or the window writes it.
    struct Files
    {
        QTemporaryDir dir;
        QString ini() const { return dir.filePath(QStringLiteral("tolvane.ini")); }
        QString output() const { return dir.filePath(QStringLiteral("tolvane.tmp")); }
    };

private slots:
    // Dialogs are redirected before any form exists, so no test can block on a real dialog. A
    // failing server start fails the whole run here rather than each test.
    void initTestCase()
    {
        Dialogs::setInstance(&m_dialogs);
        QVERIFY(m_http.start());
    }

    // Unset so the Dialogs instance does not keep pointing at m_dialogs after the last test.
    void cleanupTestCase() { Dialogs::setInstance(nullptr); }

    // Fresh, empty recordings for each test, so counts such as questions.size() start at zero.
    void init() { m_dialogs = windowtest::AnsweringDialogs(); }

    // No settings file exists, so every widget must show its built-in default: interval 0, manual
    // mode with the Update button, script output with comments, the first lookup service, and
    // empty connection fields.
    void firstStart_showsTheDefaults()
    {
        Files f;
        auto form = start(f.ini(), f.output());
        QCOMPARE(form->SettingsPath, f.ini());
        QCOMPARE(form->SpinEdit1->value(), 0);
        QCOMPARE(form->btnStart->text(), QStringLiteral("Update"));
        QCOMPARE(form->Panel1->text(), QStringLiteral("Manual"));
        QVERIFY(!form->Label9->isEnabled());
        QVERIFY(form->rbJSFile->isChecked());
        QVERIFY(!form->rbTemplate->isChecked());
        QVERIFY(form->cbComments->isChecked() && form->cbComments->isEnabled());
        QVERIFY(!form->LocalFile->isEnabled());
        QVERIFY(form->rbWhatismyip->isChecked());
        QVERIFY(!form->rbDynDns->isChecked());
        for (QLineEdit *edit : {form->RemoteHost, form->Username, form->Password, form->RemoteDir,
                                form->RemoteFile, form->LocalFile})
            QCOMPARE(edit->text(), QString());
        QVERIFY(!QFile::exists(f.ini())); // written only when closing
    }

    // Three rows. A failing lookup gives "no connection", with the connection not logged as up. An
    // address equal to LastUploaded logs that it is the same. A changed address logs nothing at
    // start-up, but the connection is still logged as up.
    void start_logsTheConnectionState_data()
    {
        QTest::addColumn<QByteArray>("detected");
        QTest::addColumn<QByteArray>("lastUploaded");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<bool>("upLogged");
        QTest::newRow("no connection") << QByteArray() << QByteArray("203.0.113.9")
                                       << lines({": No Internet connection."}) << false;
        QTest::newRow("same as last uploaded")
            << QByteArray("203.0.113.9") << QByteArray("203.0.113.9")
            << lines({": Last uploaded IP is same as current"}) << true;
        QTest::newRow("changed") << QByteArray("203.0.113.9") << QByteArray("192.0.2.1")
                                 << QStringList() << true;
    }

    // LastUploaded goes into the [System] section through routerSettings' `more`. The detected
    // address comes from the m_http lookup page built by lookupUrl.
    void start_logsTheConnectionState()
    {
        QFETCH(QByteArray, detected);
        QFETCH(QByteArray, lastUploaded);
        QFETCH(QStringList, log);
        QFETCH(bool, upLogged);
        Files f;
        QVERIFY(writeFile(f.ini(), routerSettings(detected, "LastUploaded=" + lastUploaded)));
        auto form = start(f.ini(), f.output());
        QCOMPARE(form->IPAddress->text(),
                 detected.isEmpty() ? QStringLiteral("127.0.0.1") : QString::fromLatin1(detected));
        QCOMPARE(logSuffixes(*form), log);
        QCOMPARE(form->Schedule.ConnectionUpLogged, upLogged);
        // No row may log the connection as lost, not even the failing one; at start-up there was
        // no earlier connection to lose.
        QVERIFY(!form->Schedule.ConnectionLostLogged);
    }

    // A scrambled password and no keyring to move it to: said at once.
    void autoStart_data()
    {
        QTest::addColumn<QByteArray>("lastUploaded");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<bool>("counting");
        QTest::newRow("changed address: published at once")
            << QByteArray("192.0.2.1")
            << lines({": No keyring available, the saved password is only obfuscated",
                      " :Connecting", " :CWD /", " :CWD /www", " :PUT www/ip.js   (203.0.113.9)",
                      " :Disconnected", ": Last uploaded IP is same as current"})
            << true;
        QTest::newRow("unchanged address: nothing starts")
            << QByteArray("203.0.113.9")
            << lines({": No keyring available, the saved password is only obfuscated",
                      ": Last uploaded IP is same as current"})
            << false;
    }

    // Runs a loopback FTP server rooted in a temporary directory that has a www folder, so the
    // upload to Directory=www and File=ip.js can land there. The settings enable AutoStart with a
    // 30 interval and a full [Remote] section.
    void autoStart()
    {
        QFETCH(QByteArray, lastUploaded);
        QFETCH(QStringList, log);
        QFETCH(bool, counting);
        Files f;
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer ftp = ftpServer(root);
        QVERIFY(ftp.start());
        const QByteArray scrambled = settings::encodeStoredPassword(settings::EnDeCrypt("secret"));
        QVERIFY(writeFile(
            f.ini(),
            routerSettings("203.0.113.9",
                           "AutoStart=1\r\nInterval=30\r\nLastUploaded=" + lastUploaded +
                               "\r\n[Remote]\r\nHost=127.0.0.1:" + QByteArray::number(ftp.port()) +
                               "\r\nUsername=user\r\nPassword=" + scrambled +
                               "\r\nDirectory=www\r\nFile=ip.js\r\n"
                               "SavePass=1\r\n")));
        // The owner's alone, as the window leaves it: no warning about the password.
        QVERIFY(QFile::setPermissions(f.ini(), QFile::ReadOwner | QFile::WriteOwner));
        auto form = start(f.ini(), f.output());
        QCOMPARE(form->Password->text(), QStringLiteral("secret"));
        QVERIFY(form->cbAutoStart->isChecked());
        QCOMPARE(logSuffixes(*form), log);
        // The timer runs only in the row that published. The uploaded file holding the address
        // confirms that the upload actually happened.
        QCOMPARE(form->Timer1->isActive(), counting);
        QCOMPARE(readFile(root.filePath(QStringLiteral("www/ip.js"))).contains("203.0.113.9"),
                 counting);
        QCOMPARE(form->LastUploadedIP, QStringLiteral("203.0.113.9"));
    }

    // A lookup that takes its time holds neither the first frame nor the clicks: the
    // window appears at once, answers while the lookup waits, and once it lands the log
    // and the outcome are those of a quick one. (The lookup waits in a nested event loop,
    // so what the user does meanwhile is done here by timers inside it.)
    void slowLookup_windowAppearsAndAnswersBeforeItEnds()
    {
        Files f;
        const QByteArray slowUrl = m_http.url(
            "/?delay=4&body=" + QByteArray("Your ip is 203.0.113.9 ").toPercentEncoding());
        QVERIFY(writeFile(f.ini(), "[System]\r\nRouter=1\r\nWhatismyIP=1\r\nWhatismyIPURL=" +
                                       slowUrl + "\r\nLastUploaded=203.0.113.9\r\n"));
        // The form is built by hand instead of with start(), because the timer must be armed after
        // FormCreate and before show() puts the window up and the lookup starts waiting.
        TForm1 form(QStringList{QStringLiteral("tolvane"), QStringLiteral("--settings"), f.ini()});
        form.OutputPath = f.output();
        QElapsedTimer clock;
        clock.start();
        form.FormCreate();
        // Nothing is detected before the window shows.
        QVERIFY(form.IPAddress->text() != QLatin1String("203.0.113.9"));
        bool busy = false, answered = false, exposed = false;
        qint64 at = -1;
        // Fires about one second in, inside the nested loop the lookup waits in. It records when
        // it ran, whether the window is on screen, and whether the HTTP client is still busy. It
        // then clicks cbMinimize; MinimizeToTray turning true proves the click was handled during
        // the wait.
        QTimer::singleShot(1000, &form, [&] {
            at = clock.elapsed();
            exposed = form.isVisible() && form.windowHandle() && form.windowHandle()->isExposed();
            busy = form.IdHTTP1->isBusy();
            form.cbMinimize->click();
            answered = form.MinimizeToTray;
        });
        form.show();
        // The 15 s ceiling comfortably covers the 4 s delay on the page.
        QTRY_VERIFY_WITH_TIMEOUT(at >= 0, 15000);
        QVERIFY(exposed);
        QVERIFY(busy);
        QVERIFY(answered);
        // The timer was due at 1000 ms. A lookup that blocked the event loop would push it past
        // 4000 ms, so anything under 2000 shows the loop kept running.
        QVERIFY2(at < 2000, qPrintable(QString::number(at)));
        QTRY_VERIFY_WITH_TIMEOUT(!form.IdHTTP1->isBusy(), 15000);
        QVERIFY(clock.elapsed() >= 4000);
        // QTRY_COMPARE is used because the log line may land after the busy flag clears.
        QTRY_COMPARE(logSuffixes(form), lines({": Last uploaded IP is same as current"}));
        QCOMPARE(form.IPAddress->text(), QStringLiteral("203.0.113.9"));
        QVERIFY(form.Schedule.ConnectionUpLogged);
    }

    // Closing while the start-up lookup waits ends it, and start-up goes no further: the
    // changed address is not published on the way out.
    void closeDuringTheStartUpLookup_startsNothing()
    {
        Files f;
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer ftp = ftpServer(root);
        QVERIFY(ftp.start());
        const QByteArray slowUrl = m_http.url(
            "/?delay=30&body=" + QByteArray("Your ip is 203.0.113.9 ").toPercentEncoding());
        const QByteArray scrambled = settings::encodeStoredPassword(settings::EnDeCrypt("secret"));
        QVERIFY(writeFile(f.ini(),
                          "[System]\r\nRouter=1\r\nWhatismyIP=1\r\nWhatismyIPURL=" + slowUrl +
                              "\r\nAutoStart=1\r\nInterval=30\r\nLastUploaded=192.0.2.1"
                              "\r\n[Remote]\r\nHost=127.0.0.1:" +
                              QByteArray::number(ftp.port()) + "\r\nUsername=user\r\nPassword=" +
                              scrambled + "\r\nDirectory=www\r\nFile=ip.js\r\nSavePass=1\r\n"));
        // The file is readable by its owner alone, as in autoStart, so no exposed-password notice
        // enters the log.
        QVERIFY(QFile::setPermissions(f.ini(), QFile::ReadOwner | QFile::WriteOwner));
        TForm1 form(QStringList{QStringLiteral("tolvane"), QStringLiteral("--settings"), f.ini()});
        form.OutputPath = f.output();
        form.FormCreate();
        bool busy = false, closed = false;
        QTimer::singleShot(1000, &form, [&] {
            busy = form.IdHTTP1->isBusy();
            // close() returns true only when the window accepted the close.
            closed = form.close();
        });
        QElapsedTimer clock;
        clock.start();
        form.show();
        QTRY_VERIFY_WITH_TIMEOUT(closed, 15000);
        QVERIFY(busy);
        QTRY_VERIFY_WITH_TIMEOUT(!form.IdHTTP1->isBusy(), 5000);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        // Gives any queued start-up step a chance to run before the checks that nothing started.
        QTest::qWait(200);
        QVERIFY(!form.Timer1->isActive());
        QVERIFY(!QFile::exists(root.filePath(QStringLiteral("www/ip.js"))));
        QVERIFY(!logSuffixes(form).contains(QStringLiteral(" :Connecting")));
    }

    // AutoStart=1 comes with no [Remote] details. With the form incomplete, the box is unticked on
    // load, Update is disabled, and no timer starts.
    void autoStart_isUncheckedWhenTheFormIsIncomplete()
    {
        Files f;
        QVERIFY(writeFile(f.ini(), routerSettings("203.0.113.9", "AutoStart=1\r\n")));
        auto form = start(f.ini(), f.output());
        QVERIFY(!form->cbAutoStart->isChecked());
        QVERIFY(!form->btnStart->isEnabled());
        QVERIFY(!form->Timer1->isActive());
    }

    // The two keys are applied in file order, and the later one wins. With both set to 1, the
    // template radio ends checked; with both set to 0, neither radio is checked. The mixed-case
    // row, with a lower-case [system] section, shows that section and key names match regardless
    // of case.
    void load_appliesRadioKeysInOrder_data()
    {
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<bool>("script");
        QTest::addColumn<bool>("templ");
        QTest::newRow("both true: the second")
            << QByteArray("CreateJS=1\r\nUseTemplate=1\r\n") << false << true;
        QTest::newRow("both false: neither")
            << QByteArray("CreateJS=0\r\nUseTemplate=0\r\n") << false << false;
        QTest::newRow("mixed case names")
            << QByteArray("createjs=0\r\nUSETEMPLATE=1\r\n") << false << true;
    }

    // LocalFile is enabled exactly when the template radio is checked, and cbComments exactly when
    // the script radio is checked, even when neither is checked.
    void load_appliesRadioKeysInOrder()
    {
        QFETCH(QByteArray, keys);
        QFETCH(bool, script);
        QFETCH(bool, templ);
        Files f;
        QVERIFY(writeFile(f.ini(), "[system]\r\n" + keys));
        auto form = start(f.ini(), f.output());
        QCOMPARE(form->rbJSFile->isChecked(), script);
        QCOMPARE(form->rbTemplate->isChecked(), templ);
        QCOMPARE(form->LocalFile->isEnabled(), templ);
        QCOMPARE(form->cbComments->isEnabled(), script);
    }

    // A full round trip. The first form is changed and closed, then a second start must show every
    // value again. The password holds a non-ASCII character to test its encoding through
    // toLocal8Bit.
    void close_savesWhatTheWindowShowsAndTheNextStartBringsItBack()
    {
        Files f;
        const QString templatePath = f.dir.filePath(QStringLiteral("page.htm"));
        QVERIFY(writeFile(templatePath, "<p>{IP}</p>\n"));
        QVERIFY(writeFile(f.ini(), routerSettings("203.0.113.9")));
        {
            auto form = start(f.ini(), f.output());
            form->rbTemplate->setChecked(true);
            form->LocalFile->setText(templatePath);
            form->RemoteHost->setText(QStringLiteral("ftp.example.org"));
            form->Username->setText(QStringLiteral("me"));
            form->Password->setText(QStringLiteral("pa\u00dfword"));
            form->RemoteDir->setText(QStringLiteral("site/www"));
            form->RemoteFile->setText(QStringLiteral("home.htm"));
            form->cbPassword->setChecked(true);
            form->cbAutoStart->setChecked(true);
            form->cbMinimize->setChecked(true);
            form->SpinEdit1->setValue(600);
            form->rbDynDns->setChecked(true);
            form->LastUploadedIP = QStringLiteral("198.51.100.4");
            QVERIFY(writeFile(f.output(), "out"));
            QVERIFY(form->close());
            QVERIFY(!QFile::exists(f.output()));
        }
        // No keyring answered: the password went into the file, scrambled, and the log said so.
        const QByteArray saved = readFile(f.ini());
        QVERIFY(!saved.contains(QStringLiteral("pa\u00dfword").toLocal8Bit()));
        // The saved value must be exactly the same encoding that the test itself builds from the
        // local 8-bit bytes of the password.
        QVERIFY(saved.contains("Password=" + settings::encodeStoredPassword(settings::EnDeCrypt(
                                                 QStringLiteral("pa\u00dfword").toLocal8Bit()))));
        QVERIFY(saved.contains("WhatismyIPURL=")); // a key of ours we never write survives

        auto form = start(f.ini(), f.output());
        QVERIFY(form->rbTemplate->isChecked());
        QCOMPARE(form->LocalFile->text(), templatePath);
        QCOMPARE(form->RemoteHost->text(), QStringLiteral("ftp.example.org"));
        QCOMPARE(form->Username->text(), QStringLiteral("me"));
        QCOMPARE(form->Password->text(), QStringLiteral("pa\u00dfword"));
        QCOMPARE(form->RemoteDir->text(), QStringLiteral("site/www"));
        QCOMPARE(form->RemoteFile->text(), QStringLiteral("home.htm"));
        QVERIFY(form->cbPassword->isChecked());
        QVERIFY(form->cbMinimize->isChecked());
        QVERIFY(form->MinimizeToTray);
        QCOMPARE(form->SpinEdit1->value(), 600);
        QVERIFY(form->rbDynDns->isChecked());
        QCOMPARE(form->LastUploadedIP, QStringLiteral("198.51.100.4"));
        // Neither start nor the close may show any message dialog.
        QVERIFY(m_dialogs.messages.isEmpty());
    }

    // The passive box must survive a close and a new start, and it must then make the upload use
    // passive commands.
    void passiveBox_isSavedAndUsedForTheUpload()
    {
        Files f;
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir(QStringLiteral("www")));
        TestServer ftp = ftpServer(root, {QStringLiteral("--log-commands")});
        QVERIFY(ftp.start());
        {
            auto form = start(f.ini(), f.output());
            form->cbPassive->setChecked(true);
            // This form holds no connection details; only the passive setting matters here.
            QVERIFY(form->close());
        }
        QVERIFY(settings::loadSettings(f.ini()).Passive);
        auto form = start(f.ini(), f.output());
        QVERIFY(form->cbPassive->isChecked());
        form->RemoteHost->setText(QStringLiteral("127.0.0.1:%1").arg(ftp.port()));
        form->Username->setText(QStringLiteral("user"));
        form->Password->setText(QStringLiteral("secret"));
        form->RemoteDir->setText(QStringLiteral("www"));
        form->RemoteFile->setText(QStringLiteral("ip.js"));
        // The upload runs to completion within this call, since the log is checked on the next
        // line.
        form->btnFTPClick();
        QVERIFY(logSuffixes(*form).contains(QStringLiteral(" :Disconnected")));
        const QByteArray commands = ftp.readOutput();
        // EPSV and PASV are the passive FTP commands, and PORT and EPRT are the active ones. At
        // least one of the first pair must appear, and neither of the second.
        QVERIFY2(commands.contains("CMD EPSV") || commands.contains("CMD PASV"), commands);
        QVERIFY2(!commands.contains("CMD PORT") && !commands.contains("CMD EPRT"), commands);
        QVERIFY(QFile::exists(root.filePath(QStringLiteral("www/ip.js"))));
    }

    // The whole path a user takes: an ftps:// host and the pin from the settings file.
    void ftpsWithThePinFromTheSettingsPublishes()
    {
        Files f;
        QTemporaryDir root;
        TestServer server(QStringLiteral("vsftpd_server.py"),
                          {QStringLiteral("--root"), root.path(), QStringLiteral("--tls")});
        // A start failure skips the test when the script gave a reason, and fails it otherwise.
        if (!server.start()) {
            if (!server.skipReason().isEmpty())
                QSKIP(qPrintable(server.skipReason()));
            QFAIL("vsftpd did not start");
        }
        QByteArray pin;
        // The server prints a line "PIN <value>"; mid(4) drops the four characters "PIN ".
        for (const QByteArray &line : server.readOutput().split('\n')) {
            if (line.startsWith("PIN "))
                pin = line.mid(4).trimmed();
        }
        QVERIFY(pin.startsWith("sha256//"));
        const QByteArray remote =
            "[Remote]\r\nHost=ftps://127.0.0.1:" + QByteArray::number(server.port()) +
            "\r\nUsername=anonymous\r\nDirectory=www\r\nFile=ip.js\r\n";
        QVERIFY(
            writeFile(f.ini(), routerSettings("203.0.113.9", remote + "TLSPin=" + pin + "\r\n")));
        auto form = start(f.ini(), f.output());
        // The file holds no password, so one is set for the anonymous login.
        form->Password->setText(QStringLiteral("tolvane@"));
        // Start-up log lines are cleared so that only the upload's lines are compared.
        form->ListBox1->clear();
        form->btnFTPClick();
        QCOMPARE(logSuffixes(*form), lines({" :Connecting", " :CWD /", " :CWD /www",
                                            " :PUT www/ip.js   (203.0.113.9)", " :Disconnected"}));
        QVERIFY(readFile(root.filePath(QStringLiteral("www/ip.js"))).contains("203.0.113.9"));

        // Without the pin the self-signed certificate is refused, and the log names the pin.
        QVERIFY(writeFile(f.ini(), routerSettings("203.0.113.9", remote)));
        // The second form reads the rewritten file without TLSPin, pointing at the same server.
        auto unpinned = start(f.ini(), f.output());
        unpinned->Password->setText(QStringLiteral("tolvane@"));
        unpinned->btnFTPClick();
        const QStringList log = logSuffixes(*unpinned);
        QVERIFY(log.contains(QStringLiteral("+++Error")));
        // The error log must contain the pin string the server printed, joined with '|' here only
        // for the failure message.
        QVERIFY2(log.join(u'|').contains(QString::fromLatin1(pin)), qPrintable(log.join(u'|')));
    }

    // The host-key policy asks the user through the Dialogs instance. A no answer must refuse the
    // key and a yes answer trust it, with one question recorded per call.
    void unknownHostKey_isAskedAboutWhenSomeoneIsThere()
    {
        Files f;
        auto form = start(f.ini(), f.output());
        tolvane::publish::HostKeyQuestion question;
        question.host = "sftp.example.org";
        question.keyType = "ssh-ed25519";
        question.fingerprint = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
        // false is asked first, so questions.first() is the question that was refused; both
        // questions must name the host and fingerprint.
        for (const bool yes : {false, true}) {
            m_dialogs.askAnswer = yes;
            QCOMPARE(form->IdFTP1->hostKeyPolicy()(question),
                     yes ? tolvane::publish::HostKeyAnswer::Trust
                         : tolvane::publish::HostKeyAnswer::Refuse);
        }
        QCOMPARE(m_dialogs.questions.size(), 2);
        QVERIFY(m_dialogs.questions.first().contains(QString::fromLatin1(question.fingerprint)));
        QVERIFY(m_dialogs.questions.first().contains(QStringLiteral("sftp.example.org")));
    }

    // The chosen service is the lookup page and the other is the DynDnsURL page. fallbackLines
    // counts how often the fallback notice appears after two lookups.
    void lookupFallback_data()
    {
        QTest::addColumn<QByteArray>("chosen"); // what the chosen service answers; empty fails
        QTest::addColumn<QByteArray>("other");
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<QString>("detected");
        QTest::addColumn<int>("fallbackLines");
        QTest::newRow("chosen answers") << QByteArray("203.0.113.9") << QByteArray("198.51.100.7")
                                        << QByteArray() << "203.0.113.9" << 0;
        QTest::newRow("chosen fails, the other answers")
            << QByteArray() << QByteArray("198.51.100.7") << QByteArray() << "198.51.100.7" << 1;
        QTest::newRow("both fail")
            << QByteArray() << QByteArray() << QByteArray() << "127.0.0.1" << 0;
        // With LookupFallback=0, a failing chosen page is not followed by the other page, even
        // though it would answer, so the address box keeps 127.0.0.1.
        QTest::newRow("fallback turned off")
            << QByteArray() << QByteArray("198.51.100.7") << QByteArray("LookupFallback=0\r\n")
            << "127.0.0.1" << 0;
    }

    void lookupFallback()
    {
        QFETCH(QByteArray, chosen);
        QFETCH(QByteArray, other);
        QFETCH(QByteArray, keys);
        QFETCH(QString, detected);
        QFETCH(int, fallbackLines);
        Files f;
        const QByteArray dynDns =
            other.isEmpty()
                ? m_http.url("/?status=500")
                : m_http.url("/?body=" + ("Address: " + other + "<").toPercentEncoding());
        QVERIFY(writeFile(f.ini(), routerSettings(chosen, "DynDnsURL=" + dynDns + "\r\n" + keys)));
        auto form = start(f.ini(), f.output());
        QCOMPARE(form->IPAddress->text(), detected);
        // A second lookup that falls back the same way must not log the notice again, so the count
        // stays at 1.
        form->GetIPClick(); // detected again: said once
        const QString line =
            QStringLiteral(": Lookup service 127.0.0.1 failed, 127.0.0.1 answered");
        QCOMPARE(logSuffixes(*form).count(line), fallbackLines);
    }

    void unreachableAddress_isWarnedAboutOncePerNewAddress()
    {
        Files f;
        QVERIFY(writeFile(f.ini(), routerSettings("10.1.2.3")));
        auto form = start(f.ini(), f.output());
        form->GetIPClick();
        const QString warning =
            QStringLiteral(": Warning: 10.1.2.3 is a private address (10.0.0.0/8), which visitors "
                           "cannot reach");
        QCOMPARE(logSuffixes(*form).count(warning), 1);
        QVERIFY(form->Schedule.ConnectionUpLogged); // still an address, if a useless one
    }

    // Family=6 ticks the box, and the box is what the close saves.
    void ipv6Box_isLoadedAndSaved()
    {
        Files f;
        // Family=6 asks for IPv6, but the page answers with the IPv4 address 203.0.113.5.
        QVERIFY(writeFile(f.ini(), routerSettings("203.0.113.5", "Family=6\r\n")));
        {
            auto form = start(f.ini(), f.output());
            QVERIFY(form->cbIPv6->isChecked());
            // The lookup page gives an IPv4 address, which is no IPv6 answer.
            QCOMPARE(form->IPAddress->text(), QStringLiteral("127.0.0.1"));
            form->cbIPv6->setChecked(false);
            // Unticking the box looks the address up again at once, and this time the IPv4 answer
            // is accepted.
            QCOMPARE(form->IPAddress->text(), QStringLiteral("203.0.113.5"));
            QVERIFY(form->close());
        }
        // The close saves the box's state as Family 4; the second half reverses it and expects 6.
        QCOMPARE(settings::loadSettings(f.ini()).Family, 4);
        {
            auto form = start(f.ini(), f.output());
            QVERIFY(!form->cbIPv6->isChecked());
            form->cbIPv6->setChecked(true);
            QVERIFY(form->close());
        }
        QCOMPARE(settings::loadSettings(f.ini()).Family, 6);
    }

    // cbPassword is never ticked, so the close must write neither the password nor AutoStart.
    void close_withoutRememberingForgetsPasswordAndAutoStart()
    {
        Files f;
        {
            auto form = start(f.ini(), f.output());
            form->Password->setText(QStringLiteral("secret"));
            form->cbAutoStart->setEnabled(true);
            form->cbAutoStart->setChecked(true);
            QVERIFY(form->close());
        }
        const settings::Settings saved = settings::loadSettings(f.ini());
        QCOMPARE(saved.Password, QByteArray());
        QVERIFY(!saved.AutoStart);
        // Neither the plain password nor its EnDeCrypt form may appear anywhere in the file.
        QVERIFY(!readFile(f.ini()).contains(settings::EnDeCrypt("secret")));
        auto form = start(f.ini(), f.output());
        QCOMPARE(form->Password->text(), QString());
    }

    void close_withRememberingButNoKeyringStoresItScrambledAndSaysSo()
    {
        Files f;
        auto form = start(f.ini(), f.output());
        form->Password->setText(QStringLiteral("abc"));
        // Said when it is ticked, not only at the close, where nobody sees it.
        form->cbPassword->setChecked(true);
        // Ticking the box logs the notice at once.
        QCOMPARE(logSuffixes(*form).count(QString::fromLatin1(settings::ObfuscatedPasswordNotice)),
                 1);
        QVERIFY(form->close());
        // The loaded password is still in EnDeCrypt form, the same value stored in the file.
        QCOMPARE(settings::loadSettings(f.ini()).Password, settings::EnDeCrypt("abc"));
        // The saved file is readable by neither its group nor others.
        QCOMPARE(QFile::permissions(f.ini()) & (QFile::ReadOther | QFile::ReadGroup),
                 QFile::Permissions());
        // The close must not add a second notice.
        QCOMPARE(logSuffixes(*form).count(QString::fromLatin1(settings::ObfuscatedPasswordNotice)),
                 1);
    }

    // A scrambled password in a file others can read is said once, at start; a file of
    // the owner's alone, or one without a password, says nothing.
    void scrambledPasswordOthersCanRead_isSaidAtStart_data()
    {
        QTest::addColumn<bool>("password");
        QTest::addColumn<bool>("othersRead");
        QTest::addColumn<int>("notices");
        QTest::newRow("others can read it") << true << true << 1;
        QTest::newRow("the owner's alone") << true << false << 0;
        QTest::newRow("no password in it") << false << true << 0;
    }
    void scrambledPasswordOthersCanRead_isSaidAtStart()
    {
        QFETCH(bool, password);
        QFETCH(bool, othersRead);
        QFETCH(int, notices);
        Files f;
        const QByteArray stored =
            password ? settings::encodeStoredPassword(settings::EnDeCrypt("abc")) : QByteArray();
        QVERIFY(writeFile(f.ini(),
                          routerSettings("203.0.113.5",
                                         "[Remote]\r\nSavePass=1\r\nPassword=" + stored + "\r\n")));
        // Owner read and write are always set; the othersRead rows add group and other read.
        QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner;
        if (othersRead)
            mode |= QFile::ReadGroup | QFile::ReadOther;
        QVERIFY(QFile::setPermissions(f.ini(), mode));
        auto form = start(f.ini(), f.output());
        // A stored password must load back as "abc"; an empty Password key leaves the box empty.
        QCOMPARE(form->Password->text(), password ? QStringLiteral("abc") : QString());
        QCOMPARE(logSuffixes(*form).count(QString::fromLatin1(settings::ExposedPasswordNotice)),
                 notices);
    }

    // The buttons name the services the file replaced by their own hosts.
    void lookupUrls_nameTheirButtons()
    {
        Files f;
        QVERIFY(writeFile(
            f.ini(), routerSettings("203.0.113.5", "DynDnsURL=https://ip.example.net/check\r\n")));
        auto form = start(f.ini(), f.output());
        // The lookup page is on m_http, so its button shows the loopback host. The DynDnsURL
        // button shows ip.example.net, the host of that URL with the path dropped.
        QCOMPARE(form->rbWhatismyip->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(form->rbDynDns->text(), QStringLiteral("ip.example.net"));
        // A file that replaces no URLs leaves both buttons with their default names.
        Files plain;
        QVERIFY(writeFile(plain.ini(), "[System]\r\nRouter=0\r\n"));
        auto other = start(plain.ini(), plain.output());
        QCOMPARE(other->rbWhatismyip->text(), QStringLiteral("whatismyip.org"));
        QCOMPARE(other->rbDynDns->text(), QStringLiteral("checkip.dyndns.org"));
    }

    void close_thatCannotSaveIsAbandonedAndKeepsEverything()
    {
        Files f;
        // A folder where the settings file should be: nothing can be written there, not
        // even by root.
        QVERIFY(QDir(f.dir.path()).mkdir(QStringLiteral("tolvane.ini")));
        auto form = start(f.ini(), f.output());
        windowtest::showAndActivate(*form);
        form->Password->setText(QStringLiteral("secret"));
        form->AddLogEntry(QStringLiteral(" :Connecting"));
        const int logLines = form->ListBox1->count();
        QVERIFY(writeFile(f.output(), "out"));
        form->Timer1->start(); // counting, and counting on afterwards

        // The save fails, so close() returns false and the window stays open with its timer
        // running.
        QVERIFY(!form->close());
        QVERIFY(form->Timer1->isActive());
        // Exactly one message is shown, naming the path that could not be written.
        QCOMPARE(m_dialogs.messages,
                 QStringList{QStringLiteral("Unable to write to %1").arg(f.ini())});
        QVERIFY(form->isVisible());
        QCOMPARE(form->Password->text(), QStringLiteral("secret"));
        QCOMPARE(form->ListBox1->count(), logLines);
        QCOMPARE(readFile(f.output()), QByteArray("out"));
        QVERIFY(QFileInfo(f.ini()).isDir());
        // The filter includes hidden files, so no temporary or partial settings file may remain
        // next to the output file.
        QCOMPARE(QDir(f.dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("tolvane.tmp")});
    }
};

int main(int argc, char **argv)
{
    // Never the user's own keyring: a bus that is not there answers at once.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvane-test-bus");
    // The application object must exist before any widget is made, and the test object's forms are
    // made inside qExec.
    tolvane::app::Application app(argc, argv);
    tolvane::look::setUpApplication();
    TestStartup test;
    // argc and argv are passed on so that Qt Test's command-line options, such as choosing single
    // tests, still work.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_startup.moc"
