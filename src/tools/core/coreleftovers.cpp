#include "tools/core/coreleftovers.h"

#include "common/base/exception.h"
#include "common/rest/frontend/restbackend.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresservice.h"
#include "core/startup/corecomponents.h"
#include "platform/nginx/nginxleftovers.h"
#include "platform/nginx/nginxworkeraccount.h"
#include "platform/postgres/clustermaking.h"
#include "platform/postgres/clustersocket.h"
#include "platform/postgres/clusterserver.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/postgres/postgresservicecontrol.h"
#include "platform/settings/installationlock.h"
#include "platform/settings/installationowner.h"
#include "platform/system/processlook.h"
#include "platform/system/signaldisposition.h"
#include "tools/core/coreend.h"
#include "tools/core/corelock.h"
#include "tools/core/coreprogramusage.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <cstdio>

namespace vrk::tools {

namespace {

// The core's own bounds for the same stops.
constexpr int kClusterStopSeconds = 60;
constexpr int kNginxQuitMs = 5000;
constexpr int kNginxKillMs = 5000;
constexpr int kMakingStopMs = 5000;
// What a look could not see of a making, or of a start of the server: its
// processes end by themselves a moment after the core that ran them.
constexpr int kUndecidedEndMs = 10000;
// A start of the server under way writes its process id file a moment after
// pg_ctl launched it; looked for this often.
constexpr int kStartWaitMs = 30000;
constexpr int kStartLookMs = 20;
// A lock let go and taken by another between two looks is looked at again,
// a few times at the most.
constexpr int kLockTakes = 3;

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString listed(const QList<platform::NginxLeftovers::Process> &processes)
{
    QStringList names;
    for (const platform::NginxLeftovers::Process &process : processes) {
        const QString pid = QStringLiteral("process %1").arg(process.pid);
        names << (process.title.isEmpty() ? pid : QStringLiteral("%1 (%2)").arg(pid, process.title));
    }
    return names.join(QStringLiteral(", "));
}

// Empty once nothing of nginx's runs, else the ERROR text. What could not
// be told from another account's process is left alone and named: nothing
// is said to be stopped that was not seen.
QString stopNginx(const core::CoreConfigLoader &config)
{
    const QString configDirectory = core::CoreComponents::configDirectoryOf(config.dataDirectory());
    const platform::NginxLeftovers leftovers(rest::RestBackend::frontendPaths(config, configDirectory));
    const platform::NginxLeftovers::Found found = leftovers.find();
    if (found.ours.isEmpty() && found.undecided.isEmpty()) {
        print(stdout, QStringLiteral("No nginx of this installation runs"));
        return QString();
    }
    QStringList failed;
    if (!found.ours.isEmpty()) {
        print(stdout, QStringLiteral("nginx of this installation still runs: %1").arg(listed(found.ours)));
        if (leftovers.stop(found.ours, kNginxQuitMs, kNginxKillMs)) {
            print(stdout, QStringLiteral("nginx of this installation has stopped"));
        } else {
            const QList<platform::NginxLeftovers::Process> left = leftovers.find().ours;
            failed << QStringLiteral("nginx of this installation still runs after %1 s: %2; end it as root")
                          .arg(QString::number((kNginxQuitMs + kNginxKillMs) / 1000),
                               left.isEmpty() ? listed(found.ours) : listed(left));
        }
    }
    for (const platform::NginxLeftovers::Process &process : found.undecided) {
        failed << QStringLiteral("%1 may be nginx of this installation, but %2, so it was left alone")
                      .arg(listed({process}), process.why);
    }
    if (!found.undecided.isEmpty()) {
        failed << QStringLiteral("run --stop-leftovers as the installation's account with CAP_SYS_PTRACE and a "
                                 "/proc that shows every process, or end it yourself once you know it is this "
                                 "installation's nginx");
    }
    return failed.join(QStringLiteral("; "));
}

// Once no nginx of the installation runs: whatever a worker left running as
// the workers' account. Empty once none runs, else the ERROR text.
QString endWorkersAccount(const core::CoreConfigLoader &config)
{
    const QString configDirectory = core::CoreComponents::configDirectoryOf(config.dataDirectory());
    const QString prefix = rest::RestBackend::frontendPaths(config, configDirectory).prefix;
    using Account = platform::NginxWorkerAccount;
    // Inactive where this is not root. One that is missing has no process;
    // one refused was never used.
    const Account workers = Account::forWorkers(prefix, Account::Resolve);
    if (!workers.isValid() || !workers.isActive())
        return QString();
    const QString missing = workers.missingMeans();
    if (!missing.isEmpty())
        return missing;
    QString error;
    const platform::NginxAccountHold hold = platform::NginxAccountHold::take(workers, &error);
    if (!hold.isHeld())
        return error;
    const Account::Ending ending = workers.endOthers(kNginxKillMs);
    for (const Account::Process &process : ending.ended) {
        print(stdout, QStringLiteral("Ended process %1 (%2) of the account %3 that nginx's workers run as, which held "
                                     "it %4")
                          .arg(process.pid)
                          .arg(process.title.isEmpty() ? QStringLiteral("?") : process.title, workers.name(), process.how));
    }
    if (ending.unnamedEnded > 0)
        print(stdout, QStringLiteral("%1 task(s) of the account %2 that nginx's workers run as ended beyond the "
                                     "ones named, by the kernel's count")
                          .arg(ending.unnamedEnded)
                          .arg(workers.name()));
    for (const Account::Process &process : ending.unreaped) {
        print(stdout, QStringLiteral("Process %1 of the account %2 has ended, but its parent, process %3, has not "
                                     "taken its end: it runs and holds nothing")
                          .arg(process.pid)
                          .arg(workers.name())
                          .arg(process.parent));
    }
    if (ending.beyond > 0)
        print(stdout, QStringLiteral("%1 task(s) of the account %2 run outside this process's PID namespace (another "
                                     "container, or the host), out of its reach and it out of theirs: end them "
                                     "there")
                          .arg(ending.beyond)
                          .arg(workers.name()));
    return ending.error;
}

// "process 12, process 13 (postgres --single ...)".
QString processList(const QList<platform::ClusterMaking::Process> &processes)
{
    QStringList names;
    for (const platform::ClusterMaking::Process &process : processes) {
        const QString pid = QStringLiteral("process %1").arg(process.pid);
        names << (process.title.isEmpty() ? pid : QStringLiteral("%1 (%2)").arg(pid, process.title));
    }
    return names.join(QStringLiteral(", "));
}

// What of found could not be looked at and still ran after the wait for it
// to end by itself (what names it), each named, then what to do: look again
// with the rights to see, or end it once its folder (folders) proves it.
void nameUndecided(const platform::ClusterMaking::Found &found, const QString &what, const QString &folders,
                   QStringList &failed)
{
    for (const platform::ClusterMaking::Process &process : qAsConst(found.undecided))
        failed << QStringLiteral("process %1 may be %2, but %3, and it still ran %4 s later, so it was left alone")
                      .arg(process.pid)
                      .arg(what, process.why)
                      .arg(kUndecidedEndMs / 1000);
    if (!found.undecided.isEmpty())
        failed << QStringLiteral("run --stop-leftovers as root with CAP_SYS_PTRACE and a /proc that shows every "
                                 "process, or end such a process yourself once readlink /proc/<pid>/cwd, run so, "
                                 "names %1")
                      .arg(folders);
}

// Empty once no making of the cluster that a first start began runs, else
// the ERROR text. A making is known by the folder it works in, which only
// it makes; one whose folder could not be seen is left alone and named.
QString stopMaking(const core::CoreConfigLoader &config)
{
    platform::ClusterMaking::Found found =
        platform::ClusterMaking::find(platform::ClusterMaking::foldersIn(config.dataDirectory()));
    QStringList failed;
    if (!found.ours.isEmpty()) {
        QStringList running;
        for (const platform::ClusterMaking::Process &process : found.ours)
            running << QStringLiteral("process %1 (%2)").arg(process.pid).arg(process.title);
        print(stdout, QStringLiteral("The making of the database cluster still runs: %1")
                          .arg(running.join(QStringLiteral(", "))));
        QString error;
        if (platform::ClusterMaking::stop(found, kMakingStopMs, &error))
            print(stdout, QStringLiteral("The making of the database cluster has stopped"));
        else
            failed << QStringLiteral("the making of the database cluster: %1").arg(error);
    }
    if (!found.undecided.isEmpty()) {
        print(stdout, QStringLiteral("%1 may be the making of the database cluster but could not be looked at: "
                                     "waiting up to %2 s for it to end by itself")
                          .arg(processList(found.undecided))
                          .arg(kUndecidedEndMs / 1000));
        platform::ClusterMaking::waitForUndecided(found, kUndecidedEndMs);
    }
    nameUndecided(found, QStringLiteral("the making of the database cluster"),
                  QStringLiteral("a folder .initdb-<token> in %1 or %2")
                      .arg(QDir(config.dataDirectory()).absoluteFilePath(QStringLiteral("pg_data.new")),
                           QDir(config.dataDirectory()).absoluteFilePath(QStringLiteral("pg_data"))),
                  failed);
    return failed.join(QStringLiteral("; "));
}

QString clusterFolderOf(const core::CoreConfigLoader &config)
{
    return QDir(config.dataDirectory()).absoluteFilePath(QStringLiteral("pg_data"));
}

bool allEnded(const QList<platform::ClusterMaking::Process> &processes)
{
    for (const platform::ClusterMaking::Process &process : processes) {
        if (!platform::processlook::ended(process.pidfd))
            return false;
    }
    return true;
}

// What of the starts cut short still runs in their folders: pg_ctl, and
// the server it launched, by the programs they run too.
platform::ClusterMaking::Found findStarts(const core::CoreConfigLoader &config)
{
    return platform::PostgresServiceControl::findStarts(QDir(config.dataDirectory()).absolutePath(),
                                                        QDir(config.postgresDirectory()).absolutePath());
}

// A start of the cluster's server that a core killed meanwhile left: pg_ctl
// and the server it launched work in the start's own folder until the server
// has moved into its cluster folder and written its process id file, so
// such a start is known by that folder and the program it runs, and
// waited for until its server can be proven and stopped as any other, or
// until it has ended. The processes found, for endStart.
platform::ClusterMaking::Found waitForStart(const core::CoreConfigLoader &config)
{
    platform::ClusterMaking::Found found = findStarts(config);
    if (found.ours.isEmpty() && found.undecided.isEmpty())
        return found;
    if (!found.ours.isEmpty())
        print(stdout, QStringLiteral("A start of the database cluster's server was under way: %1; waiting up to %2 s "
                                     "for its server to write its process id file")
                          .arg(processList(found.ours))
                          .arg(kStartWaitMs / 1000));
    if (!found.undecided.isEmpty())
        print(stdout, QStringLiteral("%1 may be a start of the database cluster's server but could not be looked at: "
                                     "waiting up to %2 s for its server to write its process id file, or for it to "
                                     "end by itself")
                          .arg(processList(found.undecided))
                          .arg(kStartWaitMs / 1000));
    const QString cluster = clusterFolderOf(config);
    const QDeadlineTimer deadline(kStartWaitMs);
    while (!deadline.hasExpired()
           && platform::ClusterServer::look(cluster).proof != platform::ClusterServer::Proof::Server
           && !(allEnded(found.ours) && allEnded(found.undecided)))
        QThread::msleep(kStartLookMs);
    return found;
}

// Empty once nothing of the start found runs after its server's stop, else
// the ERROR text: pg_ctl ends a moment after the server it waits for, and
// whatever of the start still runs in its folder is ended.
QString endStart(const core::CoreConfigLoader &config, platform::ClusterMaking::Found &found)
{
    QStringList failed;
    if (!found.ours.isEmpty()) {
        const QDeadlineTimer deadline(kUndecidedEndMs);
        for (const platform::ClusterMaking::Process &process : qAsConst(found.ours))
            platform::processlook::endedWithin(process.pidfd, deadline);
        if (!allEnded(found.ours)) {
            QString error;
            if (platform::ClusterMaking::stop(found, kMakingStopMs, &error))
                print(stdout, QStringLiteral("What was left of the start of the database cluster's server was ended"));
            else
                failed << QStringLiteral("the start of the database cluster's server: %1").arg(error);
        }
    }
    if (!found.undecided.isEmpty())
        platform::ClusterMaking::waitForUndecided(found, kUndecidedEndMs);
    nameUndecided(found, QStringLiteral("a start of the database cluster's server"),
                  QStringLiteral("a folder quorvex-pgctl-<token> in %1").arg(QDir(config.dataDirectory()).absolutePath()),
                  failed);
    return failed.join(QStringLiteral("; "));
}

// Whether one of processes is one of among, by pid.
bool anyOf(const QList<platform::ClusterMaking::Process> &processes, const QList<platform::ClusterMaking::Process> &among)
{
    for (const platform::ClusterMaking::Process &process : processes) {
        for (const platform::ClusterMaking::Process &other : among) {
            if (other.pid == process.pid)
                return true;
        }
    }
    return false;
}

// The folders of starts cut short go with what they hold once nothing of a
// start runs there any more (what still does was named, and its folder
// tells what it is); a folder no start of this account made stays, and is
// said. What could not be looked at and began after the first look (the
// logger of the server just stopped, which outlives it a moment) is given
// the same time to end by itself; what was waited for already, and still
// runs, keeps the folders at once.
void removeStartFolders(const core::CoreConfigLoader &config, const platform::ClusterMaking::Found &waited)
{
    const QDeadlineTimer deadline(kUndecidedEndMs);
    for (;;) {
        platform::ClusterMaking::Found left = findStarts(config);
        if (!left.ours.isEmpty() || anyOf(left.undecided, waited.undecided))
            return;
        if (left.undecided.isEmpty())
            break;
        if (deadline.hasExpired()
            || !platform::ClusterMaking::waitForUndecided(left, int(deadline.remainingTime())))
            return;
    }
    QStringList removed;
    QString kept;
    platform::PostgresServiceControl::removeStartFolders(QDir(config.dataDirectory()).absolutePath(), &removed, &kept);
    for (const QString &folder : qAsConst(removed))
        print(stdout, QStringLiteral("Removed %1, the folder of a start of the database cluster's server that was cut "
                                     "short")
                          .arg(folder));
    if (!kept.isEmpty())
        print(stdout, kept);
}

// Empty once no server of the cluster runs, else the ERROR text. As the
// core's own stop: the proven server's fast shutdown, and when that fails,
// its forced end.
QString stopCluster(const core::CoreConfigLoader &config)
{
    const QString cluster = clusterFolderOf(config);
    const QString postgres = QDir(config.postgresDirectory()).absolutePath();
    const platform::ToolRun stop =
        platform::PostgresServiceControl::stopCluster(postgres, cluster, kClusterStopSeconds);
    // A stop that succeeded saw the server and its processes end; what it
    // adds on the side (a lingering child it ended) is no failure.
    const QString said = (stop.output + QLatin1Char(' ') + stop.errorOutput).trimmed();
    if (!said.isEmpty())
        print(stdout, said);
    if (stop.succeeded())
        return QString();
    const platform::ClusterServer::Look look = platform::ClusterServer::look(cluster);
    if (look.proof == platform::ClusterServer::Proof::Server) {
        const platform::ToolRun kill = platform::PostgresServiceControl::forceKill(look.pid, cluster);
        print(stdout, kill.output.trimmed());
        if (kill.succeeded())
            return QString();
    }
    const platform::ClusterServer::Look after = platform::ClusterServer::look(cluster);
    if (after.isStale()) {
        print(stdout, QStringLiteral("The server of %1 has ended").arg(cluster));
        return QString();
    }
    // pg_ctl signals whatever the file names, maybe another cluster's server.
    // The account sees its own processes where root may not (hidepid, or no
    // CAP_SYS_PTRACE).
    const platform::PostgresAccount account = platform::PostgresAccount::forTools();
    const QString who = account.isActive() ? QStringLiteral("the account %1").arg(account.name())
                                           : QStringLiteral("the cluster's account");
    return QStringLiteral("The server of %1 still runs or cannot be told from another process (process %2: %3); "
                          "once readlink /proc/%2/cwd, run as %4, names %1, stop it as that account: "
                          "pg_ctl stop -D %1 -m fast")
        .arg(cluster, QString::number(after.pid), after.why.isEmpty() ? QStringLiteral("not proven") : after.why, who);
}

// Once no server of the cluster runs: what the core's own stop removes
// after its server, the registration and the short socket folder.
void removeRegistration(const core::CoreConfigLoader &config)
{
    const QString cluster = clusterFolderOf(config);
    platform::PostgresServiceControl(core::PostgresService::serviceName, QFileInfo(cluster).absolutePath(),
                                     QDir(config.postgresDirectory()).absolutePath())
        .unregisterService();
    QString kept;
    if (!platform::ClusterSocket::release(cluster, &kept))
        print(stdout, kept);
}

} // namespace

QString stopLeftovers(const core::CoreConfigLoader &config)
{
    // nginx first, as the core stops it before its cluster.
    QStringList failed{stopNginx(config)};
    // Only once nginx has gone: the end takes every process of the account.
    if (failed.first().isEmpty())
        failed << endWorkersAccount(config);
    failed << stopMaking(config);
    platform::ClusterMaking::Found start = waitForStart(config);
    const QString cluster = stopCluster(config);
    failed << cluster << endStart(config, start);
    removeStartFolders(config, start);
    if (cluster.isEmpty())
        removeRegistration(config);
    failed.removeAll(QString());
    return failed.join(QStringLiteral("; "));
}

LeftoverStop stopWhatACoreLeft(const core::CoreConfigLoader &config, int waitMs)
{
    // Its lines may go nowhere; its stop goes on.
    platform::ignoreBrokenPipes();
    QVector<platform::InstallationLock::LockFolder> folders;
    try {
        folders = lockFolders(config);
    } catch (const ConfigException &e) {
        return {1, QStringLiteral("Cannot lock the installation: %1").arg(e.message())};
    }
    const QString runtime = config.runtimeDirectory();
    const qint64 self = QCoreApplication::applicationPid();
    for (int take = 0; take < kLockTakes; ++take) {
        platform::InstallationLock lock;
        QString error;
        switch (lock.acquire(folders, QLatin1String(kInstallationLockName), &error)) {
        case platform::InstallationLock::Result::Held: {
            // From here on, nothing but the stop's own bounds ends it.
            platform::ignoreStopSignals();
            const QString failed = stopLeftovers(config);
            const LeftoverStop result{failed.isEmpty() ? 0 : 1, failed};
            // Before the lock goes with this scope: whoever waits for it
            // reads its own answer.
            recordEnd(runtime, self, result.exitCode,
                      failed.isEmpty() ? QStringLiteral("nothing of what a core left runs") : failed);
            return result;
        }
        case platform::InstallationLock::Result::HeldElsewhere:
            break;
        case platform::InstallationLock::Result::Unseen:
            return {kExitInstallationUnknown,
                    QStringLiteral("Cannot tell whether another quorvex-core runs on this installation, so nothing "
                                   "was touched: %1")
                        .arg(error)};
        case platform::InstallationLock::Result::Failed:
            return {1, QStringLiteral("Cannot lock the installation: %1").arg(error)};
        }

        // Held by a run of this program: a core, or a stop like this one.
        platform::InstallationOwner owner;
        switch (owner.find(runtime, QLatin1String(kInstallationLockName), &error)) {
        case platform::InstallationOwner::Result::Found:
            break;
        case platform::InstallationOwner::Result::None:
            continue; // let go meanwhile
        case platform::InstallationOwner::Result::Unseen:
            return {kExitInstallationUnknown,
                    QStringLiteral("Cannot tell whether another quorvex-core runs on this installation, so nothing "
                                   "was touched: %1 is locked by process %2 of this account, whose program and open "
                                   "files this process may not read (it lacks CAP_SYS_PTRACE)")
                        .arg(owner.path())
                        .arg(owner.otherHolder())};
        case platform::InstallationOwner::Result::Failed:
            return {1, QStringLiteral("Cannot lock the installation: %1").arg(error)};
        }
        if (!stopsWhatACoreLeft(owner.arguments())) {
            if (owner.arguments().isEmpty())
                continue; // it ended as it was looked at
            return {kExitInstallationInUse,
                    QStringLiteral("Another quorvex-core (pid %1) runs on this installation and holds %2; this one "
                                   "stops without touching anything")
                        .arg(owner.pid())
                        .arg(owner.path())};
        }
        const QString other = QStringLiteral("The stop of what quorvex-core left running that process %1 runs (%2)")
                                  .arg(owner.pid())
                                  .arg(owner.arguments().join(QLatin1Char(' ')));
        print(stdout, QStringLiteral("%1 holds %2 and takes no stop, so nothing was signalled: waiting for it")
                          .arg(other, owner.path()));
        if (!owner.waitForEnd(waitMs))
            return {1, QStringLiteral("%1 still runs after %2 s and holds %3; what quorvex-core left may still run")
                           .arg(other, QString::number(waitMs / 1000), owner.path())};
        ProcessEnd end;
        if (readEnd(runtime, owner.pid(), &end)) {
            if (end.exitCode == 0) {
                print(stdout, QStringLiteral("%1 has ended: nothing of what quorvex-core left runs").arg(other));
                return {};
            }
            return {end.exitCode, QStringLiteral("%1 has ended with exit code %2: %3")
                                      .arg(other)
                                      .arg(end.exitCode)
                                      .arg(end.reason)};
        }
        print(stdout,
              QStringLiteral("%1 ended without saying how (killed, say); this process stops what is left").arg(other));
    }
    return {1, QStringLiteral("%1 changed hands %2 times while this process tried to take it; nothing was stopped")
                   .arg(QDir(runtime).absoluteFilePath(QLatin1String(kInstallationLockName)))
                   .arg(kLockTakes)};
}

} // namespace vrk::tools
