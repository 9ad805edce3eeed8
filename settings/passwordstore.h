#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

namespace tolvane::settings {

struct Settings;

// The service name the passwords are filed under in the desktop keyring.
inline constexpr char KeyringService[] = "Tolvane";

// Long enough for a keyring that is busy starting, short enough that a missing one does
// not hold up start-up or closing for long.
inline constexpr std::chrono::milliseconds DefaultKeyringTimeout{4000};

enum class KeyringStatus {
    Done,      // stored, read or removed
    NotFound,  // the keyring answered: it holds no such entry
    NoAnswer,  // a keyring is there but did not answer in time (locked, a prompt open)
    NoKeyring, // there is none, or it refused
};

struct KeyringReply
{
    KeyringStatus status = KeyringStatus::NoKeyring;
    QByteArray password; // load only, when Done

    bool answered() const
    {
        return status == KeyringStatus::Done || status == KeyringStatus::NotFound;
    }
};

enum class KeyringOperation { Store, Load, Remove };

// The keyring module's one entry: the operation on `key` (the password only for Store)
// within the time-out, its answer in `reply`.
using KeyringCall = void(int operation, const QString &key, const QByteArray &password,
                         long long timeoutMs, KeyringReply &reply);
inline constexpr char KeyringCallSymbol[] = "tolvane_keyring_call";

// The password in the desktop keyring (Secret Service, KWallet) through QtKeychain. Each
// call waits for its answer in a nested event loop, at most the time-out; a keyring that
// does not answer by then (no session bus, a locked keyring waiting on a prompt, an event
// loop the keyring library cannot use) counts as none. A call made while an earlier one
// has still not been answered answers NoKeyring at once, as it would only queue behind it.
// The keyring client lives in a module of its own, loaded at the first call.
class PasswordStore
{
public:
    explicit PasswordStore(std::chrono::milliseconds timeout = DefaultKeyringTimeout)
        : m_timeout(timeout)
    {}

    KeyringReply store(const QString &key, const QByteArray &password) const;
    KeyringReply load(const QString &key) const;
    KeyringReply remove(const QString &key) const;

private:
    std::chrono::milliseconds m_timeout;
};

// The keyring entry for one account of one settings file, so that several settings files
// (several sites) keep their passwords apart.
QString passwordKey(const QString &settingsPath, const QByteArray &host, const QByteArray &user);

// The line the caller logs once when a remembered password could only be scrambled into
// the settings file.
inline constexpr char ObfuscatedPasswordNotice[] =
    ": No keyring available, the saved password is only obfuscated";

// Where a password goes at saving, for one account of one settings file.
struct PasswordToSave
{
    QString key;         // the account's keyring entry now
    QString previousKey; // the account's entry as loaded; it goes when host or user changed
    QByteArray password;
    bool remember = false;
    // False while a password remembered in a keyring that did not answer is still unknown:
    // remembered, its keyring entry then stays as it is.
    bool known = true;
};

// Writes the settings file with the given value for Settings::Password; throws when it
// cannot be saved.
using SettingsWriter = std::function<void(const QByteArray &iniPassword)>;

// Saves the settings file first and only then changes the keyring, so that a save that
// fails (and with it the close) leaves the keyring as it was. Remembered: into the keyring
// under key, the file's value empty; where no keyring takes it, the file is written once
// more with the password scrambled, and the result is true (the caller logs
// ObfuscatedPasswordNotice). Not remembered: the file's value empty, the entries removed.
bool savePassword(const PasswordStore &store, const PasswordToSave &password,
                  const SettingsWriter &writeSettings);

enum class PasswordSource { None, SettingsFile, Keyring };

struct LoadedPassword
{
    QByteArray scrambled; // as Settings::Password would hold it; EnDeCrypt gives the password
    PasswordSource source = PasswordSource::None;
    bool keyringAnswered = false; // false also when the keyring was not asked
    // Remembered in a keyring that is there but did not answer in time: the password is
    // not known yet, which is not the same as none. Ask again when it is needed.
    bool notLoaded = false;
    // Scrambled in the file, remembered, and no keyring answered to move it to.
    bool onlyObfuscated = false;
};

// The line the caller logs once when the keyring did not give the remembered password.
inline constexpr char KeyringSilentNotice[] =
    ": Keyring did not answer; the saved password was not loaded";

// Why a password that was not loaded cannot be used yet.
inline constexpr char PasswordNotLoadedReason[] =
    "The keyring did not answer, so the saved password was not loaded. Unlock the keyring "
    "and try again.";

// The password for the loaded settings. A scrambled value in the file (written before
// the keyring was used, or when it was missing) is the password; the next save moves it
// to the keyring, and with askKeyring the keyring is asked whether it is there to take
// it. An empty value with SavePass set asks the keyring.
LoadedPassword loadPassword(const PasswordStore &store, const QString &key,
                            const Settings &settings, bool askKeyring = false);

// Asks the keyring again for a password it did not give before: the password (empty when
// the keyring holds none), or nullopt while it still gives no answer.
std::optional<QByteArray> reloadPassword(const PasswordStore &store, const QString &key);

// True when a keyring answers now.
bool keyringAnswers(const PasswordStore &store, const QString &key);

// The line the caller logs once when the settings file it read a scrambled password from
// can be read by others; saving makes the file its owner's alone.
inline constexpr char ExposedPasswordNotice[] =
    ": Warning: others can read the settings file, which holds the password only "
    "obfuscated; saving makes it readable by you alone";

// True when the password came from the settings file and others may read that file.
bool passwordExposed(const QString &settingsPath, const LoadedPassword &loaded);

} // namespace tolvane::settings
