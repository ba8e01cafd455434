#include "support/product_servers.h"
#include "support/account_process.h"
#include "support/process_probe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

namespace {

// A core's stop includes its nginx's and its cluster's.
constexpr int kProgramStopMs = 60000;
constexpr int kPgCtlSeconds = 60;
constexpr int kOtherStopMs = 10000;
constexpr int kKilledMs = 10000;
constexpr int kToolMs = 120000;
constexpr int kMaxDepth = 64;

QString linkTarget(qint64 pid, const char *entry)
{
    char buffer[PATH_MAX];
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid) + '/' + entry;
    const ssize_t size = ::readlink(link.constData(), buffer, sizeof buffer);
    QString target = size > 0 ? QFile::decodeName(QByteArray(buffer, int(size))) : QString();
    // A program replaced, or a folder removed, while the process runs.
    const QLatin1String deleted(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target;
}

struct Process
{
    qint64 pid = 0;
    QString program;
    QString folder;
    QByteArray commandLine;
};

// Every running process but this one and the one that started it (a
// watchdog names the folder too).
QList<Process> otherProcesses()
{
    QList<Process> found;
    const qint64 self = ::getpid();
    const qint64 parent = ::getppid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == self || pid == parent || !processRuns(pid))
            continue;
        found.append({pid, linkTarget(pid, "exe"), linkTarget(pid, "cwd"), procEntry(pid, "cmdline")});
    }
    return found;
}

// The folder as given and as the kernel names it, links resolved.
class Folder
{
public:
    explicit Folder(const QString &path)
    {
        m_roots << QDir::cleanPath(path);
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty() && canonical != m_roots.first())
            m_roots << canonical;
    }

    bool holds(const QString &path) const
    {
        for (const QString &root : m_roots) {
            if (path == root || path.startsWith(root + QLatin1Char('/')))
                return true;
        }
        return false;
    }

    // A path in the folder among the arguments, or in nginx's title.
    bool namedIn(const QByteArray &commandLine) const
    {
        for (const QString &root : m_roots) {
            if (commandLine.contains(QFile::encodeName(root) + '/'))
                return true;
        }
        return false;
    }

private:
    QStringList m_roots;
};

void endAll(const QList<qint64> &pids, int stopMs)
{
    if (pids.isEmpty())
        return;
    for (qint64 pid : pids)
        ::kill(pid_t(pid), SIGTERM);
    if (waitUntilEnded(pids, stopMs))
        return;
    for (qint64 pid : pids) {
        if (processRuns(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
    waitUntilEnded(pids, kKilledMs);
}

// The real ids of a process, from the "Uid:" and "Gid:" lines.
bool accountOf(qint64 pid, uid_t *uid, gid_t *gid)
{
    bool uidFound = false;
    bool gidFound = false;
    for (const QByteArray &line : procEntry(pid, "status").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields.at(0) == "Uid:")
            *uid = uid_t(fields.at(1).toUInt(&uidFound));
        else if (fields.at(0) == "Gid:")
            *gid = gid_t(fields.at(1).toUInt(&gidFound));
    }
    return uidFound && gidFound;
}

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
bool isPostmaster(const Process &process)
{
    QFile lock(process.folder + QStringLiteral("/postmaster.pid"));
    return lock.open(QIODevice::ReadOnly) && lock.readLine(32).trimmed().toLongLong() == process.pid;
}

void stopCluster(const Process &postmaster)
{
    const QList<qint64> backends = childProcesses(postmaster.pid);
    uid_t uid = 0;
    gid_t gid = 0;
    // pg_ctl of the server's own release, beside it.
    const QString pgCtl = QFileInfo(postmaster.program).dir().filePath(QStringLiteral("pg_ctl"));
    if (accountOf(postmaster.pid, &uid, &gid) && QFileInfo(pgCtl).isExecutable()) {
        runAs(uid, gid, pgCtl,
              {QStringLiteral("stop"), QStringLiteral("-D"), postmaster.folder, QStringLiteral("-m"),
               QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("-t"),
               QString::number(kPgCtlSeconds)});
    }
    if (waitUntilEnded({postmaster.pid}, kKilledMs))
        return;
    ::kill(pid_t(postmaster.pid), SIGKILL);
    for (qint64 backend : backends)
        ::kill(pid_t(backend), SIGKILL);
    waitUntilEnded(QList<qint64>{postmaster.pid} + backends, kKilledMs);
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

void ProductServers::stop(const QString &path)
{
    const Folder folder(path);

    QList<qint64> programs;
    for (const Process &process : otherProcesses()) {
        if (folder.holds(process.program))
            programs << process.pid;
    }
    endAll(programs, kProgramStopMs);

    for (const Process &process : otherProcesses()) {
        if (folder.holds(process.folder) && isPostmaster(process))
            stopCluster(process);
    }

    // Twice: what a killed process started meanwhile is caught the second time.
    for (int pass = 0; pass < 2; ++pass) {
        QList<qint64> rest;
        for (const Process &process : otherProcesses()) {
            if (folder.holds(process.program) || folder.holds(process.folder) || folder.namedIn(process.commandLine))
                rest << process.pid;
        }
        if (rest.isEmpty())
            break;
        endAll(rest, kOtherStopMs);
    }
}

void ProductServers::remove(const QString &folder)
{
    if (::geteuid() == 0)
        removeOthersFolders(folder, 0);
    QDir(folder).removeRecursively();
}

} // namespace test
