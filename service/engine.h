#pragma once

#include "address/addresstext.h"
#include "address/lookup.h"
#include "publish/ftpupload.h"
#include "publish/outputwriter.h"
#include "settings/settings.h"

#include <QByteArray>
#include <QString>
#include <functional>

namespace tolvane::app {

// Receives one log line less its time stamp; the window and the headless service each
// put the stamp in front and show it their own way.
using LogSink = std::function<void(const QString &suffix)>;

// How the address is found, as the router box and the two service buttons say.
struct DetectionChoice
{
    bool router = false; // behind a router: ask a lookup service
    bool dynDns = false;
    bool whatismyip = false;
    bool fallback = true; // when the chosen service fails, ask the other one once
    address::Family family = address::Family::IPv4; // what is looked for, and asked over
};

// What the detections said last, so that a state is logged once when it begins rather
// than at every detection (the window detects at every keystroke in its fields).
struct DetectionNotices
{
    address::UnreachableAddressNotice unreachable;
    bool fallbackLogged = false;
    // Why the last detection found no address, or empty when it found one.
    QByteArray failure;
};

// The requests both modes build from settings, here alone so that the window (from the
// settings its controls show, with the keys only the file holds) and the service (from
// the file) never drift apart.

// How the address is found. Of a pair of radio keys both set, the second counts.
DetectionChoice detectionChoice(const settings::Settings &settings);

// The two lookup services: the built-in ones, unless the file replaces a URL.
struct LookupServices
{
    address::LookupService dynDns;
    address::LookupService whatismyip;
};
LookupServices lookupServices(const settings::Settings &settings);

// The lookup's limits with the file's time limit, when it sets one.
address::LookupLimits lookupLimits(const settings::Settings &settings,
                                   address::LookupLimits limits = {});

// The output file for `address`.
publish::OutputRequest outputRequest(const settings::Settings &settings, const QByteArray &address,
                                     const QString &outputPath);

// The upload of the file at `localFile` with the password in the clear.
publish::UploadRequest uploadRequest(const settings::Settings &settings, const QByteArray &password,
                                     const QString &localFile);

// The machine's own address of the chosen family without a router; otherwise the chosen
// service's answer, or the other service's when the chosen one fails. A failed lookup,
// or no service chosen, gives the no-connection address. With a log, says when the
// other service answered, and warns once per new address that visitors cannot reach,
// adding that IPv6 would reach them when the machine has a global IPv6 address.
QByteArray detectAddress(address::AddressLookup &lookup, const DetectionChoice &choice,
                         const address::LookupService &dynDns,
                         const address::LookupService &whatismyip, const LogSink &log = {},
                         DetectionNotices *notices = nullptr);

// The name a lookup service goes by: its URL's host name, or the URL when it has none.
QString serviceName(const address::LookupService &service);

// The kind of output the two mode buttons ask for; neither checked writes nothing.
publish::OutputMode outputMode(bool script, bool useTemplate);

// Throws std::runtime_error for an output that carries no address at all (empty text):
// that is never published.
void requirePublishable(const QByteArray &address);

// " :PUT <dir>/<file>   (<address>)", the line of a successful upload.
QString putLogSuffix(const QString &directory, const QString &remoteFile, const QString &address);

// Uploads the output file and logs the steps: " :Connecting", then " :PUT ..." or
// "+++Error" and " :Reason: <why>"; an open session is ended afterwards. The directory
// and disconnect lines come from the upload's own signals. A server found to refuse
// renaming gets a line of its own. True when the file arrived; otherwise `failure`, when
// given, gets the reason.
bool uploadWithLog(publish::FtpUpload &ftp, const publish::UploadRequest &request,
                   const QString &address, const LogSink &log, QByteArray *failure = nullptr);

// Fetches what visitors get at `url` (PublicURL) under the lookup's limits and compares it
// with `sent`, the bytes uploaded. A match logs ": Verified at <url>" and gives empty text;
// otherwise the reason, which the caller logs as it sees fit (verifyWarning).
QByteArray verifyPublished(address::AddressLookup &fetcher, const QByteArray &url,
                           const QByteArray &sent, const LogSink &log);
QString verifyWarning(const QByteArray &url, const QByteArray &reason);

} // namespace tolvane::app
