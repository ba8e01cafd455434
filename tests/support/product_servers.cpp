#include "support/product_servers.h"
#include "support/account_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

namespace {

constexpr int kKilledMs = 10000;
constexpr int kToolMs = 120000;
constexpr int kMaxDepth = 64;

bool runAs(uid_t uid, gid_t gid, const QString &program, const QStringList &arguments)
{
    AccountProcess tool(::geteuid() == 0 && uid != ::geteuid(), uid, gid);
    tool.setWorkingDirectory(QStringLiteral("/"));
    tool.setStandardOutputFile(QProcess::nullDevice());
    tool.setStandardErrorFile(QProcess::nullDevice());
    tool.start(program, arguments);
    if (!tool.waitForFinished(kToolMs)) {
        tool.kill();
        tool.waitForFinished(5000);
        return false;
    }
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// A postmaster runs in its cluster folder, and the lock file there names
// it: a process that merely took a pid a lock file names is left alone.
bool isPostmaster(const ProcessHandle &process)
{
    QFile lock(process.folder() + QStringLiteral("/postmaster.pid"));
    return lock.open(QIODevice::ReadOnly) && lock.readLine(32).trimmed().toLongLong() == process.pid();
}

// The immediate shutdown pg_ctl would ask for, sent through the handle: pg_ctl
// signals whatever pid the lock file names when it gets there.
void stopCluster(const ProcessHandle &postmaster, const ProductServers::Options &options)
{
    const QList<ProcessHandle> all = QList<ProcessHandle>{postmaster} + postmaster.children();
    if (options.beforeSignal)
        options.beforeSignal(SIGQUIT, {postmaster});
    postmaster.signal(SIGQUIT);
    if (ProcessHandle::waitUntilEnded({postmaster}, options.clusterStopMs))
        return;
    if (options.beforeSignal)
        options.beforeSignal(SIGKILL, all);
    for (const ProcessHandle &process : all)
        process.signal(SIGKILL);
    ProcessHandle::waitUntilEnded(all, kKilledMs);
}

void removeOthersFolders(const QString &folder, int depth)
{
    if (depth > kMaxDepth)
        return;
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (st.st_uid == ::geteuid())
            removeOthersFolders(path, depth + 1);
        else
            runAs(st.st_uid, st.st_gid, QStringLiteral("/bin/rm"), {QStringLiteral("-rf"), QStringLiteral("--"), path});
    }
}

} // namespace

void ProductServers::stop(const QString &path, const Options &options)
{
    const FolderProcesses folder(path);

    QList<ProcessHandle> programs;
    for (const ProcessHandle &process : folder.find()) {
        if (folder.holds(process.program()))
            programs << process;
    }
    FolderProcesses::endAll(programs, options.programStopMs, options.beforeSignal);

    for (const ProcessHandle &process : folder.find()) {
        if (folder.holds(process.folder()) && isPostmaster(process))
            stopCluster(process, options);
    }

    folder.end(options.otherStopMs, options.beforeSignal);
}

void ProductServers::remove(const QString &folder)
{
    if (::geteuid() == 0)
        removeOthersFolders(folder, 0);
    QDir(folder).removeRecursively();
}

} // namespace test
