// quorvex-core: the core service, run in the foreground. It brings the core
// up through its core modes and runs it until SIGTERM or SIGINT, a start-up
// failure or the end of one of its long-lived threads.
//
// Exit code 0 after a stop signal or --help, 1 on a failure (its reason on
// standard error, and in the log once that is open), 2 for an argument it
// does not know, 3 when another core runs on the installation;
// `quorvex-core --help` tells the rest.

#include "common/base/basethread.h"
#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "common/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "core/startup/core.h"
#include "core/startup/corecomponents.h"
#include "platform/log/servicelog.h"
#include "platform/settings/installationlock.h"
#include "platform/settings/settingssource.h"
#include "tools/core/coreprogramapplication.h"
#include "tools/core/coreprogramusage.h"
#include "tools/core/postgresinfowatcher.h"
#include "tools/core/stopsignalwatcher.h"

#include <QFile>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

namespace {

const char kCategory[] = "core.main";

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString errorText(const std::exception &e)
{
    if (const auto *error = dynamic_cast<const vrk::Exception *>(&e))
        return error->message();
    return QString::fromLocal8Bit(e.what());
}

// The settings, checked; the logger is set up later by reload().
std::unique_ptr<vrk::core::CoreConfigLoader> openCoreConfig(const QString &path)
{
    std::unique_ptr<QSettings> source = vrk::platform::openSettings(path);
    if (!source || source->status() != QSettings::NoError)
        throw vrk::ConfigException(QStringLiteral("Can't read config from %1").arg(path));
    vrk::core::CoreConfigLoader::validate(*source);
    return std::make_unique<vrk::core::CoreConfigLoader>(*source);
}

// 0 when this process now owns the installation, else its exit code, the
// reason printed. Taken before the log is opened: a second core must leave
// the first one's log, nginx, cluster and files as they are.
int lockInstallation(vrk::platform::InstallationLock &lock, const vrk::core::CoreConfigLoader &config)
{
    using vrk::platform::Links;
    // Every folder two cores of one installation would share: the sockets,
    // the connection record, the cluster. The settings may reach the last
    // two through links.
    const QVector<vrk::platform::InstallationLock::LockFolder> folders{
        {config.runtimeDirectory(), Links::Refuse},
        {config.installationFolder(), Links::Follow},
        {config.dataDirectory(), Links::Follow},
    };
    QString error;
    switch (lock.acquire(folders, QLatin1String(vrk::tools::kInstallationLockName), &error)) {
    case vrk::platform::InstallationLock::Result::Held:
        return 0;
    case vrk::platform::InstallationLock::Result::HeldElsewhere: {
        const QString pid = lock.holder() > 0 ? QString::number(lock.holder()) : QStringLiteral("unknown");
        print(stderr, QStringLiteral("ERROR: Another quorvex-core (pid %1) runs on this installation and holds %2;"
                                     " this one stops without touching anything\n")
                          .arg(pid, lock.path()));
        return vrk::tools::kExitInstallationInUse;
    }
    case vrk::platform::InstallationLock::Result::Failed:
        break;
    }
    print(stderr, QStringLiteral("ERROR: Cannot lock the installation: %1\n").arg(error));
    return 1;
}

// The first listed thread that ended on its own, before the application
// began to quit; the threads quit by the shutdown are no cause.
class EndedThread
{
public:
    void watch(QThread *thread)
    {
        // Direct: recorded on the ending thread, before its finished
        // reaches the application's quit.
        QObject::connect(thread, &QThread::finished, thread, [this, thread] {
            QThread *none = nullptr;
            if (!m_quitting.load())
                m_thread.compare_exchange_strong(none, thread);
        }, Qt::DirectConnection);
    }
    void quitting() { m_quitting.store(true); }
    QThread *thread() const { return m_thread.load(); }

private:
    std::atomic<bool> m_quitting{false};
    std::atomic<QThread *> m_thread{nullptr};
};

// Whoever started the core sees why it stops without opening the log, which
// may not be set up (the logger keys are optional) or may not be reached.
// One line; the refusals before the log say theirs where they happen.
void reportStop(const QString &reason)
{
    print(stderr, QStringLiteral("ERROR: %1\n").arg(reason.simplified()));
}

void logEndedThread(QThread *thread)
{
    const auto *base = qobject_cast<vrk::BaseThread *>(thread);
    const QString name = thread->metaObject()->className();
    if (base && base->failure()) {
        VRK_LOG(Log::LevelError, 7292, kCategory, "A core thread ended on an error, the core stops",
                logField("thread", name), logField("error", base->failure()->message()));
        reportStop(QStringLiteral("A core thread ended on an error, the core stops: %1: %2")
                       .arg(name, base->failure()->message()));
    } else {
        VRK_LOG(Log::LevelError, 7292, kCategory, "A core thread ended, the core stops", logField("thread", name));
        reportStop(QStringLiteral("A core thread ended, the core stops: %1").arg(name));
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Before the settings: help must not need them.
    const vrk::tools::CoreArguments arguments = vrk::tools::parseCoreArguments(argc, argv);
    if (arguments.action == vrk::tools::CoreArguments::Help) {
        print(stdout, vrk::tools::coreProgramUsage());
        return 0;
    }
    if (arguments.action == vrk::tools::CoreArguments::Invalid) {
        print(stderr, QStringLiteral("quorvex-core: unknown argument '%1'; see quorvex-core --help\n")
                          .arg(arguments.offending));
        return 2;
    }

    std::unique_ptr<vrk::core::CoreConfigLoader> config;
    // Held until the process ends.
    vrk::platform::InstallationLock installationLock;
    try {
        config = openCoreConfig(vrk::platform::settingsPath());
        if (const int refused = lockInstallation(installationLock, *config))
            return refused;
        config->reload();
    } catch (const std::exception &e) {
        // Without settings there is no log yet: the console is all there is.
        print(stderr, errorText(e) + QLatin1Char('\n'));
        return 1;
    }

    vrk::tools::CoreProgramApplication app(argc, argv);
    vrk::platform::ServiceLog service(QStringLiteral("quorvex-core"));

    vrk::core::CoreComponents *components = nullptr;
    std::unique_ptr<vrk::core::Core> core;
    try {
        auto parts = std::make_unique<vrk::core::CoreComponents>(config.get());
        components = parts.get();
        core = std::make_unique<vrk::core::Core>(std::move(parts));
    } catch (const std::exception &e) {
        VRK_LOG(Log::LevelError, 7291, kCategory, "Cannot build the core", logField("error", errorText(e)));
        reportStop(QStringLiteral("Cannot build the core: %1").arg(errorText(e)));
        return 1;
    }

    EndedThread ended;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&ended] { ended.quitting(); });
    ended.watch(components->frontEnd().thread());
    for (QThread *thread : components->moduleThreads())
        ended.watch(thread);

