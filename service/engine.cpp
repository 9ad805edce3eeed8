/*
 * Turns settings into the detection choice, the lookup services and limits, and the output and
 * upload requests, so that the window and the headless service build them alike. It also runs the
 * steps both modes share: detecting the address, uploading with log lines, and reading the
 * published file back to compare it. DetectionNotices, owned by the caller, carries state from one
 * detection to the next, so fallback and unreachable warnings are logged when a state begins, not
 * on every detection.
 */
#include "service/engine.h"

#include "address/localaddress.h"

#include <QFile>
#include <QUrl>
#include <stdexcept>

namespace tolvane::app {

DetectionChoice detectionChoice(const settings::Settings &s)
{
    // The pair is taken as (WhatismyIP, DynDns), so its second field fills dynDns and its first
    // fills whatismyip; any Family other than 6 means IPv4.
    const settings::RadioPair service = settings::appliedRadioPair(s.WhatismyIP, s.DynDns);
    return {s.Router, service.second, service.first, s.LookupFallback,
            s.Family == 6 ? address::Family::IPv6 : address::Family::IPv4};
}

LookupServices lookupServices(const settings::Settings &s)
{
    return {s.DynDnsURL ? address::dynDnsService(*s.DynDnsURL) : address::dynDnsService(),
            s.WhatismyIPURL ? address::whatismyipService(*s.WhatismyIPURL)
                            : address::whatismyipService()};
}

address::LookupLimits lookupLimits(const settings::Settings &s, address::LookupLimits limits)
{
    // Only the total time is replaced; every other limit stays as the caller passed it.
    if (s.LookupTimeLimit)
        limits.totalSeconds = *s.LookupTimeLimit;
    return limits;
}

publish::OutputRequest outputRequest(const settings::Settings &s, const QByteArray &address,
                                     const QString &outputPath)
{
    const settings::RadioPair mode = settings::appliedRadioPair(s.CreateJS, s.UseTemplate);
    publish::OutputRequest request;
    request.address = address;
    request.mode = outputMode(mode.first, mode.second);
    request.comments = s.Comments;
    request.remoteFile = s.File;
    request.templatePath = QString::fromLocal8Bit(s.LocalFile);
    request.outputPath = outputPath;
    return request;
}

publish::UploadRequest uploadRequest(const settings::Settings &s, const QByteArray &password,
                                     const QString &localFile)
{
    publish::UploadRequest request;
    request.host = s.Host;
    request.user = s.Username;
    request.password = password;
    request.directory = s.Directory;
    request.remoteFile = s.File;
    request.localFile = localFile;
    request.passive = s.Passive;
    // Unset pin and key file become empty text rather than staying absent.
    request.tlsPin = s.TLSPin.value_or(QByteArray());
    request.keyFile = QFile::decodeName(s.KeyFile.value_or(QByteArray()));
    request.atomic = s.AtomicUpload;
    return request;
}

QString serviceName(const address::LookupService &service)
{
    const QUrl url(QString::fromLatin1(service.url));
    return url.host().isEmpty() ? QString::fromLatin1(service.url) : url.host();
}

namespace {

QByteArray lookUp(address::AddressLookup &lookup, const DetectionChoice &choice,
                  const address::LookupService &dynDns, const address::LookupService &whatismyip,
                  const LogSink &log, DetectionNotices *notices, QByteArray &failure)
{
    if (!choice.dynDns && !choice.whatismyip) {
        failure = "no lookup service is chosen";
        return address::NoConnectionAddress;
    }
    // DynDns is chosen whenever its flag is set; WhatismyIP then serves only as the fallback.
    const address::LookupService &chosen = choice.dynDns ? dynDns : whatismyip;
    const address::LookupService &other = choice.dynDns ? whatismyip : dynDns;
    const address::LookupResult result =
        address::lookupWithFallback(lookup, chosen, other, choice.fallback, choice.family);
    // A fallback counts only when the other service actually answered.
    const bool fellBack = result.ok && result.answeredBy == address::LookupSource::Other;
    // Logged only at the start of a run of fallbacks; the next line resets the flag whenever the
    // chosen service answers again, and a failed lookup leaves it as it was.
    if (notices && log && fellBack && !notices->fallbackLogged)
        log(QStringLiteral(": Lookup service %1 failed, %2 answered")
                .arg(serviceName(chosen), serviceName(other)));
    if (notices && result.ok)
        notices->fallbackLogged = fellBack;
    if (result.ok)
        return result.address;
    // Gives, for example, "<chosen host>: <reason>; <other host>: <reason>", the second part only
    // when the other service was also asked and failed.
    failure = serviceName(chosen).toLocal8Bit() + ": " + result.chosenFailure;
    if (!result.otherFailure.isEmpty())
        failure += "; " + serviceName(other).toLocal8Bit() + ": " + result.otherFailure;
    return address::NoConnectionAddress;
}

} // namespace

QByteArray detectAddress(address::AddressLookup &lookup, const DetectionChoice &choice,
                         const address::LookupService &dynDns,
                         const address::LookupService &whatismyip, const LogSink &log,
                         DetectionNotices *notices)
{
    QByteArray failure;
    QByteArray found;
    if (choice.router) {
        found = lookUp(lookup, choice, dynDns, whatismyip, log, notices, failure);
    } else {
        // Without a router the machine's own address is used; the text stays empty on success, so
        // the failure recorded below is cleared too.
        found = address::GetLocalAddress(choice.family);
        if (found.isEmpty())
            failure = "the machine's host name gives no address";
    }
    // Written on every detection, so the notices always hold the reason for the latest one, or
    // empty text.
    if (notices)
        notices->failure = failure;
    if (notices && log) {
        if (const std::optional<QByteArray> why = notices->unreachable.check(found)) {
            log(QStringLiteral(": Warning: %1 is %2, which visitors cannot reach%3")
                    .arg(QString::fromLatin1(found), QString::fromLatin1(*why),
                         choice.router ? QString()
                                       : QStringLiteral("; behind a router, tick \"I'm behind "
                                                        "a router\"")));
            // Behind a carrier's NAT, IPv6 is often the one way in. A line of its own, so
            // the warning reads the same on every machine.
            const std::optional<QByteArray> ipv6 = choice.family == address::Family::IPv4
                                                       ? address::globalIPv6Address()
                                                       : std::nullopt;
            // The IPv6 hint is only added when IPv4 is being looked for and the machine has a
            // global IPv6 address.
            if (ipv6)
                log(QStringLiteral(": This machine has the global IPv6 address %1: publishing "
                                   "IPv6 (\"Publish IPv6\", Family=6) would reach visitors")
                        .arg(QString::fromLatin1(*ipv6)));
        }
    }
    return found;
}

publish::OutputMode outputMode(bool script, bool useTemplate)
{
    // Script wins when both buttons are set.
    return script        ? publish::OutputMode::Script
           : useTemplate ? publish::OutputMode::Template
                         : publish::OutputMode::None;
}

void requirePublishable(const QByteArray &address)
{
    // Only empty text is refused here; isNoAddress, which the schedule checks before uploading,
    // also covers the no-connection address.
    if (address.isEmpty())
        throw std::runtime_error("No address was detected, so nothing is uploaded.");
}

QString putLogSuffix(const QString &directory, const QString &remoteFile, const QString &address)
{
    return QStringLiteral(" :PUT ") + directory + QLatin1Char('/') + remoteFile +
           QStringLiteral("   (") + address + QLatin1Char(')');
}

bool uploadWithLog(publish::FtpUpload &ftp, const publish::UploadRequest &request,
                   const QString &address, const LogSink &log, QByteArray *failure)
{
    bool uploaded = false;
    // Only publish::UploadError becomes a logged failure with a reason; any other exception
    // reaches the caller.
    try {
        log(QStringLiteral(" :Connecting"));
        const publish::UploadOutcome outcome = ftp.upload(request);
        if (outcome.renameRefused)
            log(QStringLiteral(": The server refuses to rename files, so the file is replaced "
                               "in place"));
        log(putLogSuffix(QString::fromLocal8Bit(request.directory),
                         QString::fromLocal8Bit(request.remoteFile), address));
        uploaded = true;
    } catch (const publish::UploadError &e) {
        log(QStringLiteral("+++Error"));
        log(QStringLiteral(" :Reason: ") + QString::fromLocal8Bit(e.what()));
        if (failure)
            *failure = e.what();
    }
    // Ending the session cannot fail.
    if (ftp.isConnected())
        ftp.quit();
    return uploaded;
}

QByteArray verifyPublished(address::AddressLookup &fetcher, const QByteArray &url,
                           const QByteArray &sent, const LogSink &log)
{
    QByteArray served;
    try {
        served = fetcher.fetchPage(url);
    } catch (const address::LookupError &e) {
        // A failed fetch returns its own error text, so a non-empty result means either a failed
        // fetch or a mismatch.
        return e.what();
    }
    // The upload goes in ASCII mode, in which a server may store its own line ends.
    const auto lineEnds = [](QByteArray bytes) {
        // The lambda works on a copy; "a\r\nb" (4 bytes) and "a\nb" (3 bytes) both become "a\nb",
        // so line ends rewritten by the server do not count as a mismatch.
        return bytes.replace("\r\n", "\n");
    };
    served = lineEnds(served);
    const QByteArray expected = lineEnds(sent);
    // Sizes are compared first so that the reason can give both byte counts.
    if (served.size() != expected.size())
        return "it serves " + QByteArray::number(served.size()) + " bytes where " +
               QByteArray::number(expected.size()) + " were uploaded";
    if (served != expected)
        return "what it serves differs from what was uploaded";
    if (log)
        log(QStringLiteral(": Verified at ") + QString::fromLocal8Bit(url));
    // Empty text means verified; callers test it with isEmpty.
    return {};
}

QString verifyWarning(const QByteArray &url, const QByteArray &reason)
{
    // Prefixed with ": Warning:" and naming the URL, so that the line reads like the other log
    // lines.
    return QStringLiteral(": Warning: %1 does not serve the uploaded file: %2")
        .arg(QString::fromLocal8Bit(url), QString::fromLocal8Bit(reason));
}

} // namespace tolvane::app
