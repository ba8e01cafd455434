#include "platform/nginx/nginxleftovers.h"

#include "platform/files/files.h"
#include "platform/nginx/nginxworkeraccount.h"
#include "platform/system/processlook.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vrk::platform {

namespace {

const QByteArray kTitle = QByteArrayLiteral("nginx: ");
const QByteArray kMasterTitle = QByteArrayLiteral("nginx: master process ");
constexpr int kProcFileLimit = 8192;
constexpr qint64 kSmallFileLimit = 256;
// Without pidfds (kernels before 5.3) an end is noticed by looking again.
constexpr int kLookAgainMs = 50;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The program's path as it was started: a package update, or a new build
// copied over the old, replaces the file under a running process, whose
// link then ends in " (deleted)".
QByteArray programPath(qint64 pid)
{
    int reason = 0;
    return processlook::withoutDeletedMark(processlook::readLink(processlook::procPath(pid, "exe"), &reason));
}

// The same file (the link leads to the program's inode, also to one
// removed), or the file now at the path the other was started from.
bool runsThisProgram(qint64 pid)
{
    struct stat self;
    struct stat other;
    if (::stat("/proc/self/exe", &self) == 0 && ::stat(processlook::procPath(pid, "exe").constData(), &other) == 0
        && self.st_dev == other.st_dev && self.st_ino == other.st_ino)
        return true;
    const QByteArray path = programPath(pid);
    return !path.isEmpty() && path == programPath(::getpid());
}

// A program file: its device and inode.
struct Identity
{
    quint64 device = 0;
    quint64 inode = 0;
    bool known = false;

    bool is(const Identity &other) const
    {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

Identity identityOf(const struct stat &status)
{
    return Identity{quint64(status.st_dev), quint64(status.st_ino), true};
}

// What a process runs: the link leads to the program's inode, also to one
// an update removed meanwhile. False with reason set (ENOENT: it has gone;
// EACCES: another account's, or one with capabilities the looker lacks,
// looked at without CAP_SYS_PTRACE) when it cannot be read.
bool programOf(qint64 pid, Identity *identity, int *reason)
{
    struct stat status;
    if (::stat(processlook::procPath(pid, "exe").constData(), &status) != 0) {
        *reason = errno;
        return false;
    }
    *identity = identityOf(status);
    return true;
}

Identity identityOfFile(const QString &path)
{
    struct stat status;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0)
        return Identity();
    return identityOf(status);
}

// A small regular file of this account that no other account may change,
// opened without following a link at its name: nothing another account
// wrote or planted counts.
bool readOwnFile(const QString &path, QByteArray *content)
{
    if (path.isEmpty())
        return false;
    FileHandle file = openRegularFile(path, Links::Refuse);
    FileEntry entry;
    if (!file.isOpen() || !file.status(&entry) || entry.owner != quint32(::geteuid())
        || (entry.permissions & 022) != 0)
        return false;
    content->resize(int(kSmallFileLimit));
    const qint64 n = file.read(content->data(), kSmallFileLimit);
    if (n <= 0 || n >= kSmallFileLimit)
        return false;
    content->truncate(int(n));
    return true;
}

// "<device> <inode>", as recordProgram writes it.
Identity recordedProgram(const QString &path)
{
    QByteArray content;
    if (!readOwnFile(path, &content))
        return Identity();
    const QList<QByteArray> fields = content.simplified().split(' ');
    Identity identity;
    bool deviceOk = false;
    bool inodeOk = false;
    if (fields.size() == 2) {
        identity.device = fields.at(0).toULongLong(&deviceOk);
        identity.inode = fields.at(1).toULongLong(&inodeOk);
    }
    identity.known = deviceOk && inodeOk;
    return identity;
}

// The master's pid nginx wrote; 0 when there is none to trust.
qint64 pidFromFile(const QString &path)
{
    QByteArray content;
    if (!readOwnFile(path, &content))
        return 0;
    bool ok = false;
    const qint64 pid = content.trimmed().toLongLong(&ok);
    return ok && pid > 1 ? pid : 0;
}

// The account nginx's workers run as when their master runs as account: a
// root master's switch to the one our configuration names.
bool workerAccount(uid_t account, const QString &prefix, uid_t *worker)
{
    if (account != 0) {
        *worker = account;
        return true;
    }
    const NginxWorkerAccount workers = NginxWorkerAccount::named(NginxWorkerAccount::configuredName(prefix),
                                                                 NginxWorkerAccount::Resolve);
    if (!workers.isValid())
        return false;
    *worker = workers.uid();
    return true;
}

// The same pid, the same start: the same process.
bool stillTheSame(qint64 pid, quint64 startTime)
{
    processlook::ProcessStat stat;
    int reason = 0;
    return processlook::readStat(pid, stat, &reason) && stat.isRunning() && stat.startTicks == startTime;
}

struct Target
{
    qint64 pid = 0;
    quint64 startTime = 0;
    // -1 on kernels without pidfds.
    int fd = -1;
    bool gone = false;
};

bool hasEnded(const Target &target)
{
    if (target.fd < 0)
        return !stillTheSame(target.pid, target.startTime);
    return processlook::ended(target.fd);
}

void signalAll(std::vector<Target> &targets, int signo)
{
    for (Target &target : targets) {
        if (target.gone)
            continue;
        if (target.fd >= 0) {
            if (processlook::sendThrough(target.fd, signo) != 0 && errno == ESRCH)
                target.gone = true;
            continue;
        }
        // Without a pidfd a reused pid is caught by looking once more first.
        if (!stillTheSame(target.pid, target.startTime) || (::kill(pid_t(target.pid), signo) != 0 && errno == ESRCH))
            target.gone = true;
    }
}

bool waitUntilEnded(std::vector<Target> &targets, int msecs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        std::vector<pollfd> watched;
        bool lookingAgain = false;
        for (Target &target : targets) {
            target.gone = target.gone || hasEnded(target);
            if (target.gone)
                continue;
            if (target.fd >= 0)
                watched.push_back({target.fd, POLLIN, 0});
            else
                lookingAgain = true;
        }
        if (watched.empty() && !lookingAgain)
            return true;
        const qint64 left = msecs - timer.elapsed();
        if (left <= 0)
            return false;
        const int slice = lookingAgain ? int(qMin<qint64>(left, kLookAgainMs)) : int(left);
        if (watched.empty())
            QThread::msleep(ulong(slice));
        else
            ::poll(watched.data(), nfds_t(watched.size()), slice);
    }
}

enum class Verdict { Ours, NotOurs, Undecided };

// What the installation's processes are told by, read once per look.
class Proof
{
public:
    explicit Proof(const NginxLeftovers::Paths &paths)
        : m_account(::geteuid()),
          m_installed(identityOfFile(paths.program)),
          m_recorded(recordedProgram(paths.programRecord)),
          m_named(pidFromFile(paths.pidFile))
    {
        m_workerKnown = workerAccount(m_account, paths.prefix, &m_worker);
        const QString prefix = QFileInfo(paths.prefix).canonicalFilePath();
        m_prefix = prefix.isEmpty() ? QByteArray() : QFile::encodeName(prefix);
    }

