// quorvex-core: the core service, run in the foreground. It brings the core
// up through its core modes and runs it until SIGTERM, SIGINT or SIGHUP (unless
// started with it ignored), a start-up failure or the end of one of its
// long-lived threads.
//
// Exit code 0 after a stop signal or --help, 1 on a failure, 2 for an
// argument it does not know, 3 when another core runs on the installation,
// 4 when whether one does cannot be told; `quorvex-core --help` tells the
// rest, --stop included. A run says why it
// ended: a failure in one "ERROR: " line on standard error that names what
// to look at, and, once the log is open, any end short of a kill in the
// log's last line, "Core stopped" (7296).

#include "common/base/basethread.h"
#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "common/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "core/startup/core.h"
#include "core/startup/corecomponents.h"
#include "platform/files/files.h"
#include "platform/log/servicelog.h"
#include "platform/settings/installationlock.h"
#include "platform/settings/settingsorigin.h"
#include "platform/settings/settingssource.h"
#include "platform/system/cryptoatexit.h"
#include "platform/system/heapmemory.h"
#include "platform/system/stopsignalpipe.h"
#include "tools/core/coreend.h"
#include "tools/core/coreleftovers.h"
#include "tools/core/corelock.h"
#include "tools/core/coreprogramapplication.h"
#include "tools/core/coreprogramusage.h"
#include "tools/core/corestopcommand.h"
#include "tools/core/postgresinfowatcher.h"
#include "tools/core/stopsignalwatcher.h"

#include <QByteArray>
#include <QDir>
#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QMetaObject>
#include <QPair>
#include <QSettings>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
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

QString hintOf(const std::exception &e)
{
    if (const auto *error = dynamic_cast<const vrk::Exception *>(&e))
        return error->hint();
    if (const auto *error = dynamic_cast<const Log::LoggerException *>(&e))
        return error->hint();
    return QString();
}

// A reason and what to look at for it, as one text.
QString withHint(const QString &reason, const QString &hint)
{
    return hint.isEmpty() ? reason : QStringLiteral("%1 (%2)").arg(reason, hint);
}

// The settings, checked; the logger is set up later by reload().
std::unique_ptr<vrk::core::CoreConfigLoader> openCoreConfig(QSettings &source, const QString &path)
{
    if (source.status() != QSettings::NoError)
        throw vrk::ConfigException(QStringLiteral("Can't read config from %1").arg(path));
    vrk::core::CoreConfigLoader::validate(source);
    return std::make_unique<vrk::core::CoreConfigLoader>(source);
}

// Whoever started the core sees why it stops without opening the log, which
// may not be set up (the logger keys are optional) or may not be reached.
// One line, the only one of the run that starts with "ERROR: ".
void reportStop(const QString &reason)
{
    print(stderr, QStringLiteral("ERROR: %1\n").arg(reason.simplified()));
}

// The log's last line, whatever ended the run: a reader of the log (or the
// start script) finds why the core stopped there, rather than weighing the
// ERROR lines that the stop itself caused.
void logStopped(int exitCode, const QString &reason)
{
    VRK_LOG(exitCode == 0 ? Log::LevelInfo : Log::LevelError, 7296, kCategory, "Core stopped",
            logField("reason", reason.simplified()), logField("exitCode", exitCode));
}

// How this run ended, for `--stop`, which waits for the end of a process
// that is not its child: written while the lock is still held, so a --stop
// that saw this process end reads its own.
void recordEnd(const QString &runtimeFolder, int exitCode, const QString &reason)
{
    vrk::tools::recordEnd(runtimeFolder, QCoreApplication::applicationPid(), exitCode, reason);
}

