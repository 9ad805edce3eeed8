/*
 * Keeps remembered passwords in the desktop keyring, with the settings file as fallback, and reads
 * them back. Every PasswordStore call passes through call to the entry of a separately loaded
 * keyring module, which is looked up on first use and kept; without that module, each reply keeps
 * its default NoKeyring status. savePassword writes the settings file before it touches the
 * keyring. loadPassword prefers a scrambled value already in the file over the keyring, and
 * passwordExposed checks the file's permission bits.
 */
#include "settings/passwordstore.h"

#include "plugins/module.h"
#include "settings/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcSettings, "tolvane.settings", QtWarningMsg)

namespace tolvane::settings {

namespace {

// The keyring module's entry, looked up once; null when it cannot be loaded, which is
// said once. An installation without its keyring module works as one without a keyring.
KeyringCall *keyringEntry()
{
    // The function-local static is set up once; a failed load stays cached as null, so its warning
    // shows once.
    static KeyringCall *const entry = []() -> KeyringCall * {
        try {
            return plugins::moduleFunction<KeyringCall>(plugins::keyringModule(),
                                                        KeyringCallSymbol);
        } catch (const std::exception &e) {
            qCWarning(lcSettings) << "keyring: cannot load the keyring module:" << e.what();
            return nullptr;
        }
    }();
    return entry;
}

KeyringReply call(KeyringOperation operation, const QString &key, const QByteArray &password,
                  std::chrono::milliseconds timeout)
{
    // With no entry, the reply stays NoKeyring, which is not answered().
    KeyringReply reply;
    if (KeyringCall *const entry = keyringEntry())
        entry(static_cast<int>(operation), key, password, timeout.count(), reply);
    return reply;
}

} // namespace

KeyringReply PasswordStore::store(const QString &key, const QByteArray &password) const
{
    return call(KeyringOperation::Store, key, password, m_timeout);
}

KeyringReply PasswordStore::load(const QString &key) const
{
    return call(KeyringOperation::Load, key, {}, m_timeout);
}

KeyringReply PasswordStore::remove(const QString &key) const
{
    return call(KeyringOperation::Remove, key, {}, m_timeout);
}

QString passwordKey(const QString &settingsPath, const QByteArray &host, const QByteArray &user)
{
    // Percent-encoded, so that any bytes give a distinct, readable key.
    return QStringLiteral("ftp://%1@%2 %3")
        .arg(QString::fromLatin1(user.toPercentEncoding()),
             QString::fromLatin1(host.toPercentEncoding()),
             QDir::cleanPath(QFileInfo(settingsPath).absoluteFilePath()));
}

bool savePassword(const PasswordStore &store, const PasswordToSave &password,
                  const SettingsWriter &writeSettings)
{
    // The file first: when it cannot be saved, nothing below happens.
    writeSettings({});
    const auto removePrevious = [&] {
        // The old entry goes only when it differs, so the entry just written is never removed.
        if (!password.previousKey.isEmpty() && password.previousKey != password.key)
            store.remove(password.previousKey);
    };
    // Forgetting needs no password, so an unknown one is forgotten as well.
    if (!password.remember || (password.known && password.password.isEmpty())) {
        store.remove(password.key);
        removePrevious();
        return false;
    }
    // Remembered but unknown: the file already holds an empty value, and the keyring entry is left
    // alone.
    if (!password.known)
        return false;
    // Any answer counts as stored; what the removals return is ignored.
    if (store.store(password.key, password.password).answered()) {
        removePrevious();
        return false;
    }
    // The keyring took nothing, so the file is written again with the scrambled password.
    writeSettings(EnDeCrypt(password.password));
    return true;
}

LoadedPassword loadPassword(const PasswordStore &store, const QString &key,
                            const Settings &settings, bool askKeyring)
{
    // A value in the file wins. The keyring is only probed, and only with askKeyring and SavePass
    // set.
    if (!settings.Password.isEmpty()) {
        LoadedPassword loaded{settings.Password, PasswordSource::SettingsFile, false};
        if (askKeyring && settings.SavePass) {
            loaded.keyringAnswered = keyringAnswers(store, key);
            loaded.onlyObfuscated = !loaded.keyringAnswered;
        }
        return loaded;
    }
    if (!settings.SavePass)
        return {};
    const KeyringReply reply = store.load(key);
    if (reply.status == KeyringStatus::Done)
        return {EnDeCrypt(reply.password), PasswordSource::Keyring, true};
    // NotFound is answered but empty. NoAnswer sets notLoaded. NoKeyring sets neither.
    LoadedPassword loaded{{}, PasswordSource::None, reply.answered()};
    loaded.notLoaded = reply.status == KeyringStatus::NoAnswer;
    return loaded;
}

std::optional<QByteArray> reloadPassword(const PasswordStore &store, const QString &key)
{
    const KeyringReply reply = store.load(key);
    // NotFound yields an empty password, not nullopt.
    if (!reply.answered())
        return std::nullopt;
    return reply.password;
}

bool keyringAnswers(const PasswordStore &store, const QString &key)
{
    return store.load(key).answered();
}

bool passwordExposed(const QString &settingsPath, const LoadedPassword &loaded)
{
    struct stat st;
    // Any group or other permission bit counts. A failed stat gives false.
    return loaded.source == PasswordSource::SettingsFile &&
           ::stat(QFile::encodeName(settingsPath).constData(), &st) == 0 &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

} // namespace tolvane::settings