    // The pid nginx's pid file names, 0 when none.
    qint64 named() const { return m_named; }

    Verdict master(qint64 pid, QString *why) const
    {
        if (!runsAs(pid, m_account, why))
            return why->isEmpty() ? Verdict::NotOurs : Verdict::Undecided;
        const Verdict program = runsOurProgram(pid, why);
        if (program != Verdict::Ours)
            return program;
        if (pid == m_named)
            return Verdict::Ours;
        return worksInPrefix(pid, why);
    }

    // A process whose parent is no nginx master.
    Verdict orphan(qint64 pid, const processlook::ProcessStat &status, QString *why) const
    {
        // The group the master led: only a process it forked is in it.
        if (m_named == 0 || status.group != m_named || status.group == pid)
            return Verdict::NotOurs;
        // A worker runs as its master's account until it has set its own.
        if (!(m_workerKnown && runsAs(pid, m_worker, why)) && !runsAs(pid, m_account, why))
            return why->isEmpty() ? Verdict::NotOurs : Verdict::Undecided;
        const Verdict program = runsOurProgram(pid, why);
        if (program != Verdict::Ours)
            return program;
        return worksInPrefix(pid, why);
    }

private:
    // False with why empty when it runs as another account or has ended.
    bool runsAs(qint64 pid, uid_t account, QString *why) const
    {
        uid_t real = 0;
        uid_t effective = 0;
        int reason = 0;
        if (!processlook::processUids(pid, real, effective, &reason, kProcFileLimit)) {
            if (processlook::pidRuns(pid))
                *why = QStringLiteral("its account could not be read");
            return false;
        }
        return real == account && effective == account;
    }

    Verdict runsOurProgram(qint64 pid, QString *why) const
    {
        Identity program;
        int reason = 0;
        if (!programOf(pid, &program, &reason)) {
            if (reason == ENOENT)
                return Verdict::NotOurs;
            *why = QStringLiteral("its program could not be read (%1)").arg(systemError(reason));
            return Verdict::Undecided;
        }
        return program.is(m_installed) || program.is(m_recorded) ? Verdict::Ours : Verdict::NotOurs;
    }

    Verdict worksInPrefix(qint64 pid, QString *why) const
    {
        int reason = 0;
        const QByteArray folder = processlook::readLink(processlook::procPath(pid, "cwd"), &reason);
        if (folder.isEmpty() && reason != ENOENT) {
            *why = QStringLiteral("its working folder could not be read (%1)").arg(systemError(reason));
            return Verdict::Undecided;
        }
        return !m_prefix.isEmpty() && folder == m_prefix ? Verdict::Ours : Verdict::NotOurs;
    }

