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
    static KeyringCall *const entry = []() -> KeyringCall * {
        try {
            return plugins::moduleFunction<KeyringCall>(plugins::KeyringModule, KeyringCallSymbol);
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

PasswordToSave storePassword(const PasswordStore &store, const QString &key,
                             const QByteArray &password, bool remember, const QString &previousKey)
{
    if (!previousKey.isEmpty() && previousKey != key)
        store.remove(previousKey);
    if (!remember || password.isEmpty()) {
        store.remove(key);
        return {};
    }
    if (store.store(key, password).answered())
        return {};
    return {EnDeCrypt(password), true};
}

LoadedPassword loadPassword(const PasswordStore &store, const QString &key,
                            const Settings &settings)
{
    if (!settings.Password.isEmpty())
        return {settings.Password, PasswordSource::SettingsFile, false};
    if (!settings.SavePass)
        return {};
    const KeyringReply reply = store.load(key);
    if (reply.status == KeyringStatus::Done)
        return {EnDeCrypt(reply.password), PasswordSource::Keyring, true};
    return {{}, PasswordSource::None, reply.answered()};
}

bool passwordExposed(const QString &settingsPath, const LoadedPassword &loaded)
{
    struct stat st;
    return loaded.source == PasswordSource::SettingsFile &&
           ::stat(QFile::encodeName(settingsPath).constData(), &st) == 0 &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

} // namespace tolvane::settings
