/*
 * Decides, through libcurl options and callbacks on a transfer's handle, whether the remote server
 * is the one meant. For SFTP, checkSshHostKey points libcurl at known_hosts and at onHostKey. That
 * callback runs on the worker thread and records the shown key and a verdict. For an unknown key
 * it posts the check's askEvent and waits, under the check's mutex, until give() answers, the
 * transfer is aborted or answerSeconds pass. For FTPS, trustTlsPeer picks authority checking or a
 * pin, and hooks the TLS context so that the pin of the leaf certificate lands in a thread-local
 * pointer.
 */
#include "publish/hosttrust.h"

#include "net/transfer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <chrono>
#include <cstring>
#include <openssl/ssl.h>
#include <openssl/x509.h>

Q_LOGGING_CATEGORY(lcHostTrust, "tolvane.publish", QtWarningMsg)

namespace tolvane::publish {

QByteArray sshFingerprint(const QByteArray &keyBlob)
{
    QByteArray digest = QCryptographicHash::hash(keyBlob, QCryptographicHash::Sha256).toBase64();
    // A SHA-256 digest is 32 bytes, so its base64 is 44 characters ending in one '='. Stripping it
    // leaves the 43 characters ssh prints after "SHA256:".
    while (digest.endsWith('='))
        digest.chop(1);
    return "SHA256:" + digest;
}

namespace detail {

namespace {

int onHostKey(CURL *, const curl_khkey *, const curl_khkey *found, curl_khmatch match,
              void *clientp)
{
    auto *check = static_cast<SshHostCheck *>(clientp);
    // A non-zero len means key holds the raw blob. A zero len means key is zero-terminated base64
    // text, which is decoded so shownKey is always the raw blob.
    check->shownKey = found->len ? QByteArray(found->key, qsizetype(found->len))
                                 : QByteArray::fromBase64(QByteArray(found->key));
    if (match == CURLKHMATCH_OK) {
        check->verdict = HostKeyVerdict::Known;
        return CURLKHSTAT_FINE;
    }
    if (match == CURLKHMATCH_MISMATCH) {
        // Someone may be in between: never up to the user.
        check->verdict = HostKeyVerdict::Mismatch;
        return CURLKHSTAT_REJECT;
    }

    check->verdict = HostKeyVerdict::Unknown;
    check->transfer->post(check->askEvent, check->shownKey);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(check->answerSeconds);
    // The lock stays held except while waiting, and give() takes the same mutex. Once gaveUp is
    // set here, a late give() sees it and writes nothing to known_hosts.
    std::unique_lock lock(check->mutex);
    while (!check->answer) {
        if (check->transfer->abortRequested() || std::chrono::steady_clock::now() >= deadline) {
            check->gaveUp = true;
            return CURLKHSTAT_REJECT;
        }
        // Waking every 100 ms lets the loop notice an abort or the deadline even when nothing
        // notifies. With answerSeconds 100, it gives up after at most about 100.1 seconds.
        check->answered.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (*check->answer != HostKeyAnswer::Trust)
        return CURLKHSTAT_REJECT;
    check->verdict = HostKeyVerdict::Trusted;
    return CURLKHSTAT_FINE;
}

// Appended by hand: rewriting the file from libssh2's reading of it would drop the lines it
// does not understand (certificate authorities, newer key types).
void addToKnownHosts(const QString &path, const HostKeyQuestion &question,
                     const QByteArray &keyBlob)
{
    const QString folder = QFileInfo(path).absolutePath();
    // Owner-only permissions are set only on a folder this call created; an existing folder keeps
    // its own.
    if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile file(path);
    const bool existed = file.exists();
    if (file.open(QIODevice::ReadWrite | QIODevice::Append)) {
        if (!existed)
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QByteArray line;
        // If the file's last byte is not a newline, one goes first, so the new entry does not join
        // the last line. This is why the file opens ReadWrite and not only Append.
        if (file.size() > 0 && file.seek(file.size() - 1) && file.read(1) != "\n")
            line += '\n';
        // Port 22 writes the bare host; any other port writes "[host]:port", as in "[host]:2222
        // ssh-ed25519 <base64>".
        line +=
            (question.port == 22 ? question.host
                                 : "[" + question.host + "]:" + QByteArray::number(question.port)) +
            " " + question.keyType + " " + keyBlob.toBase64() + "\n";
        file.write(line);
    }
    if (!file.isOpen() || file.error() != QFileDevice::NoError)
        qCWarning(lcHostTrust) << "cannot add the host key to" << path << file.errorString();
}

// What the FTPS server showed, whether or not it passes: on a failure the user is told
// the pin, to decide whether to trust it. Set for the worker thread's handshakes.
thread_local QByteArray *t_shownPin = nullptr;

QByteArray publicKeyPin(X509 *cert)
{
    unsigned char *der = nullptr;
    // With a null output pointer, i2d_X509_PUBKEY allocates the DER buffer itself, and
    // OPENSSL_free releases it. The pin hashes that SubjectPublicKeyInfo, the form
    // CURLOPT_PINNEDPUBLICKEY compares.
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n <= 0)
        return {};
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char *>(der), n), QCryptographicHash::Sha256);
    OPENSSL_free(der);
    return "sha256//" + digest.toBase64();
}

int onVerifyPeer(int preverified, X509_STORE_CTX *store)
{
    if (t_shownPin) {
        if (X509 *leaf = X509_STORE_CTX_get0_cert(store))
            *t_shownPin = publicKeyPin(leaf);
    }
    return preverified; // the verdict stays libcurl's and OpenSSL's
}

CURLcode onSslContext(CURL *, void *sslctx, void *clientp)
{
    auto *ctx = static_cast<SSL_CTX *>(sslctx);
    // The caller's buffer is published thread-locally, because onVerifyPeer gets no user pointer.
    // The current verify mode is kept, and only the callback is added.
    t_shownPin = static_cast<QByteArray *>(clientp);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &onVerifyPeer);
    return CURLE_OK;
}

} // namespace

