#include "service/headless.h"

#include "address/addresstext.h"
#include "address/lookup.h"
#include "publish/ftpupload.h"
#include "publish/outputwriter.h"
#include "schedule/publishstate.h"
#include "schedule/scheduler.h"
#include "service/engine.h"
#include "service/hook.h"
#include "service/logstamp.h"
#include "service/paths.h"
#include "settings/inifile.h"
#include "settings/passwordstore.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::app {

namespace {

void writeOut(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // A journal or a pipe reads the lines as they happen.
    std::fflush(stdout);
}

void printLogLine(const QString &suffix)
{
    // Server texts (a directory name, a reply) end up here: on a terminal a control
    // character could move the cursor or rewrite earlier lines.
    QString line = logTimeStamp(QDateTime::currentDateTime(), QLocale::system()) + suffix;
    for (QChar &c : line) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    writeOut(line.toLocal8Bit() + '\n');
}

void printProblem(const QString &text)
{
    std::fputs(qPrintable(QStringLiteral("tolvane: ") + text + QLatin1Char('\n')), stderr);
}

// Why these settings cannot publish, or empty.
QString publishProblem(const settings::Settings &s)
{
    if (s.Host.isEmpty())
        return QStringLiteral("no FTP host is set (Host in [Remote])");
    try {
        publish::parseRemoteHost(s.Host);
    } catch (const publish::UploadError &e) {
        return QStringLiteral("the FTP host %1 cannot be used: %2 (Host in [Remote])")
            .arg(QString::fromLocal8Bit(s.Host), QString::fromLocal8Bit(e.what()));
    }
    if (s.Username.isEmpty())
        return QStringLiteral("no FTP user name is set (Username in [Remote])");
    if (s.File.isEmpty())
        return QStringLiteral("no remote file name is set (File in [Remote])");
    const settings::RadioPair mode = settings::appliedRadioPair(s.CreateJS, s.UseTemplate);
    if (!mode.first && !mode.second)
        return QStringLiteral("neither CreateJS nor UseTemplate is set in [System]");
    if (mode.second) {
        const QString path = QString::fromLocal8Bit(s.LocalFile);
        if (path.isEmpty())
            return QStringLiteral("template mode needs a template (LocalFile in [System])");
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("the template %1 cannot be read").arg(path);
    }
    return {};
}

// Why the service could not read the settings file, or not record what it published
// (saving writes a new file beside it and renames it over the old one); or empty.
QString settingsFileProblem(const QString &path, bool recording)
{
    try {
        settings::readRegularFile(path);
    } catch (const std::exception &e) {
        return QStringLiteral("the settings file %1 cannot be read: %2")
            .arg(path, QString::fromLocal8Bit(e.what()));
    }
    if (!recording)
        return {};
    if (::access(QFile::encodeName(path).constData(), W_OK) != 0)
        return QStringLiteral("the settings file %1 cannot be written: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    // A link is saved through: the new file goes beside the file it leads to.
    const QString folder = QFileInfo(QFileInfo(path).canonicalFilePath()).absolutePath();
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("the folder %1 of the settings file cannot be written: %2")
            .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

// Raised by SIGTERM and SIGINT; the handler may only write to a pipe, the event loop
// does the rest.
int g_stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_stopPipe[1], &byte, 1);
}

bool installStopSignals()
{
    if (g_stopPipe[0] < 0 && ::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

class HeadlessService : public QObject, public schedule::ScheduleHost
{
public:
    HeadlessService(const QString &settingsPath, const settings::Settings &loaded,
                    const QByteArray &password, bool passwordNotLoaded,
                    const HeadlessOptions &options)
        : m_settingsPath(settingsPath), m_settings(loaded), m_password(password),
          m_passwordNotLoaded(passwordNotLoaded), m_options(options),
          m_lookup(new address::AddressLookup(this)), m_ftp(new publish::FtpUpload(this)),
          m_verifier(new address::AddressLookup(this)), m_timer(new QTimer(this)), m_schedule(*this)
    {
        m_lastUploaded = m_settings.LastUploaded;
        m_choice = detectionChoice(m_settings);
        m_services = lookupServices(m_settings);
        m_outputPath = outputPath(m_settingsPath);
        m_lookup->setLimits(lookupLimits(m_settings));
        m_verifier->setLimits(m_lookup->limits());
        m_state.setLastPublishedAddress(m_lastUploaded);
        if (m_settings.Hook) {
            m_hook = new Hook(*m_settings.Hook, &printLogLine, this);
            m_hook->problem();
        }

        m_timer->setInterval(1000);
        m_timer->setTimerType(Qt::PreciseTimer);
        connect(m_timer, &QTimer::timeout, this, [this] { onTick(); });
        connect(m_ftp, &publish::FtpUpload::currentDirectory, this,
                [](const QByteArray &directory) {
                    printLogLine(QStringLiteral(" :CWD ") + QString::fromLocal8Bit(directory));
                });
        connect(m_ftp, &publish::FtpUpload::disconnected, this,
                [] { printLogLine(QStringLiteral(" :Disconnected")); });

        m_stopNotifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, this);
        connect(m_stopNotifier, &QSocketNotifier::activated, this, [this] { onStopRequested(); });
    }

    int run()
    {
        const int status = m_options.once || m_settings.Interval == 0 ? checkOnce() : schedule();
        // A hook still running is let finish, unless the service was told to stop.
        if (m_hook && !m_stopping)
            m_hook->waitForFinished();
        finish();
        // Published but not recorded: the next run would not know, so this one did not end well.
        return status == ExitDone && m_saveFailed ? ExitBadSettings : status;
    }

    // schedule::ScheduleHost
    int interval() const override { return m_settings.Interval; }
    void detectAddress() override
    {
        if (m_lookup->isBusy())
            return;
        m_address =
            tolvane::app::detectAddress(*m_lookup, m_choice, m_services.dynDns,
                                        m_services.whatismyip, &printLogLine, &m_detectionNotices);
        m_state.detected(m_address);
        if (!schedule::isNoAddress(m_address) && m_address == m_lastUploaded) {
            // What visitors did not get at the last upload is read back again.
            if (m_state.isUnverified() && m_settings.PublicURL)
                verify();
            else
                tell(m_state.upToDate());
        }
    }
    QByteArray currentAddress() const override { return m_address; }
    QByteArray detectionFailure() const override { return m_detectionNotices.failure; }
    QByteArray lastUploadedAddress() const override { return m_lastUploaded; }
    void writeOutput(const QByteArray &address) override
    {
        publish::Makefile(outputRequest(m_settings, address, m_outputPath));
        m_writtenAddress = address;
    }
    void upload() override
    {
        // A second upload would race the first on the same server; once stopping, none starts.
        if (m_uploading || m_stopping)
            return;
        // What is sent is the file as written last, and so is the address recorded.
        requirePublishable(m_writtenAddress);
        m_uploading = true;
        m_timer->stop();
        m_uploaded = passwordKnown() && send();
        m_uploading = false;
        // Only a published address counts, and it is kept at once: a restart must not
        // publish it again.
        if (m_uploaded) {
            m_lastUploaded = m_writtenAddress;
            saveLastUploaded();
            tell(m_state.published(m_writtenAddress, QDateTime::currentDateTime()));
            if (m_settings.PublicURL)
                verify();
        } else if (!m_uploadFailure.isEmpty()) {
            tell(m_state.failed(m_uploadFailure));
        }
        m_schedule.rearm();
        if (interval() != 0 && !m_stopping)
            m_timer->start();
    }
    bool isBusy() const override
    {
        return m_lookup->isBusy() || m_uploading || m_verifier->isBusy();
    }
    void notify(Notice notice, const QByteArray &text = {}) override
    {
        printLogLine(schedule::noticeLogSuffix(notice, text));
        if (notice == Notice::CheckFailed)
            tell(m_state.failed(text));
    }
    // Nobody watches a countdown here; a line a second would only fill the journal.
    void showCountdown(int) override {}
    void showManual() override {}
    void startTimer() override
    {
        if (!m_timer->isActive() && !m_stopping)
            m_timer->start();
    }

private:
    // A password the keyring did not give at start is asked for again each time.
    bool passwordKnown()
    {
        if (!m_passwordNotLoaded)
            return true;
        const std::optional<QByteArray> password = settings::reloadPassword(
            settings::PasswordStore(),
            settings::passwordKey(m_settingsPath, m_settings.Host, m_settings.Username));
        if (!password) {
            notify(Notice::CheckFailed, settings::PasswordNotLoadedReason);
            return false;
        }
        m_password = *password;
        m_passwordNotLoaded = false;
        return true;
    }

    // An unknown SFTP host key is refused (no policy set): nobody is there to ask, and the
    // log names the key's fingerprint.
    bool send()
    {
        m_uploadFailure.clear();
        return uploadWithLog(*m_ftp, uploadRequest(m_settings, m_password, m_outputPath),
                             QString::fromLocal8Bit(m_writtenAddress), &printLogLine,
                             &m_uploadFailure);
    }

    // The uploaded file read back from where visitors fetch it. A mismatch is no failed
    // upload (a cache may lag), but the state is failing until a read-back matches.
    void verify()
    {
        QFile output(m_outputPath);
        const QByteArray sent = output.open(QIODevice::ReadOnly) ? output.readAll() : QByteArray();
        const QByteArray reason =
            verifyPublished(*m_verifier, *m_settings.PublicURL, sent, &printLogLine);
        if (reason.isEmpty()) {
            tell(m_state.upToDate());
            return;
        }
        if (!m_state.isUnverified() || reason != m_state.lastFailure())
            printLogLine(verifyWarning(*m_settings.PublicURL, reason));
        tell(m_state.unverified(reason));
    }

    // Each change of the publishing state goes to the hook.
    void tell(const QList<schedule::PublishState::Event> &events)
    {
        if (!m_hook)
            return;
        for (const schedule::PublishState::Event event : events)
            m_hook->run(event,
                        event == schedule::PublishState::Event::Failed
                            ? (m_writtenAddress.isEmpty() ? m_address : m_writtenAddress)
                            : m_state.lastPublishedAddress(),
                        event == schedule::PublishState::Event::Failed ? m_state.lastFailure()
                                                                       : QByteArray());
    }

    int checkOnce()
    {
        detectAddress();
        if (m_stopping)
            return ExitDone;
        if (schedule::isNoAddress(m_address)) {
            notify(Notice::ConnectionLost);
            notify(Notice::NoAddressReason, m_detectionNotices.failure);
            return ExitFailed;
        }
        if (!m_options.force && !m_schedule.needsUpload()) {
            notify(Notice::UpdateNotRequired);
            return ExitDone;
        }
        try {
            writeOutput(m_address);
        } catch (const std::exception &e) {
            notify(Notice::CheckFailed, e.what());
            return ExitFailed;
        }
        if (m_options.dryRun) {
            QFile output(m_outputPath);
            if (!output.open(QIODevice::ReadOnly)) {
                notify(Notice::CheckFailed, "the output file cannot be read back");
                return ExitFailed;
            }
            writeOut(output.readAll());
            return ExitDone;
        }
        upload();
        return m_uploaded || m_stopping ? ExitDone : ExitFailed;
    }

    int schedule()
    {
        // The first address seen: a real one counts as the connection already reported.
        detectAddress();
        const bool real = !m_address.isEmpty() && m_address != address::NoConnectionAddress;
        if (real)
            m_schedule.setConnectionUpLogged();
        if (m_stopping)
            return ExitDone;
        try {
            m_schedule.start();
        } catch (const std::exception &e) {
            // An unattended service goes on: the next check tries again.
            notify(Notice::CheckFailed, e.what());
            m_schedule.rearm();
            startTimer();
        }
        if (m_stopping)
            return ExitDone;
        return QCoreApplication::exec();
    }

    void onTick()
    {
        m_inTick = true;
        try {
            m_schedule.tick();
        } catch (const std::exception &e) {
            notify(Notice::CheckFailed, e.what());
        }
        m_inTick = false;
    }

    void onStopRequested()
    {
        char bytes[16];
        while (::read(g_stopPipe[0], bytes, sizeof bytes) > 0) {
        }
        if (m_stopping)
            return;
        m_stopping = true;
        m_timer->stop();
        // What waits on the network ends now; its caller then finishes as usual.
        m_lookup->abort();
        m_ftp->abort();
        m_verifier->abort();
        leaveWhenIdle();
    }

    // The loop is left from its own level only, never from inside a transfer's wait.
    void leaveWhenIdle()
    {
        if (isBusy() || m_inTick) {
            QTimer::singleShot(10, this, [this] { leaveWhenIdle(); });
            return;
        }
        QCoreApplication::exit(ExitDone);
    }

    void saveLastUploaded()
    {
        try {
            // The file as it is now, so that edits made since the start survive.
            settings::Settings current = settings::loadSettings(m_settingsPath);
            m_saveFailed = false;
            if (current.LastUploaded == m_lastUploaded)
                return;
            current.LastUploaded = m_lastUploaded;
            settings::saveSettings(m_settingsPath, current);
        } catch (const std::exception &e) {
            m_saveFailed = true;
            notify(Notice::CheckFailed, e.what());
        }
    }

    void finish()
    {
        // Each upload saved at once; only a save that failed is tried again.
        if (m_saveFailed && !m_options.once)
            saveLastUploaded();
        // A dry run leaves its output for a look; otherwise nothing stays behind.
        if (!m_options.dryRun)
            QFile::remove(m_outputPath);
    }

    QString m_settingsPath;
    settings::Settings m_settings;
    QByteArray m_password;
    bool m_passwordNotLoaded = false;
    HeadlessOptions m_options;
    address::AddressLookup *m_lookup;
    publish::FtpUpload *m_ftp;
    address::AddressLookup *m_verifier;
    QTimer *m_timer;
    QSocketNotifier *m_stopNotifier = nullptr;
    schedule::Scheduler m_schedule;

    DetectionChoice m_choice;
    DetectionNotices m_detectionNotices;
    LookupServices m_services;
    QString m_outputPath;
    QByteArray m_address;
    QByteArray m_lastUploaded;
    QByteArray m_writtenAddress; // the address in the output file
    QByteArray m_uploadFailure;  // why the last upload failed
    schedule::PublishState m_state;
    Hook *m_hook = nullptr;
    bool m_saveFailed = false;
    bool m_uploading = false;
    bool m_uploaded = false;
    bool m_stopping = false;
    bool m_inTick = false;
};

} // namespace

QByteArray readPasswordFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // Without blocking: a pipe or a device in its place must not hold the service.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("the password file " + name.toStdString() + " cannot be read");
    struct stat info = {};
    // The mode of the file opened, not of whatever the name points to a moment later.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::runtime_error("the password file " + name.toStdString() +
                                 " is not a regular file");
    }
    if (info.st_size > settings::MaxSettingsFileBytes) {
        ::close(fd);
        throw std::runtime_error("the password file " + name.toStdString() +
                                 " is too large to hold a password");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        throw std::runtime_error("the password file " + name.toStdString() +
                                 " can be read or changed by others; make it readable by its "
                                 "owner only (chmod 600)");
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        throw std::runtime_error("the password file " + name.toStdString() + " cannot be read");
    QByteArray password = file.readLine(4096);
    while (password.endsWith('\n') || password.endsWith('\r'))
        password.chop(1);
    if (password.isEmpty())
        throw std::runtime_error("the password file " + name.toStdString() + " is empty");
    return password;
}

