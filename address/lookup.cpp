/*
 * Fetches a lookup service's page with libcurl and pulls the public address out of it. fetchPage
 * sets up the handle of a net::Transfer anew for each request. Its two callbacks route body and
 * headers into a Response on its own stack, and every failure becomes a LookupError with a short
 * reason. fetch hands the body to extractAddress and the checks of addresstext. lookupWithFallback
 * asks a second service when the first throws. The handle, with its cookie store, lives as long as
 * the AddressLookup, so cookies carry over from one request to the next.
 */
#include "address/lookup.h"

#include "net/transfer.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAddress, "tolvane.address", QtWarningMsg)

namespace tolvane::address {

namespace {

// Filled by both callbacks during one request; limit comes from maxPageBytes.
struct Response
{
    QByteArray body;
    qsizetype limit = 0;
    bool tooLarge = false;
    bool hasLocation = false;
};

size_t writeBody(char *data, size_t size, size_t count, void *userdata)
{
    auto *r = static_cast<Response *>(userdata);
    const size_t n = size * count;
    // With the default limit of 65536, a body of 65000 bytes followed by a 1000-byte chunk fails
    // here, and nothing of that chunk is kept.
    if (r->body.size() + qsizetype(n) > r->limit) {
        r->tooLarge = true;
        return 0; // makes libcurl fail the transfer, chunked or not
    }
    r->body.append(data, qsizetype(n));
    return n;
}

size_t readHeader(char *data, size_t size, size_t count, void *userdata)
{
    auto *r = static_cast<Response *>(userdata);
    const size_t n = size * count;
    const QByteArray line(data, qsizetype(n));
    // The header callback sees every response of the transfer, so the flag describes the last one
    // only.
    if (line.startsWith("HTTP/"))
        r->hasLocation = false; // a new response starts (after a 100 Continue, say)
    else if (line.toLower().startsWith("location:"))
        r->hasLocation = true;
    return n;
}

} // namespace

LookupService dynDnsService(const QByteArray &url)
{
    // The 8-character marker with a skip of 9 starts one character past the colon, after the
    // space; the text ends at the next "<".
    return {url, {QByteArrayLiteral("Address:"), 9, '<'}};
}

LookupService whatismyipService(const QByteArray &url)
{
    // The skip equals the marker's 11 characters, so the text starts right after its trailing
    // space and ends at the next space.
    return {url, {QByteArrayLiteral("Your ip is "), 11, ' '}};
}

AddressLookup::AddressLookup(QObject *parent) : QObject(parent), m_transfer(new net::Transfer(this))
{
    // An empty cookie file turns on libcurl's in-memory cookie store for this handle.
    curl_easy_setopt(m_transfer->handle(), CURLOPT_COOKIEFILE, "");
}

AddressLookup::~AddressLookup() = default;

bool AddressLookup::isBusy() const
{
    return m_transfer->isRunning();
}

void AddressLookup::abort()
{
    m_transfer->abort();
}

bool AddressLookup::wasAborted() const
{
    return m_transfer->wasAborted();
}

QByteArray AddressLookup::fetchPage(const QByteArray &url, Family family)
{
    CURL *curl = m_transfer->handle();
    Response response;
    response.limit = m_limits.maxPageBytes;

    // The list is owned here and freed only after the handle stops pointing at it.
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: text/html");
    headers = curl_slist_append(headers, "Accept: text/html, */*");

    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); // no proxy, whatever the environment says
    // Redirects are not followed; a Location header fails the request further down.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A service reached over the other family would see, and answer with, that address.
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE,
                     family == Family::IPv6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, m_limits.connectTimeoutSeconds);
    // A page that drips a byte now and then never stalls; this ends it all the same.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, m_limits.totalSeconds);
    // Less than 1 byte per second for stallSeconds counts as a stall.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_limits.stallSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);

    const CURLcode result = m_transfer->perform();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The callbacks' data lives on this stack frame: unhook it before leaving.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_slist_free_all(headers);

    // Checked before the result code, because the write callback's refusal fails the transfer with
    // an error that would otherwise get only the generic text.
    if (response.tooLarge)
        throw LookupError("the page is larger than " + std::to_string(m_limits.maxPageBytes) +
                          " bytes");
    switch (result) {
    case CURLE_OK:
        break;
    case CURLE_OPERATION_TIMEDOUT:
        throw LookupError("no answer in time");
    case CURLE_COULDNT_RESOLVE_HOST:
        throw LookupError("host name not found");
    case CURLE_COULDNT_CONNECT:
        throw LookupError("cannot connect: refused or unreachable");
    case CURLE_ABORTED_BY_CALLBACK:
        throw LookupError("cancelled");
    default:
        throw LookupError(m_transfer->errorText().toStdString());
    }
    // A 3xx response fails here as a status. The Location check below catches a 2xx response that
    // still carries one.
    if (status < 200 || status > 299)
        throw LookupError("HTTP status " + std::to_string(status));
    if (response.hasLocation)
        throw LookupError("redirect refused");
    return response.body;
}

QByteArray AddressLookup::fetch(const LookupService &service, Family family)
{
    const QByteArray page = fetchPage(service.url, family);
    const std::optional<QByteArray> text = extractAddress(page, service.layout);
    if (text && isAcceptableLookupAnswer(*text, family))
        return *text;
    qCDebug(lcAddress) << "lookup page gave no usable address:" << text.value_or("").left(64);
    // Only without the marker is the whole page tried as a bare address.
    if (!page.contains(service.layout.marker)) {
        // A service that answers with the address alone.
        if (const std::optional<QByteArray> plain = plainTextAddress(page, family))
            return *plain;
        throw LookupError("no \"" + service.layout.marker.toStdString() + "\" on the page");
    }
    // With the marker present, nullopt comes from a page that ends too soon after it: a page
    // ending in "Address:" puts start one past the end.
    if (!text || text->isEmpty())
        throw LookupError("no address after \"" + service.layout.marker.toStdString() + "\"");
    // Text was found after the marker but failed the address check.
    throw LookupError("not an address");
}

LookupResult lookupWithFallback(AddressLookup &lookup, const LookupService &chosen,
                                const LookupService &other, bool fallback, Family family)
{
    LookupResult result;
    try {
        // Only LookupError is caught here; any other exception leaves the function.
        result.address = lookup.fetch(chosen, family);
        result.ok = true;
        result.answeredBy = LookupSource::Chosen;
        return result;
    } catch (const LookupError &e) {
        result.chosenFailure = e.what();
    }
    // An abort means the program is closing: no second request then.
    if (!fallback || lookup.wasAborted())
        return result;
    qCDebug(lcAddress) << "lookup service failed, asking the other one:" << result.chosenFailure;
    try {
        result.address = lookup.fetch(other, family);
        result.ok = true;
        result.answeredBy = LookupSource::Other;
    } catch (const LookupError &e) {
        result.otherFailure = e.what();
    }
    return result;
}

} // namespace tolvane::address