QByteArray sshKeyType(const QByteArray &blob)
{
    if (blob.size() < 4)
        return {};
    // The length prefix is a big-endian 32-bit number. For example, bytes 00 00 00 0b followed by
    // "ssh-ed25519" give those 11 bytes. Zero, over 64, or more than the blob holds gives empty.
    const quint32 n = (quint32(uchar(blob[0])) << 24) | (quint32(uchar(blob[1])) << 16) |
                      (quint32(uchar(blob[2])) << 8) | quint32(uchar(blob[3]));
    if (n == 0 || n > 64 || qsizetype(n) > blob.size() - 4)
        return {};
    return blob.mid(4, qsizetype(n));
}

HostKeyQuestion hostKeyQuestion(const QByteArray &host, long port, const QByteArray &keyBlob)
{
    HostKeyQuestion question;
    question.host = host;
    question.port = port;
    question.keyType = sshKeyType(keyBlob);
    question.fingerprint = sshFingerprint(keyBlob);
    return question;
}

void SshHostCheck::give(HostKeyAnswer given, const HostKeyQuestion &question,
                        const QByteArray &keyBlob)
{
    std::lock_guard lock(mutex);
    if (gaveUp)
        return; // the login ended meanwhile: the key was not taken, so not remembered
    if (given == HostKeyAnswer::Trust)
        addToKnownHosts(knownHostsFile, question, keyBlob);
    answer = given;
    answered.notify_all();
}

void checkSshHostKey(net::Transfer &transfer, SshHostCheck &check)
{
    check.transfer = &transfer;
    CURL *curl = transfer.handle();
    const QByteArray knownHosts = QFile::encodeName(check.knownHostsFile);
    curl_easy_setopt(curl, CURLOPT_SSH_KNOWNHOSTS, knownHosts.constData());
    curl_easy_setopt(curl, CURLOPT_SSH_KEYFUNCTION, &onHostKey);
    curl_easy_setopt(curl, CURLOPT_SSH_KEYDATA, &check);
}

void acceptOnlySshHostKey(net::Transfer &transfer, const QByteArray &keyBlob)
{
    // The libcurl option takes the bare base64 digest, so the seven characters of "SHA256:" are
    // cut off.
    const QByteArray digest = sshFingerprint(keyBlob).mid(int(std::strlen("SHA256:")));
    curl_easy_setopt(transfer.handle(), CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, digest.constData());
}

void trustTlsPeer(net::Transfer &transfer, const QByteArray &pin, QByteArray *shownPin)
{
    CURL *curl = transfer.handle();
    // Without a pin, the chain must reach a known authority, and VERIFYHOST 2 requires the
    // certificate's name to match the host.
    if (pin.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
        // A self-signed certificate has no authority to check it: the key itself is what
        // the user chose to trust, and nothing but that key passes.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pin.constData());
    }
    // This is set in both branches, so the shown pin is recorded even when the pin or chain check
    // fails.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, shownPin);
}

} // namespace detail

} // namespace tolvane::publish