    std::atomic<bool> signalled{false};
    vrk::core::Core *const corePointer = core.get();
    vrk::tools::StopSignalWatcher stopSignals([&signalled, &ended, corePointer](int signo) {
        VRK_LOG(Log::LevelInfo, 7293, kCategory, "Stop signal received", logField("signal", signo));
        signalled.store(true);
        ended.quitting();
        // Ends a start-up wait that blocks the main thread; the quit is
        // taken once the loop runs again.
        corePointer->requestStop();
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QString signalError;
    if (!stopSignals.begin(&signalError)) {
        VRK_LOG(Log::LevelError, 7291, kCategory, "Cannot build the core", logField("error", signalError));
        reportStop(QStringLiteral("Cannot build the core: %1").arg(signalError));
        core->stop();
        return 1;
    }

    // Both start-up slots run from the event loop, so that an error they
    // throw reaches the application object.
    std::unique_ptr<vrk::tools::PostgresInfoWatcher> infoWatcher;
    if (QFile::exists(config->postgresInfoFilePath()) || QFile::exists(config->postgresSharedInfoFilePath())) {
        QMetaObject::invokeMethod(corePointer, [corePointer] {
            corePointer->initPostgresService();
            corePointer->initMigrationMode_slot();
        }, Qt::QueuedConnection);
    } else {
        // Said once, so that whoever reads the log knows what the core waits for.
        VRK_LOG(Log::LevelInfo, 7295, kCategory, "Waiting for the database connection settings",
                logField("file", config->postgresInfoFilePath()));
        QMetaObject::invokeMethod(corePointer, qOverload<>(&vrk::core::Core::initNoDBMode_slot), Qt::QueuedConnection);
        // Stands in for the saving of the database settings: whoever writes
        // the connection-information file has saved them.
        infoWatcher = std::make_unique<vrk::tools::PostgresInfoWatcher>(
            config->installationFolder(),
            QStringList{config->postgresInfoFilePath(), config->postgresSharedInfoFilePath()});
        vrk::GlobalAsset *asset = &components->globalAsset();
        QObject::connect(infoWatcher.get(), &vrk::tools::PostgresInfoWatcher::written, asset, [asset] {
            VRK_LOG(Log::LevelInfo, 7294, kCategory, "Database connection settings saved");
            emit asset->savePgConfigurationDone_signal(true);
        }, Qt::QueuedConnection);
        QMetaObject::invokeMethod(infoWatcher.get(), &vrk::tools::PostgresInfoWatcher::begin, Qt::QueuedConnection);
    }

    app.exec();
    ended.quitting();
    infoWatcher.reset();

    int exitCode = signalled.load() ? 0 : 1;
    const QString failure = app.failure();
    if (!failure.isEmpty()) {
        // Mostly a failed start; any slot of this thread may have thrown it.
        VRK_LOG(Log::LevelError, 7290, kCategory, "Core stopped on an error", logField("error", failure));
        reportStop(QStringLiteral("Core stopped on an error: %1").arg(failure));
        exitCode = 1;
    } else if (QThread *thread = ended.thread()) {
        logEndedThread(thread);
        exitCode = 1;
    }

    core->stop();
    stopSignals.end();
    core.reset();
    return exitCode;
}
