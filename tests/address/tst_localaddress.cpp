// The machine's own IPv6 address, read from the kernel: first from a table of
// /proc/net/if_inet6 texts, then for real inside a network namespace of this test's own,
// where a veth pair holds one address of each kind that must or must not be taken.

#include "address/localaddress.h"
#include "common/testserver.h"
#include "service/engine.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <sched.h>

using namespace tolvane;
using namespace tolvane::address;

namespace {

// One line of /proc/net/if_inet6: address, index, prefix length, scope, flags, name.
QByteArray line(const char *hex, const char *scope, const char *flags, const char *name = "eth0")
{
    return QByteArray(hex) + " 02 40 " + scope + ' ' + flags + "     " + name + '\n';
}

constexpr char Stable[] = "20010db8000100000000000000000010";      // 2001:db8:1::10
constexpr char Lower[] = "20010db8000100000000000000000005";       // 2001:db8:1::5
constexpr char UniqueLocal[] = "fd000000000000000000000000000001"; // fd00::1
constexpr char LinkLocal[] = "fe800000000000000000000000000001";   // fe80::1

} // namespace

class TestLocalAddress : public QObject
{
    Q_OBJECT

private slots:
    void chooseGlobalIPv6Address_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QByteArray>("expected"); // empty: none

        const QByteArray stable = line(Stable, "00", "80");
        QTest::newRow("a static global address") << stable << QByteArray("2001:db8:1::10");
        QTest::newRow("an address from the router's prefix (not static)")
            << line(Stable, "00", "00") << QByteArray("2001:db8:1::10");
        QTest::newRow("temporary (privacy) address never")
            << line(Lower, "00", "01") << QByteArray();
        QTest::newRow("deprecated never") << line(Lower, "00", "a0") << QByteArray();
        QTest::newRow("tentative never") << line(Lower, "00", "c0") << QByteArray();
        QTest::newRow("optimistic never") << line(Lower, "00", "84") << QByteArray();
        QTest::newRow("failed duplicate detection never")
            << line(Lower, "00", "88") << QByteArray();
        QTest::newRow("unique-local, though its scope is global")
            << line(UniqueLocal, "00", "80") << QByteArray();
        QTest::newRow("link-local") << line(LinkLocal, "20", "80") << QByteArray();
        QTest::newRow("loopback interface")
            << line("00000000000000000000000000000001", "10", "80", "lo") << QByteArray();
        QTest::newRow("global address on the loopback interface")
            << line(Stable, "00", "80", "lo") << QByteArray();
        QTest::newRow("interface that is down") << line(Stable, "00", "80", "eth1") << QByteArray();
        QTest::newRow("all of those around the stable one")
            << line(Lower, "00", "01") + line(UniqueLocal, "00", "80") +
                   line(LinkLocal, "20", "80") + stable + line(Lower, "00", "a0")
            << QByteArray("2001:db8:1::10");
        // A privacy address coming or going, or the kernel listing them in another
        // order, never changes the choice.
        QTest::newRow("static before one from the prefix, whatever the order")
            << line(Lower, "00", "00") + stable << QByteArray("2001:db8:1::10");
        QTest::newRow("of equals the lowest")
            << stable + line(Lower, "00", "80") << QByteArray("2001:db8:1::5");
        QTest::newRow("of equals the lowest, listed the other way")
            << line(Lower, "00", "80") + stable << QByteArray("2001:db8:1::5");
        QTest::newRow("not hex") << line("20010db800000001000000000000001g", "00", "80")
                                 << QByteArray();
        QTest::newRow("short line") << QByteArray(Stable) + " 02 40 00\n" << QByteArray();
        QTest::newRow("empty table") << QByteArray() << QByteArray();
    }

    void chooseGlobalIPv6Address()
    {
        QFETCH(QByteArray, table);
        QFETCH(QByteArray, expected);
        const std::optional<QByteArray> got =
            address::chooseGlobalIPv6Address(table, {"eth0", "wlan0"});
        QCOMPARE(got.value_or(QByteArray()), expected);
    }

    // From here on the test runs in a network namespace of its own, made at the first
    // of these tests.
    void ownNamespace_takesTheStableGlobalAddress()
    {
        enterNamespace();
        // The deprecated address is the lowest: were it not left out, it would be taken.
        QVERIFY(ip({"-6", "addr", "add", "2001:db8:1::10/64", "dev", "tv0", "nodad"}));
        QVERIFY(ip({"-6", "addr", "add", "2001:db8:1::5/64", "dev", "tv0", "nodad", "preferred_lft",
                    "0"}));
        QVERIFY(ip({"-6", "addr", "add", "fd00::1/64", "dev", "tv0", "nodad"}));
        QVERIFY(ip({"-6", "addr", "add", "fe80::1/64", "dev", "tv0", "nodad"}));
        QCOMPARE(GetLocalAddress(Family::IPv6), QByteArray("2001:db8:1::10"));

        // An interface that is down is passed over: without a global address there is no
        // connection.
        QVERIFY(ip({"link", "set", "tv0", "down"}));
        QVERIFY(!globalIPv6Address());
        QCOMPARE(GetLocalAddress(Family::IPv6), QByteArray(NoConnectionAddress));
    }

    // A lookup that says the IPv4 address is the provider's shared one: the warning,
    // then a line saying that IPv6 would reach visitors, since the machine has it.
    void unreachableIPv4_withAGlobalIPv6Address_advisesIPv6_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("withIPv6");
        QTest::addColumn<bool>("advised");
        QTest::newRow("shared address, global IPv6") << QByteArray("100.64.1.2") << true << true;
        QTest::newRow("private address, global IPv6") << QByteArray("192.168.1.2") << true << true;
        QTest::newRow("shared address, no global IPv6")
            << QByteArray("100.64.1.2") << false << false;
        QTest::newRow("public address") << QByteArray("203.0.113.7") << true << false;
    }

    void unreachableIPv4_withAGlobalIPv6Address_advisesIPv6()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, withIPv6);
        QFETCH(bool, advised);
        enterNamespace();
        if (withIPv6)
            QVERIFY(ip({"-6", "addr", "add", "2001:db8:1::10/64", "dev", "tv0", "nodad"}));
        // Started inside the namespace, so it listens on this namespace's loopback.
        TestServer http(QStringLiteral("http_server.py"));
        QVERIFY(http.start());

        address::AddressLookup lookup;
        app::DetectionChoice choice;
        choice.router = true;
        choice.whatismyip = true;
        const address::LookupService page = address::whatismyipService(
            http.url("/?body=" + ("Your ip is " + answer + " ").toPercentEncoding()));
        QStringList log;
        app::DetectionNotices notices;
        QCOMPARE(app::detectAddress(
                     lookup, choice, page, page, [&](const QString &s) { log << s; }, &notices),
                 answer);
        const QString advice =
            QStringLiteral(": This machine has the global IPv6 address 2001:db8:1::10: "
                           "publishing IPv6 (\"Publish IPv6\", Family=6) would reach visitors");
        QCOMPARE(log.contains(advice), advised);
        if (advised) {
            QCOMPARE(log.size(), 2);
            QVERIFY2(
                log.first().startsWith(QStringLiteral(": Warning: ") + QString::fromLatin1(answer)),
                qPrintable(log.first()));
        }
    }

    void cleanup()
    {
        if (m_inNamespace)
            ip({"link", "del", "tv0"}); // takes its peer with it
    }

