/*
 * Ties detection, output and upload together for one publishing round: which address to publish,
 * which output mode to use, and how an upload is logged. Detection and upload turn their own
 * exceptions into plain results, a fixed address or false, so callers do not see those exceptions.
 */
#include "app/engine.h"

#include "address/localaddress.h"

namespace tolvane::app {

QByteArray detectAddress(address::AddressLookup &lookup, const DetectionChoice &choice,
                         const address::LookupService &dynDns,
                         const address::LookupService &whatismyip)
{
    // Without the router choice, the machine's own IPv4 address is used and no service is asked.
    if (!choice.router)
        return address::GetLocalAddress();
    try {
        // dynDns wins when both services are chosen; there is no fallback to the other service
        // here.
        if (choice.dynDns)
            return lookup.fetch(dynDns);
        if (choice.whatismyip)
            return lookup.fetch(whatismyip);
        // Thrown so that having no service chosen ends in the same catch as a failed lookup.
        throw address::LookupError("no lookup service chosen");
    } catch (const address::LookupError &) {
        return address::NoConnectionAddress;
    }
}

publish::OutputMode outputMode(bool script, bool useTemplate)
{
    return script        ? publish::OutputMode::Script
           : useTemplate ? publish::OutputMode::Template
                         : publish::OutputMode::None;
}

QString putLogSuffix(const QString &directory, const QString &remoteFile, const QString &address)
{
    return QStringLiteral(" :PUT ") + directory + QLatin1Char('/') + remoteFile +
           QStringLiteral("   (") + address + QLatin1Char(')');
}

bool uploadWithLog(publish::FtpUpload &ftp, const publish::UploadRequest &request,
                   const QString &address, const LogSink &log)
{
    bool uploaded = false;
    try {
        log(QStringLiteral(" :Connecting"));
        ftp.upload(request);
        log(putLogSuffix(QString::fromLocal8Bit(request.directory),
                         QString::fromLocal8Bit(request.remoteFile), address));
        uploaded = true;
    } catch (const publish::UploadError &e) {
        log(QStringLiteral("+++Error"));
        log(QStringLiteral(" :Reason: ") + QString::fromLocal8Bit(e.what()));
    }
    // Ending the session cannot fail.
    if (ftp.isConnected())
        ftp.quit();
    return uploaded;
}

} // namespace tolvane::app
