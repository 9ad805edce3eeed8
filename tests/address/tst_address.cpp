/*
 * Qt Test cases for the address code: parsing lookup pages into an address, accepting IPv4 and
 * IPv6 answers, flagging addresses unreachable from outside, and fetching pages with
 * AddressLookup. Parsing cases are data-driven: each _data slot adds rows, and the slot of the
 * same name fetches each row and compares it. Network cases talk to local TestServer instances
 * started once in initTestCase, m_server and the dual-stack m_dual. The query of each URL
 * describes the reply wanted, such as its body, status, size or delay. IPv6 cases skip when m_dual
 * reports a skip reason.
 */
#include "address/addresstext.h"
#include "address/localaddress.h"
#include "address/lookup.h"
#include "common/testserver.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QUrl>

using namespace tolvane::address;

namespace {

// Builds a URL on the given server whose query, after "/?", tells the server how to answer.
QByteArray pageUrl(const TestServer &server, const QByteArray &query)
{
    return server.url("/?" + query);
}

// Percent-encodes the page text so that '<', quotes, blanks and '&' reach the server as one body
// value instead of splitting the query.
QByteArray bodyQuery(const QByteArray &body)
{
    return "body=" + QUrl::toPercentEncoding(QString::fromLatin1(body));
}

} // namespace

class TestAddress : public QObject
{
    Q_OBJECT

private slots:
    // m_server must start. m_dual may fail to start only if it gives a reason, which the IPv6
    // cases then pass to QSKIP.
    void initTestCase()
    {
        QVERIFY(m_server.start());
        // Without IPv6 on loopback the IPv6 cases skip, saying why.
        QVERIFY(m_dual.start() || !m_dual.skipReason().isEmpty());
    }

