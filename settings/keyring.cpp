// The keyring module: the desktop keyring through QtKeychain, behind the one entry the
// password store calls.

#include "settings/passwordstore.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>
#include <qt6keychain/keychain.h>
#include <type_traits>

Q_LOGGING_CATEGORY(lcKeyring, "tolvane.settings", QtWarningMsg)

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
        qCDebug(lcKeyring) << "keyring: an earlier request is still unanswered";
        // Never started, so it never finishes to delete itself.
        delete job;
        return {KeyringStatus::NoAnswer, {}};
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
            qCDebug(lcKeyring) << "keyring:" << done->error() << done->errorString();
        loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    job->start();
    if (!finished) // some back ends answer at once
        loop.exec();
    if (!finished) {
        qCDebug(lcKeyring) << "keyring: no answer within" << timeout.count() << "ms";
        ++unansweredJobs;
        QObject::connect(job, &QKeychain::Job::finished, job, [] { --unansweredJobs; });
        return {KeyringStatus::NoAnswer, {}};
    }
    return reply;
}

QKeychain::Job *jobFor(KeyringOperation operation, const QByteArray &password)
{
    const QString service = QLatin1String(KeyringService);
    switch (operation) {
    case KeyringOperation::Store: {
        auto job = new QKeychain::WritePasswordJob(service);
        job->setBinaryData(password);
        return job;
    }
    case KeyringOperation::Load:
        return new QKeychain::ReadPasswordJob(service);
    case KeyringOperation::Remove:
        return new QKeychain::DeletePasswordJob(service);
    }
    return nullptr;
}

} // namespace

} // namespace tolvane::settings

extern "C" Q_DECL_EXPORT void tolvane_keyring_call(int operation, const QString &key,
                                                   const QByteArray &password, long long timeoutMs,
                                                   tolvane::settings::KeyringReply &reply)
{
    using namespace tolvane::settings;
    static_assert(std::is_same_v<decltype(tolvane_keyring_call), KeyringCall>);
    QKeychain::Job *const job = jobFor(static_cast<KeyringOperation>(operation), password);
    reply = job ? run(job, key, std::chrono::milliseconds(timeoutMs)) : KeyringReply{};
}
