/*
 * Scans /proc for processes in which any task's real, effective, saved or file-system uid is the
 * given one. readTask parses one status file. readProcess reads the leader and, when needed, each
 * task under task/. Look::of glances at each pid, opens a pidfd, then reads the process again to
 * prove it. Look owns those pidfds: its destructor and move assignment close them.
 */
#include "platform/system/accountlook.h"

#include "platform/system/processlook.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <dirent.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vrk::platform::accountlook {

namespace {

constexpr int kStatusLimit = 16384;

// What one task's status says.
struct Task
{
    uid_t ids[4] = {};
    char state = '?';
    // Stays 1 when there is no Threads: line, and an unparsable count gives 0; either way
    // readProcess reads no task/ folder for a leader that is not in state Z.
    int threads = 1;
};

enum class Read { Ok, Gone, Unread };

Read readTask(const QByteArray &path, Task &task)
{
    QByteArray status;
    int reason = 0;
    if (!processlook::readProcFile(path, status, &reason, kStatusLimit))
        return reason == ENOENT || reason == ESRCH ? Read::Gone : Read::Unread;
    bool haveIds = false;
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith("State:")) {
            const QByteArray value = line.mid(6).trimmed();
            task.state = value.isEmpty() ? '?' : value.at(0);
        } else if (line.startsWith("Threads:")) {
            task.threads = line.mid(8).trimmed().toInt();
        } else if (line.startsWith("Uid:")) {
            const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
            // simplified() folds the tabs into single spaces, so "Uid:\t1000\t1000\t1000\t1000"
            // splits into exactly four fields.
            if (fields.size() != 4)
                return Read::Unread;
            for (int i = 0; i < 4; ++i) {
                bool ok = false;
                task.ids[i] = uid_t(fields.at(i).toULongLong(&ok));
                if (!ok)
                    return Read::Unread;
            }
            haveIds = true;
        }
    }
    // A status with no Uid: line proves nothing about the ids, so it counts as Unread.
    return haveIds ? Read::Ok : Read::Unread;
}

bool holds(const Task &task, uid_t uid)
{
    return task.ids[0] == uid || task.ids[1] == uid || task.ids[2] == uid || task.ids[3] == uid;
}

const char *holdingName(const Task &task, uid_t uid)
{
    if (task.ids[0] == uid)
        return "real uid";
    if (task.ids[1] == uid)
        return "effective uid";
    if (task.ids[2] == uid)
        return "saved uid";
    // This is only called where holds() is true, so reaching here means the fourth id matched.
    return "file system uid";
}

// The whole process: the leader and, where it has more tasks or has ended
// while others may run on, each task. Unread where any could not be read.
struct Process
{
    Task leader;
    bool leaderHolds = false;
    int counted = 0;
    qint64 thread = 0;
    QString threadHow;
};

Read readProcess(qint64 pid, uid_t uid, Process &process)
{
    const Read leader = readTask(processlook::procPath(pid, "status"), process.leader);
    if (leader != Read::Ok)
        return leader;
    process.leaderHolds = holds(process.leader, uid);
    process.counted = process.leader.ids[0] == uid ? 1 : 0;
    if (process.leader.threads <= 1 && process.leader.state != 'Z')
        return Read::Ok;
    const QByteArray folder = processlook::procPath(pid, "task");
    DIR *tasks = ::opendir(folder.constData());
    if (!tasks)
        return errno == ENOENT ? Read::Gone : Read::Unread;
    Read result = Read::Ok;
    errno = 0;
    while (const dirent *entry = ::readdir(tasks)) {
        bool numeric = false;
        const qint64 tid = QByteArray(entry->d_name).toLongLong(&numeric);
        if (!numeric || tid == pid)
            continue;
        Task task;
        const Read read = readTask(folder + '/' + QByteArray::number(tid) + "/status", task);
        // A thread that ended mid-scan is dropped. An unreadable one marks the whole process
        // Unread, but the scan goes on so that counted still covers the rest.
        if (read == Read::Gone)
            continue;
        if (read == Read::Unread) {
            result = Read::Unread;
            continue;
        }
        if (task.ids[0] == uid)
            ++process.counted;
        // Only the first holding thread is recorded, and only when the leader itself does not hold
        // the account.
        if (holds(task, uid) && !process.leaderHolds && process.thread == 0) {
            process.thread = tid;
            process.threadHow =
                QStringLiteral("in its thread %1, as that thread's %2").arg(tid).arg(QLatin1String(holdingName(task, uid)));
        }
    }
    ::closedir(tasks);
    return result;
}

bool hasPtrace()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // A failed capget counts as lacking CAP_SYS_PTRACE, so a hidepid mount is then taken as
    // hiding.
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // CAP_SYS_PTRACE is 19, so 19 / 32 picks data[0] and 19 % 32 picks bit 19.
    return (data[CAP_SYS_PTRACE / 32].effective & (__u32(1) << (CAP_SYS_PTRACE % 32))) != 0;
}

} // namespace