    // Rows for extractAddress. The dyndns layout finds "Address:", skips one character and reads
    // to the terminator, and the whatismyip layout reads right after "Your ip is ". found is false
    // only when extractAddress returns nothing at all; found with an empty expected value means
    // empty text was extracted.
    void extract_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<bool>("dynDns");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("dyndns marker, blank, address, <")
            << QByteArray("<body>Current IP Address: 203.0.113.7</body>") << true << true
            << QByteArray("203.0.113.7");
        QTest::newRow("whatismyip marker, address, blank")
            << QByteArray("<p>Your ip is 198.51.100.4 today</p>") << false << true
            << QByteArray("198.51.100.4");
        QTest::newRow("dyndns skips one character whatever it is")
            << QByteArray("Address:X1.2.3.4<") << true << true << QByteArray("1.2.3.4");
        // In "Address: <b>" the blank is the skipped character and '<' ends the text at once, so
        // an empty address is still found.
        QTest::newRow("terminator right after the skip")
            << QByteArray("Address: <b>") << true << true << QByteArray();
        // whatismyip skips nothing, so the second blank right after the marker ends the text at
        // once.
        QTest::newRow("whatismyip terminator right after the marker")
            << QByteArray("Your ip is  1.2.3.4") << false << true << QByteArray();
        QTest::newRow("first marker counts") << QByteArray("Address: 1.1.1.1< Address: 2.2.2.2<")
                                             << true << true << QByteArray("1.1.1.1");
        // Without a capital A there is no marker, so the scan starts at the 9th byte; that byte is
        // the blank, and the result begins with it.
        QTest::newRow("marker is case sensitive, scan from the 9th character")
            << QByteArray("address: 1.2.3.4<") << true << true << QByteArray(" 1.2.3.4");
        // Without the marker the 11th byte is 'a', and the blank after "abc" ends the text.
        QTest::newRow("missing marker, whatismyip scans from the 11th")
            << QByteArray("0123456789abc def") << false << true << QByteArray("abc");
        QTest::newRow("no terminator: collected to the end")
            << QByteArray("Your ip is 192.0.2.1") << false << true << QByteArray("192.0.2.1");
        QTest::newRow("page ends exactly at the scan start")
            << QByteArray("Your ip is ") << false << true << QByteArray();
        // Five bytes never reach the scan start, so nothing is returned. By contrast, "Your ip is
        // " ends exactly at the scan start and gives empty text.
        QTest::newRow("missing marker and shorter than the skip")
            << QByteArray("short") << true << false << QByteArray();
        QTest::newRow("empty page") << QByteArray() << false << false << QByteArray();
    }

    void extract()
    {
        QFETCH(QByteArray, page);
        QFETCH(bool, dynDns);
        QFETCH(bool, found);
        QFETCH(QByteArray, expected);
        // dynDns only selects the layout under test; no request is made here.
        const LookupService service = dynDns ? dynDnsService() : whatismyipService();
        const std::optional<QByteArray> text = extractAddress(page, service.layout);
        QCOMPARE(text.has_value(), found);
        if (found)
            QCOMPARE(*text, expected);
    }

    // Calls isAcceptableLookupAnswer without a family. A dotted quad passes only with four decimal
    // octets of 0 to 255, no leading zeros or extra bytes, and outside loopback, 0/8, link-local,
    // multicast and broadcast. Private ranges pass here and are reported by
    // unreachableAddressReason instead.
    void acceptableAnswer_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("acceptable");

        QTest::newRow("public address") << QByteArray("203.0.113.7") << true;
        QTest::newRow("private address is still an address") << QByteArray("10.1.2.3") << true;
        QTest::newRow("empty text") << QByteArray() << false;
        QTest::newRow("top of the unicast range") << QByteArray("223.255.255.255") << true;
        QTest::newRow("octet of 256") << QByteArray("1.2.3.256") << false;
        QTest::newRow("three parts") << QByteArray("1.2.3") << false;
        QTest::newRow("five parts") << QByteArray("1.2.3.4.5") << false;
        QTest::newRow("one number") << QByteArray("16909060") << false;
        // Leading zeros are refused outright rather than read as decimal or octal.
        QTest::newRow("leading zeros") << QByteArray("010.001.002.003") << false;
        QTest::newRow("hexadecimal") << QByteArray("0x7f.0.0.1") << false;
        QTest::newRow("trailing blank") << QByteArray("1.2.3.4 ") << false;
        QTest::newRow("line feed") << QByteArray("1.2.3.4\n") << false;
        QTest::newRow("empty part") << QByteArray("1..3.4") << false;
        QTest::newRow("script injection") << QByteArray("1.2.3.4\";alert(1);//") << false;
        QTest::newRow("markup") << QByteArray("<b>1.2.3.4</b>") << false;
        QTest::newRow("loopback") << QByteArray("127.0.0.1") << false;
        QTest::newRow("other loopback") << QByteArray("127.0.1.1") << false;
        QTest::newRow("this network") << QByteArray("0.1.2.3") << false;
        QTest::newRow("link local") << QByteArray("169.254.10.20") << false;
        QTest::newRow("multicast") << QByteArray("224.0.0.1") << false;
        QTest::newRow("broadcast") << QByteArray("255.255.255.255") << false;
        // The length is given explicitly so the zero byte is part of the text.
        QTest::newRow("embedded zero byte") << QByteArray("1.2.3.4\0", 8) << false;
    }

    void acceptableAnswer()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, acceptable);
        QCOMPARE(isAcceptableLookupAnswer(text), acceptable);
    }

    // Only one spelling of a global address passes: inside 2000::/3, lower case, no leading zeros
    // in a group, "::" used for a run of two or more zero groups and only for such a run, and no
    // embedded IPv4, brackets or zone.
    void acceptableIPv6Answer_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("acceptable");

        QTest::newRow("documentation address") << QByteArray("2001:db8::1") << true;
        QTest::newRow("all groups written") << QByteArray("2001:db8:1:2:3:4:5:6") << true;
        QTest::newRow("top of 2000::/3")
            << QByteArray("3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff") << true;
        QTest::newRow("just above 2000::/3") << QByteArray("4000::1") << false;
        QTest::newRow("just below 2000::/3")
            << QByteArray("1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff") << false;
        QTest::newRow("empty text") << QByteArray() << false;
        QTest::newRow("brackets") << QByteArray("[2001:db8::1]") << false;
        QTest::newRow("zone id") << QByteArray("2001:db8::1%eth0") << false;
        QTest::newRow("upper case") << QByteArray("2001:DB8::1") << false;
        QTest::newRow("leading zeros") << QByteArray("2001:0db8::1") << false;
        QTest::newRow("zeros written out, not shortened")
            << QByteArray("2001:db8:0:0:0:0:0:1") << false;
        QTest::newRow("a single zero group is not shortened")
            << QByteArray("2001:db8::1:1:1:1:1") << false;
        QTest::newRow("embedded IPv4") << QByteArray("::ffff:1.2.3.4") << false;
        QTest::newRow("global prefix, dotted tail") << QByteArray("2001:db8::1.2.3.4") << false;
        QTest::newRow("unspecified") << QByteArray("::") << false;
        QTest::newRow("loopback") << QByteArray("::1") << false;
        QTest::newRow("link-local") << QByteArray("fe80::1") << false;
        QTest::newRow("unique-local") << QByteArray("fd00::1") << false;
        QTest::newRow("multicast") << QByteArray("ff02::1") << false;
        QTest::newRow("trailing blank") << QByteArray("2001:db8::1 ") << false;
        QTest::newRow("two runs of ::") << QByteArray("2001::1::2") << false;
        QTest::newRow("nine groups") << QByteArray("2001:db8:1:2:3:4:5:6:7") << false;
        QTest::newRow("script injection") << QByteArray("2001:db8::1\";alert(1);//") << false;
        QTest::newRow("an IPv4 address") << QByteArray("203.0.113.7") << false;
    }

    void acceptableIPv6Answer()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, acceptable);
        QCOMPARE(isAcceptableLookupAnswer(text, Family::IPv6), acceptable);
        // Never both: the address of one family is never taken for the other.
        QVERIFY(!isAcceptableLookupAnswer(text, Family::IPv4) || !acceptable);
    }

    // plainTextAddress accepts a page only when, once surrounding white space is removed, it is
    // exactly one acceptable address of the chosen family.
    void plainTextAddress_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<int>("family");
        QTest::addColumn<QByteArray>("expected"); // empty: no address

        // The family travels through the data table as int and is cast back to Family in
        // plainTextAddress.
        const int v4 = int(Family::IPv4);
        const int v6 = int(Family::IPv6);
        QTest::newRow("IPv4 with a line feed")
            << QByteArray("203.0.113.7\n") << v4 << QByteArray("203.0.113.7");
        QTest::newRow("IPv6 with white space around")
            << QByteArray(" \t2001:db8::5\r\n") << v6 << QByteArray("2001:db8::5");
        QTest::newRow("IPv6 answer when IPv4 is chosen")
            << QByteArray("2001:db8::5\n") << v4 << QByteArray();
        QTest::newRow("IPv4 answer when IPv6 is chosen")
            << QByteArray("203.0.113.7\n") << v6 << QByteArray();
        QTest::newRow("two addresses")
            << QByteArray("203.0.113.7 198.51.100.1") << v4 << QByteArray();
        QTest::newRow("markup around it") << QByteArray("<p>203.0.113.7</p>") << v4 << QByteArray();
        QTest::newRow("loopback") << QByteArray("::1\n") << v6 << QByteArray();
        QTest::newRow("blank page") << QByteArray(" \n") << v4 << QByteArray();
    }

    void plainTextAddress()
    {
        QFETCH(QByteArray, page);
        QFETCH(int, family);
        QFETCH(QByteArray, expected);
        const std::optional<QByteArray> got =
            tolvane::address::plainTextAddress(page, Family(family));
        QCOMPARE(got.value_or(QByteArray()), expected);
    }

    // Each range is tested at its first and last address, and at the neighbours just outside,
    // which must give no reason.
    void unreachableAddressReason_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QByteArray>("reason"); // empty: reachable, or no address at all

        const QByteArray ten("a private address (10.0.0.0/8)");
        const QByteArray oneSevenTwo("a private address (172.16.0.0/12)");
        const QByteArray oneNineTwo("a private address (192.168.0.0/16)");
        const QByteArray shared("a shared address of the provider's network (100.64.0.0/10)");
        const QByteArray linkLocal("a link-local address (169.254.0.0/16)");
        QTest::newRow("10/8 first") << QByteArray("10.0.0.0") << ten;
        QTest::newRow("10/8 last") << QByteArray("10.255.255.255") << ten;
        QTest::newRow("just below 10/8") << QByteArray("9.255.255.255") << QByteArray();
        QTest::newRow("just above 10/8") << QByteArray("11.0.0.0") << QByteArray();
        QTest::newRow("172.16/12 first") << QByteArray("172.16.0.1") << oneSevenTwo;
        QTest::newRow("172.16/12 last") << QByteArray("172.31.255.255") << oneSevenTwo;
        QTest::newRow("172.15 is public") << QByteArray("172.15.255.255") << QByteArray();
        QTest::newRow("172.32 is public") << QByteArray("172.32.0.0") << QByteArray();
        QTest::newRow("192.168/16") << QByteArray("192.168.1.20") << oneNineTwo;
        QTest::newRow("192.169 is public") << QByteArray("192.169.0.1") << QByteArray();
        QTest::newRow("192.167 is public") << QByteArray("192.167.255.255") << QByteArray();
        QTest::newRow("shared first") << QByteArray("100.64.0.0") << shared;
        QTest::newRow("shared last") << QByteArray("100.127.255.255") << shared;
        QTest::newRow("100.63 is public") << QByteArray("100.63.255.255") << QByteArray();
        QTest::newRow("100.128 is public") << QByteArray("100.128.0.0") << QByteArray();
        QTest::newRow("link-local") << QByteArray("169.254.3.4") << linkLocal;
        QTest::newRow("169.253 is public") << QByteArray("169.253.255.255") << QByteArray();
        QTest::newRow("documentation range counts as public")
            << QByteArray("203.0.113.7") << QByteArray();
        QTest::newRow("empty text") << QByteArray() << QByteArray();
        QTest::newRow("not an address") << QByteArray("10.0.0") << QByteArray();
        QTest::newRow("leading zeros are not read as octal")
            << QByteArray("010.0.0.1") << QByteArray();
        const QByteArray uniqueLocal("a unique-local address (fc00::/7)");
        const QByteArray linkLocal6("a link-local address (fe80::/10)");
        QTest::newRow("unique-local fc00::") << QByteArray("fc00::1") << uniqueLocal;
        QTest::newRow("unique-local fd..") << QByteArray("fd12:3456::1") << uniqueLocal;
        // fc00::/7 covers only the fc and fd prefixes, and fe80::/10 runs from fe80 to febf, so
        // fe00 and fec0 fall outside both.
        QTest::newRow("fe00:: is neither") << QByteArray("fe00::1") << QByteArray();
        QTest::newRow("IPv6 link-local") << QByteArray("fe80::1") << linkLocal6;
        QTest::newRow("IPv6 link-local, last of fe80::/10") << QByteArray("febf::1") << linkLocal6;
        QTest::newRow("fec0:: is past link-local") << QByteArray("fec0::1") << QByteArray();
        QTest::newRow("global IPv6") << QByteArray("2001:db8::1") << QByteArray();
        // Text with a zone is not parsed as an address, so even a link-local one gets no reason.
        QTest::newRow("IPv6 with a zone id is no address")
            << QByteArray("fe80::1%eth0") << QByteArray();
    }

    void unreachableAddressReason()
    {
        QFETCH(QByteArray, address);
        QFETCH(QByteArray, reason);
        const std::optional<QByteArray> got = tolvane::address::unreachableAddressReason(address);
        QCOMPARE(got.value_or(QByteArray()), reason);
        // A reason is returned exactly when one is expected, so an empty optional is never taken
        // for an empty warning.
        QCOMPARE(got.has_value(), !reason.isEmpty());
    }

    // check returns a reason only for an unreachable address that differs from the one checked
    // last. A public address in between counts as a change, so the private one warns again.
    void unreachableAddressNotice_warnsOncePerNewAddress()
    {
        UnreachableAddressNotice notice;
        QVERIFY(notice.check("192.168.1.2").has_value());
        QVERIFY(!notice.check("192.168.1.2").has_value()); // the next check, same address
        QVERIFY(!notice.check("203.0.113.7").has_value());
        QVERIFY(notice.check("192.168.1.2").has_value()); // back again: new once more
        QCOMPARE(notice.check("10.1.1.1").value_or(QByteArray()),
                 QByteArray("a private address (10.0.0.0/8)"));
        // NoConnectionAddress gives no warning, even though it differs from the address checked
        // before it.
        QVERIFY(!notice.check(NoConnectionAddress).has_value());
    }

    // chosen is always a dyndns service and other a whatismyip one, both on m_server. The 503
    // status makes a service fail even though its body holds a valid answer.
    void lookupWithFallback_data()
    {
        QTest::addColumn<QByteArray>("chosenQuery");
        QTest::addColumn<QByteArray>("otherQuery");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("answeredBy");
        QTest::addColumn<QByteArray>("address");

        const QByteArray good = bodyQuery("Your ip is 198.51.100.4 ");
        const QByteArray chosenGood = bodyQuery("Current IP Address: 203.0.113.7<");
        const QByteArray down = bodyQuery("Current IP Address: 203.0.113.7<") + "&status=503";
        const int none = int(LookupSource::None);
        QTest::newRow("chosen answers, the other is not asked")
            << chosenGood << good << true << true << int(LookupSource::Chosen)
            << QByteArray("203.0.113.7");
        QTest::newRow("chosen fails, the other answers")
            << down << good << true << true << int(LookupSource::Other)
            << QByteArray("198.51.100.4");
        // The chosen page yields text that fails isAcceptableLookupAnswer, which counts as a
        // failure and leads to the other service.
        QTest::newRow("chosen gives no valid address, the other answers")
            << bodyQuery("Current IP Address: 1.2.3.4\";alert(1);//<") << good << true << true
            << int(LookupSource::Other) << QByteArray("198.51.100.4");
        // The other service answers with loopback, which is not acceptable, so both fail.
        QTest::newRow("both fail")
            << down << bodyQuery("Your ip is 127.0.0.1 ") << true << false << none << QByteArray();
        QTest::newRow("fallback off: the other is never asked")
            << down << good << false << false << none << QByteArray();
    }

    void lookupWithFallback()
    {
        QFETCH(QByteArray, chosenQuery);
        QFETCH(QByteArray, otherQuery);
        QFETCH(bool, fallback);
        QFETCH(bool, ok);
        QFETCH(int, answeredBy);
        QFETCH(QByteArray, address);

        AddressLookup lookup;
        const LookupService chosen = dynDnsService(pageUrl(m_server, chosenQuery));
        const LookupService other = whatismyipService(pageUrl(m_server, otherQuery));
        const LookupResult result =
            tolvane::address::lookupWithFallback(lookup, chosen, other, fallback);
        QCOMPARE(result.ok, ok);
        QCOMPARE(int(result.answeredBy), answeredBy);
        QCOMPARE(result.address, address);
        // chosenFailure is empty exactly when the chosen service answered.
        QCOMPARE(result.chosenFailure.isEmpty(), answeredBy == int(LookupSource::Chosen));
        // otherFailure stays empty when the other service was never asked, because the chosen one
        // answered or fallback is off. It is filled whenever the other was asked and failed.
        QCOMPARE(result.otherFailure.isEmpty(), ok || !fallback);
    }

    // The chosen service gives no answer for 30 seconds, and an abort after 300 ms must end the
    // whole call well within 5 seconds without then asking the other service.
    void lookupWithFallback_abortedLookupAsksNoOther()
    {
        AddressLookup lookup;
        const LookupService chosen = dynDnsService(pageUrl(m_server, "delay=30"));
        const LookupService other =
            whatismyipService(pageUrl(m_server, bodyQuery("Your ip is 198.51.100.4 ")));
        // The single shot can only fire if the lookup keeps the event loop running while it waits.
        QTimer::singleShot(300, &lookup, [&] { lookup.abort(); });
        QElapsedTimer clock;
        clock.start();
        const LookupResult result = tolvane::address::lookupWithFallback(lookup, chosen, other);
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(!result.ok);
        QVERIFY(result.otherFailure.isEmpty());
    }

    // Each expected value is either the address fetch returns or the what() text of the
    // LookupError it throws, so success and failure share one comparison.
    void fetch_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<bool>("dynDns");
        QTest::addColumn<QByteArray>("expected"); // the address, or why the lookup failed

        QTest::newRow("dyndns page")
            << bodyQuery("<html><body>Current IP Address: 203.0.113.7</body></html>") << true
            << QByteArray("203.0.113.7");
        QTest::newRow("whatismyip page") << bodyQuery("<html>Your ip is 198.51.100.4 </html>")
                                         << false << QByteArray("198.51.100.4");
        QTest::newRow("chunked page")
            << bodyQuery("Address: 192.0.2.9<") + "&chunked=1" << true << QByteArray("192.0.2.9");
        // No address is a failed lookup, never an address to publish.
        QTest::newRow("terminator right after the skip")
            << bodyQuery("Address: <") << true << QByteArray("no address after \"Address:\"");
        QTest::newRow("whatismyip page naming nothing")
            << bodyQuery("Your ip is ") << false << QByteArray("no address after \"Your ip is \"");
        // "Addr" is shorter than the marker.
        QTest::newRow("short page")
            << bodyQuery("Addr") << true << QByteArray("no \"Address:\" on the page");
        // With no marker the page is tried as plain text, which works only when the page is
        // exactly an address; with other text around it, the missing-marker message is given.
        QTest::newRow("no marker, an address among other text")
            << bodyQuery("IP 203.0.113.7") << false << QByteArray("no \"Your ip is \" on the page");
        QTest::newRow("no marker, the page is just the address")
            << bodyQuery("203.0.113.7\n") << false << QByteArray("203.0.113.7");
        // Once the marker is found, the text after it must pass isAcceptableLookupAnswer, and
        // every refusal reads "not an address".
        QTest::newRow("marker present but no address: the plain rule does not apply")
            << bodyQuery("Address: x<") << true << QByteArray("not an address");
        QTest::newRow("injection after the marker")
            << bodyQuery("Address: 1.2.3.4\";alert(1);//<") << true << QByteArray("not an address");
        QTest::newRow("octet of 256")
            << bodyQuery("Address: 1.2.3.256<") << true << QByteArray("not an address");
        QTest::newRow("loopback answer")
            << bodyQuery("Address: 127.0.0.1<") << true << QByteArray("not an address");
        QTest::newRow("page of exactly 64 KiB")
            << bodyQuery("Address: 192.0.2.1<") + "&size=" + QByteArray::number(64 * 1024 - 19)
            << true << QByteArray("192.0.2.1");
        QTest::newRow("page over 64 KiB")
            << bodyQuery("Address: 192.0.2.1<") + "&size=" + QByteArray::number(64 * 1024) << true
            << QByteArray("the page is larger than 65536 bytes");
        // The limit holds for chunked replies too, where no length is announced in advance.
        QTest::newRow("chunked page over 64 KiB")
            << bodyQuery("Address: 192.0.2.1<") + "&chunked=1&size=200000" << true
            << QByteArray("the page is larger than 65536 bytes");
        // Redirects are not followed: a 3xx status fails with its number, and a Location header on
        // a success reply is refused.
        QTest::newRow("redirect") << bodyQuery("Address: 192.0.2.1<") +
                                         "&status=302&location=http://127.0.0.1/x"
                                  << true << QByteArray("HTTP status 302");
        QTest::newRow("success carrying a Location header")
            << bodyQuery("Address: 192.0.2.1<") + "&location=http://127.0.0.1/x" << true
            << QByteArray("redirect refused");
        QTest::newRow("not found") << bodyQuery("Address: 192.0.2.1<") + "&status=404" << true
                                   << QByteArray("HTTP status 404");
        QTest::newRow("server error") << bodyQuery("Address: 192.0.2.1<") + "&status=500" << true
                                      << QByteArray("HTTP status 500");
        // stall and delay keep the reply from arriving for 30 seconds, far beyond the limits set
        // in fetch, so both must end with the time-out message.
        QTest::newRow("stalled response") << bodyQuery("Address: 192.0.2.1<") + "&stall=30" << true
                                          << QByteArray("no answer in time");
        QTest::newRow("no answer at all")
            << QByteArray("delay=30") << true << QByteArray("no answer in time");
        // Never silent for the stall limit, yet bounded by the time limit in all.
        QTest::newRow("page that trickles")
            << QByteArray("drip=0.5") << true << QByteArray("no answer in time");
    }

    void fetch()
    {
        QFETCH(QByteArray, query);
        QFETCH(bool, dynDns);
        QFETCH(QByteArray, expected);

        AddressLookup lookup;
        LookupLimits limits;
        // Limits are cut to a 2-second stall and 4 seconds in all so time-out rows end quickly;
        // the 10-second check leaves room above the 4. isBusy must be false afterwards whether
        // fetch returned or threw.
        limits.stallSeconds = 2;
        limits.totalSeconds = 4;
        lookup.setLimits(limits);
        const QByteArray url = pageUrl(m_server, query);
        const LookupService service = dynDns ? dynDnsService(url) : whatismyipService(url);

        QElapsedTimer clock;
        clock.start();
        QByteArray outcome;
        try {
            outcome = lookup.fetch(service);
        } catch (const LookupError &e) {
            outcome = e.what();
        }
        QCOMPARE(outcome, expected);
        QVERIFY2(clock.elapsed() < 10000, "a stalled server must fail within the limits");
        QVERIFY(!lookup.isBusy());
    }

    // The same parsing rules as fetch, applied to answers received over IPv6 with Family::IPv6, so
    // IPv4 text fails either way.
    void fetchIPv6_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<bool>("dynDns");
        QTest::addColumn<QByteArray>("expected"); // the address, or why the lookup failed

        QTest::newRow("dyndns page") << bodyQuery("Current IP Address: 2001:db8::5</body>") << true
                                     << QByteArray("2001:db8::5");
        QTest::newRow("plain-text page")
            << bodyQuery("2001:db8::5\r\n") << false << QByteArray("2001:db8::5");
        QTest::newRow("an IPv4 answer is not an IPv6 address")
            << bodyQuery("Address: 203.0.113.7<") << true << QByteArray("not an address");
        // An IPv4 page without the marker fails the plain-text rule for IPv6, so the missing
        // marker is reported.
        QTest::newRow("a plain IPv4 answer neither")
            << bodyQuery("203.0.113.7") << false << QByteArray("no \"Your ip is \" on the page");
        QTest::newRow("bracketed answer")
            << bodyQuery("Address: [2001:db8::5]<") << true << QByteArray("not an address");
        // Upper case is not the accepted spelling, so the plain-text rule fails here as well.
        QTest::newRow("upper-case answer")
            << bodyQuery("2001:DB8::5") << false << QByteArray("no \"Your ip is \" on the page");
        QTest::newRow("unique-local answer")
            << bodyQuery("Address: fd00::5<") << true << QByteArray("not an address");
    }

    void fetchIPv6()
    {
        QFETCH(QByteArray, query);
        QFETCH(bool, dynDns);
        QFETCH(QByteArray, expected);
        if (!m_dual.skipReason().isEmpty())
            QSKIP(qPrintable(m_dual.skipReason()));
        // A zero port would mean m_dual is not listening even though it gave no skip reason.
        QVERIFY(m_dual.port() != 0);

        AddressLookup lookup;
        const QByteArray url = m_dual.url6("/?" + query);
        const LookupService service = dynDns ? dynDnsService(url) : whatismyipService(url);
        QByteArray outcome;
        try {
            outcome = lookup.fetch(service, Family::IPv6);
        } catch (const LookupError &e) {
            outcome = e.what();
        }
        QCOMPARE(outcome, expected);
    }

    // The other service is asked over the same family, and its answer checked as such.
    void lookupWithFallback_keepsToTheFamily()
    {
        if (!m_dual.skipReason().isEmpty())
            QSKIP(qPrintable(m_dual.skipReason()));
        AddressLookup lookup;
        // All three services are reached over IPv6 on m_dual. The first always answers 503, so the
        // other service is asked on each call.
        const LookupService down = dynDnsService(m_dual.url6("/?status=503"));
        const LookupService ipv4 = whatismyipService(m_dual.url6("/?body=203.0.113.7"));
        // The colons of 2001:db8::7 are sent as %3A in the query.
        const LookupService ipv6 = whatismyipService(m_dual.url6("/?body=2001%3Adb8%3A%3A7"));
        LookupResult result =
            tolvane::address::lookupWithFallback(lookup, down, ipv6, true, Family::IPv6);
        QVERIFY(result.ok);
        QCOMPARE(int(result.answeredBy), int(LookupSource::Other));
        QCOMPARE(result.address, QByteArray("2001:db8::7"));
        // Here the other service answers with an IPv4 address. That is refused for IPv6, and the
        // plain-text rule reports the missing marker.
        result = tolvane::address::lookupWithFallback(lookup, down, ipv4, true, Family::IPv6);
        QVERIFY(!result.ok);
        QCOMPARE(result.otherFailure, QByteArray("no \"Your ip is \" on the page"));
    }

    void family_choosesTheConnectionOfADualStackService_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QByteArray>("peer");
        QTest::newRow("IPv4") << int(Family::IPv4) << QByteArray("127.0.0.1");
        QTest::newRow("IPv6") << int(Family::IPv6) << QByteArray("::1");
    }

    void family_choosesTheConnectionOfADualStackService()
    {
        QFETCH(int, family);
        QFETCH(QByteArray, peer);
        if (!m_dual.skipReason().isEmpty())
            QSKIP(qPrintable(m_dual.skipReason()));
        QVERIFY(m_dual.port() != 0);
        // libcurl resolves "localhost" to both 127.0.0.1 and ::1 itself, whatever the
        // hosts file says, so the name stands for a dual-stack service.
        AddressLookup lookup;
        // /peer answers with the address the request came from, which shows the family the
        // connection used.
        const QByteArray url = "http://localhost:" + QByteArray::number(m_dual.port()) + "/peer";
        QCOMPARE(lookup.fetchPage(url, Family(family)), peer);
    }

    void familyIPv6_neverFallsBackToIPv4()
    {
        AddressLookup lookup;
        const QByteArray url = "http://localhost:" + QByteArray::number(m_server.port()) + "/peer";
        QCOMPARE(lookup.fetchPage(url, Family::IPv4), QByteArray("127.0.0.1"));
        QVERIFY_THROWS_EXCEPTION(LookupError, lookup.fetchPage(url, Family::IPv6));
    }

    // A plain-text service over HTTPS is checked as a browser would check it: a
    // certificate nobody vouches for is refused before the answer is read.
    void httpsLookup_checksTheCertificate()
    {
        // This HTTPS server exists only for this case; when it fails to start without a reason, a
        // generic one is given to QSKIP.
        TestServer https(QStringLiteral("http_server.py"), {QStringLiteral("--tls")});
        if (!https.start())
            QSKIP(qPrintable(https.skipReason().isEmpty() ? QStringLiteral("no HTTPS server")
                                                          : https.skipReason()));
        AddressLookup lookup;
        const QByteArray url =
            "https://127.0.0.1:" + QByteArray::number(https.port()) + "/?body=203.0.113.7";
        QByteArray outcome;
        try {
            outcome = lookup.fetch(whatismyipService(url));
        } catch (const LookupError &e) {
            outcome = e.what();
        }
        // Any failure whose text mentions the certificate passes, and the text is printed when the
        // check fails.
        QVERIFY2(outcome.contains("certificate"), outcome.constData());
    }

    // /echo returns the raw request as received. The Host header is checked in lower case since
    // its spelling may vary; the other headers must appear as written, and no credentials may be
    // sent.
    void request_carriesTheExpectedHeaders()
    {
        AddressLookup lookup;
        const QByteArray echo = lookup.fetchPage(m_server.url("/echo"));
        QVERIFY2(echo.startsWith("GET /echo HTTP/1.1\r\n"), echo.constData());
        const QByteArray lower = echo.toLower();
        QVERIFY(lower.contains("\nhost: 127.0.0.1:"));
        QVERIFY(echo.contains("User-Agent: Mozilla/3.0 (compatible; Indy Library)\n"));
        QVERIFY(echo.contains("Content-Type: text/html\n"));
        QVERIFY(echo.contains("Accept: text/html, */*\n"));
        QVERIFY(!lower.contains("authorization"));
    }

    // Cookies set by one reply are sent with later requests of the same AddressLookup, while a new
    // instance starts without them.
    void cookies_areKeptBetweenRequests()
    {
        AddressLookup lookup;
        lookup.fetchPage(m_server.url("/?setcookie=visitor%3D42"));
        const QByteArray echo = lookup.fetchPage(m_server.url("/echo"));
        QVERIFY2(echo.contains("Cookie: visitor=42"), echo.constData());

        AddressLookup other;
        QVERIFY(!other.fetchPage(m_server.url("/echo")).contains("Cookie:"));
    }

    // Port 1 on loopback is expected to refuse the connection, which must surface as LookupError.
    void refusedConnection_fails()
    {
        AddressLookup lookup;
        QVERIFY_THROWS_EXCEPTION(LookupError, lookup.fetch(dynDnsService("http://127.0.0.1:1/")));
    }

    void otherSchemes_areRefused()
    {
        QTemporaryDir dir;
        QFile page(dir.filePath(QStringLiteral("page.html")));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("Address: 192.0.2.1<");
        page.close();
        AddressLookup lookup;
        const QByteArray url = "file://" + QFile::encodeName(page.fileName());
        QVERIFY_THROWS_EXCEPTION(LookupError, lookup.fetch(dynDnsService(url)));
    }

    // GetLocalAddress must give a dotted quad, and may give a 127.x address only when it is
    // NoConnectionAddress.
    void localAddress_isNeverAnotherLoopbackAddress()
    {
        const QByteArray address = GetLocalAddress();
        if (address.isEmpty())
            return; // the host name does not resolve here: empty text is the documented answer
        QVERIFY2(isDottedQuad(address), address.constData());
        if (address.startsWith("127."))
            QCOMPARE(address, QByteArray(NoConnectionAddress));
    }

private:
    TestServer m_server{QStringLiteral("http_server.py")};
    TestServer m_dual{QStringLiteral("http_server.py"), {QStringLiteral("--dual")}};
};

// Runs under a QCoreApplication without a GUI, which gives the timers and network waits their
// event loop.
QTEST_GUILESS_MAIN(TestAddress)
#include "tst_address.moc"