    uid_t m_account;
    uid_t m_worker = 0;
    bool m_workerKnown = false;
    Identity m_installed;
    Identity m_recorded;
    qint64 m_named;
    QByteArray m_prefix;
};

// Puts process where its verdict says; true when it is ours.
bool sortInto(NginxLeftovers::Found &found, const NginxLeftovers::Process &process, Verdict verdict)
{
    if (verdict == Verdict::Ours)
        found.ours << process;
    else if (verdict == Verdict::Undecided)
        found.undecided << process;
    return verdict == Verdict::Ours;
}

} // namespace

NginxLeftovers::NginxLeftovers(const Paths &paths)
    : m_paths(paths),
      m_masterArguments(QFile::encodeName(QStringLiteral(" -p %1 -c %2").arg(paths.prefix, paths.configFile)))
{
}

NginxLeftovers::Found NginxLeftovers::find() const
{
    struct Candidate
    {
        Process process;
        processlook::ProcessStat status;
    };
    const qint64 self = ::getpid();
    const Proof proof(m_paths);

    QList<Candidate> candidates;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid <= 1 || pid == self)
            continue;
        const QByteArray title = processlook::title(pid);
        if (!title.startsWith(kTitle))
            continue;
        processlook::ProcessStat status;
        int reason = 0;
        if (!processlook::readStat(pid, status, &reason) || !status.isRunning())
            continue;
        Candidate candidate;
        candidate.process.pid = pid;
        // A worker carries its master's title until it sets its own, also
        // once a kill of its master has left it to init: a member of the
        // group the pid file's master leads is no master.
        const bool inNamedGroup = proof.named() != 0 && status.group == proof.named() && pid != proof.named();
        candidate.process.master =
            title.startsWith(kMasterTitle) && !inNamedGroup && !processlook::title(status.parent).startsWith(kMasterTitle);
        candidate.process.title = QString::fromLocal8Bit(title);
        candidate.process.startTime = status.startTicks;
        candidate.status = status;
        // Another installation's master, whatever its folder.
        if (candidate.process.master && !title.endsWith(m_masterArguments))
            continue;
        candidates << candidate;
    }

    Found found;
    QSet<qint64> masters;
    for (const Candidate &candidate : candidates) {
        if (!candidate.process.master)
            continue;
        const qint64 parent = candidate.status.parent;
        if (parent == self || runsThisProgram(parent))
            continue;
        Process process = candidate.process;
        const Verdict verdict = proof.master(process.pid, &process.why);
        if (sortInto(found, process, verdict))
            masters.insert(process.pid);
    }
    for (const Candidate &candidate : candidates) {
        if (candidate.process.master)
            continue;
        if (masters.contains(candidate.status.parent)) {
            found.ours << candidate.process;
            continue;
        }
        // Another master's, or one whose own proof is undecided: it goes
        // with its master.
        if (processlook::title(candidate.status.parent).startsWith(kMasterTitle))
            continue;
        Process process = candidate.process;
        const Verdict verdict = proof.orphan(process.pid, candidate.status, &process.why);
        sortInto(found, process, verdict);
    }

    // Hidden from this look (hidepid), a master still runs by the kernel's
    // word: nothing here can tell whose it is.
    const qint64 named = proof.named();
    processlook::ProcessStat status;
    int reason = 0;
    if (named != 0 && named != self && !processlook::readStat(named, status, &reason) && processlook::pidRuns(named)) {
        Process process;
        process.pid = named;
        process.master = true;
        process.why = QStringLiteral("%1 names it, and it runs, but /proc does not show it").arg(m_paths.pidFile);
        found.undecided << process;
    }
    return found;
}

bool NginxLeftovers::stop(const QList<Process> &processes, int quitWaitMs, int killWaitMs) const
{
    std::vector<Target> targets;
    for (const Process &process : processes) {
        Target target{process.pid, process.startTime, processlook::openPidfd(process.pid), false};
        if (target.fd < 0 && errno != ENOSYS)
            continue;
        // Opened first, compared second: the handle is the process found.
        if (!stillTheSame(process.pid, process.startTime)) {
            if (target.fd >= 0)
                ::close(target.fd);
            continue;
        }
        targets.push_back(target);
    }

    signalAll(targets, SIGQUIT);
    bool ended = waitUntilEnded(targets, quitWaitMs);
    if (!ended) {
        signalAll(targets, SIGKILL);
        ended = waitUntilEnded(targets, killWaitMs);
    }
    for (const Target &target : targets) {
        if (target.fd >= 0)
            ::close(target.fd);
    }
    return ended;
}

bool NginxLeftovers::recordProgram(qint64 pid, const QString &file, QString *error)
{
    Identity program;
    int reason = 0;
    if (!programOf(pid, &program, &reason)) {
        // One that has ended already left nothing to know it by.
        if (error && reason != ENOENT)
            *error = QStringLiteral("the program of process %1 could not be read: %2")
                         .arg(pid)
                         .arg(systemError(reason));
        return false;
    }
    const QByteArray content = QByteArray::number(program.device) + ' ' + QByteArray::number(program.inode) + '\n';
    // Rewritten at every start: cheap to lose.
    return replaceFile(file, content, 0600, Durability::Unsynced, error) == FileReplace::Replaced;
}

} // namespace vrk::platform
