#include "support/product_servers.h"
#include "support/account_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The accounts a core as root made for the workers of an nginx whose prefix
// is in folder: by the comment it gives them.
QStringList workerAccountsOf(const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        return {};
    const QByteArray head = "quorvex nginx workers of " + QFile::encodeName(canonical) + '/';
    QStringList names;
    ::setpwent();
    while (const passwd *entry = ::getpwent()) {
        const QByteArray comment(entry->pw_gecos ? entry->pw_gecos : "");
        if ((comment + '/').startsWith(head))
            names << QString::fromLocal8Bit(entry->pw_name);
    }
    ::endpwent();
    return names;
}

// Whatever still runs as the account, ended as the account (whose signals
// reach nothing else), then the account removed with its group and hold.
void removeWorkerAccount(const QString &name)
{
    const passwd *entry = ::getpwnam(name.toLocal8Bit().constData());
    if (!entry || entry->pw_uid == 0)
        return;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0)
            ::kill(-1, SIGKILL);
        ::_exit(0);
    }
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    runAs(0, 0, QStringLiteral("/usr/sbin/userdel"), {QStringLiteral("--force"), name});
    QFile::remove(QStringLiteral("/run/quorvex-nginx-workers-%1.lock").arg(name));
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
    if (::geteuid() == 0) {
        removeOthersFolders(folder, 0);
        for (const QString &account : workerAccountsOf(folder))
            removeWorkerAccount(account);
    }
    QDir(folder).removeRecursively();
}

} // namespace test
