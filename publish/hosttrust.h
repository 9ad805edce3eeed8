#pragma once

// Whether the server at the other end is the one the user means: the SSH host key against
// known_hosts (and the user, for a key not met before), the FTPS server's certificate or
// the key pinned for it. No libcurl or OpenSSL type shows here: the window includes this.

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace tolvane::net {
class Transfer;
}

namespace tolvane::publish {

// An SFTP server whose key is not yet in known_hosts.
struct HostKeyQuestion
{
    QByteArray host;
    long port = 22;
    QByteArray keyType;     // as in known_hosts: "ssh-ed25519", "ecdsa-sha2-nistp256", ...
    QByteArray fingerprint; // "SHA256:<base64>", as ssh shows it
};

enum class HostKeyAnswer { Refuse, Trust };
// Called on the thread that runs upload(), while the login waits; may show a dialog.
// Trust adds the key to known_hosts.
using HostKeyPolicy = std::function<HostKeyAnswer(const HostKeyQuestion &)>;

// What became of the SSH server's key in one login.
enum class HostKeyVerdict {
    Unchecked, // no login got that far, or the key was pinned
    Known,     // in known_hosts
    Mismatch,  // known_hosts has another key for the host
    Unknown,   // not in known_hosts, and not trusted
    Trusted,   // not in known_hosts, and the user trusted it
};

// The SSH fingerprint of a public key blob: "SHA256:" and the unpadded base64 digest.
QByteArray sshFingerprint(const QByteArray &keyBlob);

namespace detail {

// The type name an SSH key blob starts with (a length-prefixed string), or empty.
QByteArray sshKeyType(const QByteArray &blob);

HostKeyQuestion hostKeyQuestion(const QByteArray &host, long port, const QByteArray &keyBlob);

// One SFTP login's check of the server's key. libcurl's callback fills it in on the
// transfer's worker thread; the rest is read once perform() has returned.
struct SshHostCheck
{
    QString knownHostsFile;
    int answerSeconds = 0; // how long an unknown key waits for give()
    int askEvent = 0;      // posted to the transfer, with the key blob, for an unknown key

    HostKeyVerdict verdict = HostKeyVerdict::Unchecked;
    QByteArray shownKey; // the key blob the server showed
    bool gaveUp = false; // the login stopped waiting for an answer: cancelled or too late

    // Called on the transfer's own thread with the answer to the question askEvent
    // asked. Trust adds the key to known_hosts, unless the login has stopped waiting.
    void give(HostKeyAnswer answer, const HostKeyQuestion &question, const QByteArray &keyBlob);

    // For the callback: where to ask, and where the answer waits.
    net::Transfer *transfer = nullptr;
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<HostKeyAnswer> answer;
};

// The next SFTP login of the transfer checks the server's key against known_hosts: a
// known key passes, another key for the host fails, and an unknown one is posted as the
// check's askEvent and waits for its answer.
void checkSshHostKey(net::Transfer &transfer, SshHostCheck &check);
// The next SFTP login lets this key pass and no other, without asking anyone.
void acceptOnlySshHostKey(net::Transfer &transfer, const QByteArray &keyBlob);

// The next FTPS session takes the server's key if it has this pin ("sha256//<base64>"),
// or, without one, a certificate a known authority signed for the host. Either way the
// pin of the key the server showed goes to shownPin (on the worker thread), so that a
// failure can name it.
void trustTlsPeer(net::Transfer &transfer, const QByteArray &pin, QByteArray *shownPin);

} // namespace detail

} // namespace tolvane::publish
