#include "settings/passwordstore.h"

#include "settings/settings.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>
#include <qt6keychain/keychain.h>

Q_LOGGING_CATEGORY(lcSettings, "tolvane.settings", QtWarningMsg)

namespace tolvane::settings {

namespace {

// Jobs that timed out but have not finished. QtKeychain runs one job at a time, so a
// new one would wait behind them. The UI thread is the only one that uses the store.
int unansweredJobs = 0;

KeyringStatus statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return KeyringStatus::Done;
    case QKeychain::EntryNotFound:
        return KeyringStatus::NotFound;
    default:
        return KeyringStatus::NoKeyring;
    }
}

KeyringReply run(QKeychain::Job *job, const QString &key, std::chrono::milliseconds timeout)
{
    job->setKey(key);
    job->setAutoDelete(true);
    if (unansweredJobs > 0) {
        qCDebug(lcSettings) << "keyring: an earlier request is still unanswered";
        // Never started, so it never finishes to delete itself.
        delete job;
        return {};
    }

    KeyringReply reply;
    bool finished = false;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *done) {
        finished = true;
        reply.status = statusOf(done->error());
        if (reply.status == KeyringStatus::Done)
            if (auto read = qobject_cast<QKeychain::ReadPasswordJob *>(done))
                reply.password = read->binaryData();
        if (reply.status == KeyringStatus::NoKeyring)
            qCDebug(lcSettings) << "keyring:" << done->error() << done->errorString();
        loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    job->start();
    if (!finished) // some back ends answer at once
        loop.exec();
    if (!finished) {
        qCDebug(lcSettings) << "keyring: no answer within" << timeout.count() << "ms";
        ++unansweredJobs;
        QObject::connect(job, &QKeychain::Job::finished, job, [] { --unansweredJobs; });
        return {};
    }
    return reply;
}

} // namespace

KeyringReply PasswordStore::store(const QString &key, const QByteArray &password) const
{
    auto job = new QKeychain::WritePasswordJob(QLatin1String(KeyringService));
    job->setBinaryData(password);
    return run(job, key, m_timeout);
}

KeyringReply PasswordStore::load(const QString &key) const
{
    return run(new QKeychain::ReadPasswordJob(QLatin1String(KeyringService)), key, m_timeout);
}

KeyringReply PasswordStore::remove(const QString &key) const
{
    return run(new QKeychain::DeletePasswordJob(QLatin1String(KeyringService)), key, m_timeout);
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

} // namespace tolvane::settings
