#pragma once

#include "address/addresstext.h"

#include <QByteArray>
#include <QObject>
#include <stdexcept>

namespace tolvane::net {
class Transfer;
}

namespace tolvane::address {

// A web page that tells the caller its public address.
struct LookupService
{
    QByteArray url;
    PageLayout layout;
};

// The two services of the lookup panel; the URLs can be replaced (settings).
inline constexpr char DefaultDynDnsUrl[] = "http://checkip.dyndns.org/";
inline constexpr char DefaultDynDnsHost[] = "checkip.dyndns.org";
inline constexpr char DefaultWhatismyipUrl[] = "http://www.whatismyip.org/";
inline constexpr char DefaultWhatismyipHost[] = "whatismyip.org";

LookupService dynDnsService(const QByteArray &url = DefaultDynDnsUrl);
LookupService whatismyipService(const QByteArray &url = DefaultWhatismyipUrl);

struct LookupLimits
{
    long connectTimeoutSeconds = 120;
    long stallSeconds = 60;  // a response silent this long fails
    long totalSeconds = 120; // the whole request, connecting included, ends by then
    qsizetype maxPageBytes = 64 * 1024;
};

class LookupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Asks a lookup service for the address. Keeps its cookies from one request to the
// next, as a browser would; nothing else is cached.
class AddressLookup : public QObject
{
    Q_OBJECT

public:
    explicit AddressLookup(QObject *parent = nullptr);
    ~AddressLookup() override;

    void setLimits(const LookupLimits &limits) { m_limits = limits; }
    const LookupLimits &limits() const { return m_limits; }

    // Fetches the page over the family's connections only and returns the valid address
    // of that family it carries: after the marker, or, on a page without the marker, the
    // whole page when it is just an address. Waits in a nested event loop. Throws
    // LookupError on any failure, a page without an address included; its text says why
    // in a few words.
    QByteArray fetch(const LookupService &service, Family family = Family::IPv4);

    // The page's body, under the same rules (status, redirects, size, time-outs).
    QByteArray fetchPage(const QByteArray &url, Family family = Family::IPv4);

    bool isBusy() const;
    void abort();
    bool wasAborted() const; // the last fetch ended by abort()

private:
    net::Transfer *m_transfer;
    LookupLimits m_limits;
};

enum class LookupSource { None, Chosen, Other };

struct LookupResult
{
    bool ok = false;
    QByteArray address; // a valid address, when ok
    LookupSource answeredBy = LookupSource::None;
    QByteArray chosenFailure; // why the chosen service failed, if it did
    QByteArray otherFailure;  // why the other one failed, if it was asked
};

// Asks the chosen service; when it fails and `fallback` is on, asks the other one once.
// A failure of both (or of the chosen one alone, without fallback) is a failed lookup,
// which the caller turns into the no-connection address.
LookupResult lookupWithFallback(AddressLookup &lookup, const LookupService &chosen,
                                const LookupService &other, bool fallback = true,
                                Family family = Family::IPv4);

} // namespace tolvane::address