bool procHidesProcesses()
{
    QByteArray mounts;
    int reason = 0;
    // An unreadable mountinfo is taken as hiding, so a look is never called complete on a guess.
    if (!processlook::readProcFile(QByteArrayLiteral("/proc/self/mountinfo"), mounts, &reason))
        return true;
    // "36 25 0:5 / /proc rw,nosuid - proc proc rw,hidepid=invisible": the
    // last mount on /proc is the one seen.
    QByteArray options;
    bool found = false;
    for (const QByteArray &line : mounts.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int separator = fields.indexOf(QByteArrayLiteral("-"));
        // Field 4 is the mount point. After "-" come the file system type, the source and the
        // super options, so separator + 3 is the option list.
        if (fields.size() < 5 || fields.at(4) != "/proc" || separator < 0 || separator + 3 >= fields.size())
            continue;
        found = fields.at(separator + 1) == "proc";
        options = fields.at(separator + 3);
    }
    if (!found)
        return true;
    for (const QByteArray &option : options.split(',')) {
        // hidepid=0 and hidepid=off show everything. Any other value, such as 2 or invisible,
        // hides others' processes unless this thread may trace them.
        if (option.startsWith("hidepid=") && option != "hidepid=0" && option != "hidepid=off")
            return !hasPtrace();
    }
    return false;
}

Look::~Look()
{
    for (const Holder &holder : holders) {
        if (holder.pidfd >= 0)
            ::close(holder.pidfd);
    }
}

Look::Look(Look &&other) noexcept
    : holders(std::move(other.holders)),
      unread(other.unread),
      hidden(other.hidden)
{
    // The moved-from vector is cleared so the other Look's destructor closes none of the moved
    // pidfds.
    other.holders.clear();
}

Look &Look::operator=(Look &&other) noexcept
{
    if (this != &other) {
        for (const Holder &holder : holders) {
            if (holder.pidfd >= 0)
                ::close(holder.pidfd);
        }
        holders = std::move(other.holders);
        other.holders.clear();
        unread = other.unread;
        hidden = other.hidden;
    }
    return *this;
}

qint64 Look::counted() const
{
    qint64 total = 0;
    for (const Holder &holder : holders)
        total += holder.counted;
    return total;
}

Look Look::of(uid_t uid, qint64 skip)
{
    Look look;
    look.hidden = procHidesProcesses();
    const qint64 self = ::getpid();
    DIR *proc = ::opendir("/proc");
    if (!proc) {
        look.unread = 1;
        // Without /proc nothing was read: one unread makes complete() false.
        return look;
    }
    while (const dirent *entry = ::readdir(proc)) {
        bool numeric = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&numeric);
        if (!numeric || pid <= 0 || pid == self || pid == skip)
            continue;
        Process first;
        const Read glance = readProcess(pid, uid, first);
        if (glance == Read::Gone)
            continue;
        // The first read, made without a pidfd, only filters. A process that does not hold the
        // account is dropped, while an Unread one still goes on to the proven read.
        if (glance == Read::Ok && !first.leaderHolds && first.thread == 0)
            continue;
        // Held first, proven second: while it has not been reaped, its pid
        // is no other's, so what /proc shows from here on is that process.
        const int fd = processlook::openPidfd(pid);
        if (fd < 0) {
            // ESRCH means the process is already gone; any other failure leaves it unknown, so
            // unread grows.
            if (errno != ESRCH)
                ++look.unread;
            continue;
        }
        Process proven;
        processlook::ProcessStat stat;
        int reason = 0;
        const Read read = readProcess(pid, uid, proven);
        const bool statRead = read == Read::Ok && processlook::readStat(pid, stat, &reason);
        // Signal 0 fails with ESRCH only once the process was reaped; another
        // account's answers EPERM to a thread without CAP_KILL, and is there.
        const bool there = processlook::sendThrough(fd, 0) == 0 || errno == EPERM;
        // These cases mean the process has ended: it is not there any more, it was gone while
        // read, or its stat file is missing though its status was read. It is neither held nor
        // unread.
        if (!there || read == Read::Gone || (read == Read::Ok && !statRead && reason == ENOENT)) {
            ::close(fd);
            continue;
        }
        if (read != Read::Ok || !statRead) {
            ::close(fd);
            ++look.unread;
            continue;
        }
        if (!proven.leaderHolds && proven.thread == 0) {
            ::close(fd);
            continue;
        }
        Holder holder;
        holder.pid = pid;
        holder.title = QString::fromLocal8Bit(processlook::title(pid));
        holder.startTicks = stat.startTicks;
        holder.parent = stat.parent;
        holder.leaderUid = proven.leader.ids[0];
        holder.pidfd = fd;
        holder.reachable = proven.leader.ids[0] == uid || proven.leader.ids[2] == uid;
        holder.zombie = processlook::ended(fd);
        holder.counted = proven.counted;
        // When the leader holds the account, thread stays 0 and how names the leader's id, as in
        // "as its effective uid".
        holder.thread = proven.leaderHolds ? 0 : proven.thread;
        holder.how = proven.leaderHolds ? QStringLiteral("as its %1").arg(QLatin1String(holdingName(proven.leader, uid)))
                                        : proven.threadHow;
        look.holders.push_back(holder);
    }
    ::closedir(proc);
    return look;
}

} // namespace vrk::platform::accountlook