// 0 when this process now owns the installation, else its exit code, the
// reason printed. Taken before the log is opened: a second core must leave
// the first one's log, nginx, cluster and files as they are.
int lockInstallation(vrk::platform::InstallationLock &lock, const vrk::core::CoreConfigLoader &config)
{
    QVector<vrk::platform::InstallationLock::LockFolder> folders;
    QString error;
    try {
        folders = vrk::tools::lockFolders(config);
    } catch (const vrk::ConfigException &e) {
        // A run-time folder that is refused is refused as the lock's folder.
        error = e.message();
    }
    if (error.isEmpty()) {
        switch (lock.acquire(folders, QLatin1String(vrk::tools::kInstallationLockName), &error)) {
        case vrk::platform::InstallationLock::Result::Held:
            return 0;
        case vrk::platform::InstallationLock::Result::HeldElsewhere: {
            const QString pid = lock.holder() > 0 ? QString::number(lock.holder()) : QStringLiteral("unknown");
            reportStop(QStringLiteral("Another quorvex-core (pid %1) runs on this installation and holds %2;"
                                      " this one stops without touching anything")
                           .arg(pid, lock.path()));
            return vrk::tools::kExitInstallationInUse;
        }
        case vrk::platform::InstallationLock::Result::Unseen:
            // Neither "another core runs" nor a failure of its own: a look
            // that could not see.
            reportStop(QStringLiteral("Cannot tell whether another quorvex-core runs on this installation, so this "
                                      "one stops without touching anything: %1")
                           .arg(error));
            return vrk::tools::kExitInstallationUnknown;
        case vrk::platform::InstallationLock::Result::Failed:
            break;
        }
    }
    reportStop(QStringLiteral("Cannot lock the installation: %1").arg(error));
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

// What to look at for a refusal's message and hint (see
// CoreConfigLoader::whereToLook).
using WhereToLook = std::function<QString(const QString &message, const QString &hint)>;

// Logs the thread's end and gives the reason of the stop.
QString endedThreadReason(QThread *thread, const WhereToLook &whereToLook)
{
    const auto *base = qobject_cast<vrk::BaseThread *>(thread);
    const QString name = thread->metaObject()->className();
    if (base && base->failure()) {
        VRK_LOG(Log::LevelError, 7292, kCategory, "A core thread ended on an error, the core stops",
                logField("thread", name), logField("error", base->failure()->message()));
        return withHint(QStringLiteral("A core thread ended on an error, the core stops: %1: %2")
                            .arg(name, base->failure()->message()),
                        whereToLook(base->failure()->message(), base->failure()->hint()));
    }
    VRK_LOG(Log::LevelError, 7292, kCategory, "A core thread ended, the core stops", logField("thread", name));
    return QStringLiteral("A core thread ended, the core stops: %1").arg(name);
}

} // namespace

// Blocks up to this size come from the heap, and its top keeps up to the
// other after a free: a few replies' worth.
constexpr int kHeapMmapBytes = 4 << 20;
constexpr int kHeapTrimBytes = 8 << 20;