private:
    // Once per process: the namespace, its loopback up. Before each test a fresh veth pair.
    void enterNamespace()
    {
        if (!m_inNamespace) {
            m_ip = QStandardPaths::findExecutable(
                QStringLiteral("ip"),
                {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
            if (m_ip.isEmpty())
                QSKIP("the ip command (iproute2) is not installed");
            // The test's thread alone: the children it starts are born inside.
            if (::unshare(CLONE_NEWNET) != 0)
                QSKIP(qPrintable(QStringLiteral("no network namespace can be made here: %1")
                                     .arg(QString::fromLocal8Bit(std::strerror(errno)))));
            m_inNamespace = true;
            QVERIFY(ip({"link", "set", "lo", "up"}));
        }
        QVERIFY(ip({"link", "add", "tv0", "type", "veth", "peer", "name", "tv1"}));
        QVERIFY(ip({"link", "set", "tv0", "up"}));
        QVERIFY(ip({"link", "set", "tv1", "up"}));
        waitForCarrier();
    }

    // The kernel marks the pair's carrier up a moment after the link; until then it keeps
    // even a nodad address tentative.
    void waitForCarrier()
    {
        QDeadlineTimer deadline(5000);
        while (!ipOutput({"-o", "link", "show", "dev", "tv0"}).contains("LOWER_UP")) {
            QVERIFY2(!deadline.hasExpired(), "the veth pair never came up");
            QTest::qWait(20);
        }
    }

    bool ip(std::initializer_list<const char *> words) { return run(words).has_value(); }
    QByteArray ipOutput(std::initializer_list<const char *> words)
    {
        return run(words).value_or(QByteArray());
    }

    // What the ip command printed, or nullopt when it failed.
    std::optional<QByteArray> run(std::initializer_list<const char *> words)
    {
        QStringList arguments;
        for (const char *word : words)
            arguments << QString::fromLatin1(word);
        QProcess p;
        p.start(m_ip, arguments);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished();
            qWarning("ip %s: no answer in time", qPrintable(arguments.join(QLatin1Char(' '))));
            return std::nullopt;
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning("ip %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                     p.readAllStandardError().constData());
            return std::nullopt;
        }
        return p.readAllStandardOutput();
    }

    QString m_ip;
    bool m_inNamespace = false;
};

QTEST_GUILESS_MAIN(TestLocalAddress)
#include "tst_localaddress.moc"