int runHeadless(const CommandLine &commandLine)
{
    const HeadlessOptions &options = commandLine.headless;
    const QString path = settingsPath(commandLine);
    if (!QFileInfo::exists(path)) {
        printProblem(QStringLiteral("the settings file %1 does not exist").arg(path));
        return ExitBadSettings;
    }
    if (const QString problem = settingsFileProblem(path, !options.dryRun); !problem.isEmpty()) {
        printProblem(problem);
        return ExitBadSettings;
    }
    const settings::Settings loaded = settings::loadSettings(path);
    if (const QString problem = publishProblem(loaded); !problem.isEmpty()) {
        printProblem(path + QStringLiteral(": ") + problem);
        return ExitBadSettings;
    }

    QByteArray password;
    bool passwordNotLoaded = false;
    if (options.passwordFile) {
        try {
            password = readPasswordFile(*options.passwordFile);
        } catch (const std::exception &e) {
            printProblem(QString::fromLocal8Bit(e.what()));
            return ExitBadSettings;
        }
    } else {
        const settings::PasswordStore store;
        const settings::LoadedPassword found = settings::loadPassword(
            store, settings::passwordKey(path, loaded.Host, loaded.Username), loaded);
        password = settings::EnDeCrypt(found.scrambled);
        // A keyring still locked after login answers later: each check asks again.
        passwordNotLoaded = found.notLoaded;
        if (found.notLoaded)
            printLogLine(QString::fromLatin1(settings::KeyringSilentNotice));
        if (settings::passwordExposed(path, found))
            printLogLine(QString::fromLatin1(settings::ExposedPasswordNotice));
    }
    // An SFTP key file logs in without a password.
    if (password.isEmpty() && !passwordNotLoaded && !loaded.KeyFile) {
        printProblem(path + QStringLiteral(": no password is set; give one with "
                                           "--password-file FILE or keep it in the keyring"));
        return ExitBadSettings;
    }

    if (!installStopSignals()) {
        printProblem(QStringLiteral("the stop signals cannot be handled"));
        return ExitFailed;
    }
    HeadlessOptions effective = options;
    // A dry run publishes nothing, so a schedule would have nothing to wait for.
    if (effective.dryRun)
        effective.once = true;
    HeadlessService service(path, loaded, password, passwordNotLoaded, effective);
    return service.run();
}

} // namespace tolvane::app