int main(int argc, char **argv)
{
    // Before any thread: each REST request runs on a thread of its own,
    // and unbounded, every one of them would keep a heap arena's peak.
    vrk::platform::boundHeapArenas(2);
    // A list of thousands of items builds megabytes of answer on every
    // call: kept for the next call rather than faulted in anew each time.
    // The trim after the requests gives the main heap's back; a thread's
    // arena keeps at most its top's share.
    vrk::platform::keepHeapForReuse(kHeapMmapBytes, kHeapTrimBytes);
    vrk::platform::keepCryptoStateAtExit();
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
    const QString settingsPath = vrk::platform::settingsPath();
    const std::unique_ptr<QSettings> settings = vrk::platform::openSettings(settingsPath);
    // A refused value's key goes with the settings file at every stage,
    // not only while the settings are checked.
    const WhereToLook whereToLook = [&settings, &settingsPath](const QString &message, const QString &hint) {
        return vrk::core::CoreConfigLoader::whereToLook(*settings, settingsPath, message, hint);
    };
    try {
        config = openCoreConfig(*settings, settingsPath);
        // Found as the core finds it, from the same settings. The tools a
        // stop of what a core left runs, and the paths it reads, want the
        // application object.
        if (arguments.action == vrk::tools::CoreArguments::Stop) {
            QCoreApplication app(argc, argv);
            // As long as the core's stop may take with the same settings.
            return vrk::tools::stopRunningCore(*config, int(vrk::core::Core::longestStopMs(*config)));
        }
        if (arguments.action == vrk::tools::CoreArguments::StopLeftovers) {
            QCoreApplication app(argc, argv);
            const vrk::tools::LeftoverStop stop = vrk::tools::stopWhatACoreLeft(*config, vrk::tools::kStopWaitMs);
            if (stop.exitCode != 0)
                reportStop(stop.failure);
            return stop.exitCode;
        }
        if (const int refused = lockInstallation(installationLock, *config))
            return refused;
        // An earlier core's end, which a --stop of this one must not read.
        vrk::platform::removeEntry(
            QDir(config->runtimeDirectory()).absoluteFilePath(QLatin1String(vrk::tools::kCoreEndName)));
        config->reload();
    } catch (const std::exception &e) {
        // Without settings there is no log yet: the console is all there is.
        // The settings file is named, or where none was found.
        const QString key = hintOf(e);
        reportStop(withHint(errorText(e), key.isEmpty() ? vrk::platform::settingsOrigin(*settings, settingsPath)
                                                        : whereToLook(errorText(e), key)));
        return 1;
    }

    vrk::tools::CoreProgramApplication app(argc, argv);
    vrk::platform::ServiceLog service(QStringLiteral("quorvex-core"));
    // Qt's network module registers these on the thread of its first
    // request, and two threads' first requests race on the check: the loser
    // prints a warning on the console. Registered here, before any thread.
    qRegisterMetaType<QPair<QByteArray, QByteArray>>();
    qRegisterMetaType<QList<QPair<QByteArray, QByteArray>>>();

    vrk::core::CoreComponents *components = nullptr;
    std::unique_ptr<vrk::core::Core> core;
    try {
        auto parts = std::make_unique<vrk::core::CoreComponents>(config.get());
        components = parts.get();
        core = std::make_unique<vrk::core::Core>(std::move(parts));
    } catch (const std::exception &e) {
        VRK_LOG(Log::LevelError, 7291, kCategory, "Cannot build the core", logField("error", errorText(e)));
        const QString reason = withHint(QStringLiteral("Cannot build the core: %1").arg(errorText(e)),
                                        whereToLook(errorText(e), hintOf(e)));
        reportStop(reason);
        recordEnd(config->runtimeDirectory(), 1, reason);
        logStopped(1, reason);
        return 1;
    }

    EndedThread ended;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&ended] { ended.quitting(); });
    ended.watch(components->frontEnd().thread());
    for (QThread *thread : components->moduleThreads())
        ended.watch(thread);

    // The first stop signal: its number, and whether a failure had ended the
    // run before it came; 0 while none came. One value, so that the two are
    // read together.
    std::atomic<int> signalled{0};
    constexpr int kFailedBefore = 0x100;
    vrk::core::Core *const corePointer = core.get();
    // Said with the signal: what --stop waits for, and an operator may.
    const qint64 longestStopMs = vrk::core::Core::longestStopMs(*config);
    vrk::tools::StopSignalWatcher stopSignals([&signalled, &ended, &app, corePointer, longestStopMs](int signo) {
        // Looked at first: a failure recorded from now on may be the stop's
        // own doing (a log-in cut short), and is no reason of its own.
        const int first = signo | (app.failure().isEmpty() ? 0 : kFailedBefore);
        int none = 0;
        // Whoever stops the core may say it again until it has ended; the
        // first signal has done all a stop needs, and a quit posted again
        // must not reach whatever loop the stop itself runs.
        if (!signalled.compare_exchange_strong(none, first))
            return;
        VRK_LOG(Log::LevelInfo, 7293, kCategory, "Stop signal received", logField("signal", signo),
                logField("longestStopMs", longestStopMs));
        ended.quitting();
        // Ends a start-up wait that blocks the main thread; the quit is
        // taken once the loop runs again.
        corePointer->requestStop();
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QString signalError;
    if (!stopSignals.begin(&signalError)) {
        VRK_LOG(Log::LevelError, 7291, kCategory, "Cannot build the core", logField("error", signalError));
        const QString reason = QStringLiteral("Cannot build the core: %1").arg(signalError);
        reportStop(reason);
        core->stop();
        core.reset();
        recordEnd(config->runtimeDirectory(), 1, reason);
        logStopped(1, reason);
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

    int exitCode = 1;
    QString reason;
    const QString failure = app.failure();
    const int stop = signalled.load();
    const int signo = stop & ~kFailedBefore;
    if (!failure.isEmpty() && (signo == 0 || (stop & kFailedBefore))) {
        // Mostly a failed start; any slot of this thread may have thrown it.
        VRK_LOG(Log::LevelError, 7290, kCategory, "Core stopped on an error", logField("error", failure));
        reason = withHint(QStringLiteral("Core stopped on an error: %1").arg(failure),
                          whereToLook(failure, app.failureHint()));
    } else if (QThread *thread = ended.thread()) {
        reason = endedThreadReason(thread, whereToLook);
    } else if (signo != 0) {
        // Once a stop signal has come the run ends as a stop, whatever the
        // steps it cut short report.
        if (!failure.isEmpty())
            VRK_LOG(Log::LevelError, 7297, kCategory, "A step failed after the stop signal, the core stops as asked",
                    logField("error", failure));
        reason = QStringLiteral("Stop signal %1 (%2)").arg(signo).arg(vrk::platform::StopSignalPipe::signalName(signo));
        exitCode = 0;
    } else {
        // Nothing here quits the loop otherwise; should anything else, the
        // run still ends with a reason.
        reason = QStringLiteral("The core's event loop ended without a stop signal");
    }
    // Said before the stop, which may take a while: the reason is known now.
    if (exitCode != 0)
        reportStop(reason);

    core->stop();
    const QString stopFailure = core->stopFailure();
    stopSignals.end();
    core.reset();
    // "Stopped" only once the end of what the core ran was seen.
    if (!stopFailure.isEmpty()) {
        reason = QStringLiteral("%1, but %2").arg(reason, stopFailure);
        if (exitCode == 0) {
            exitCode = 1;
            reportStop(reason);
        } else {
            // Its ERROR line is out already, and stays the only one.
            print(stderr, QStringLiteral("The stop that followed failed too: %1\n").arg(stopFailure.simplified()));
        }
    }
    recordEnd(config->runtimeDirectory(), exitCode, reason);
    logStopped(exitCode, reason);
    return exitCode;
}
