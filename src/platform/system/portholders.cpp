#include "platform/system/portholders.h"

#include "platform/system/processlook.h"

#include <QByteArray>
#include <QDir>
#include <QList>

#include <cerrno>
#include <dirent.h>
#include <linux/kcmp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vrk::platform::portholders {

namespace {

constexpr const char *kTcpTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
// The state column's value for a listening socket.
const QByteArray kListen("0A");

QString accountOf(qint64 uid)
{
    if (uid < 0)
        return QStringLiteral("an unknown account");
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QStringLiteral("uid %1 (%2)").arg(uid).arg(QString::fromLocal8Bit(found->pw_name));
    return QStringLiteral("uid %1").arg(uid);
}

// Real and effective uid from the status file; -1 each where unread.
void uidsOf(qint64 pid, qint64 *real, qint64 *effective)
{
    *real = *effective = -1;
    QByteArray status;
    int reason = 0;
    if (!processlook::readProcFile(processlook::procPath(pid, "status"), status, &reason))
        return;
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        bool ok = false;
        if (ids.size() >= 2) {
            const qint64 r = ids.at(0).toLongLong(&ok);
            if (ok)
                *real = r;
            const qint64 e = ids.at(1).toLongLong(&ok);
            if (ok)
                *effective = e;
        }
        return;
    }
}

QString programOf(qint64 pid)
{
    int reason = 0;
    QByteArray target = processlook::readLink(processlook::procPath(pid, "exe"), &reason);
    if (target.isEmpty())
        return QStringLiteral("its program cannot be read");
    if (target.endsWith(" (deleted)"))
        target.chop(int(sizeof " (deleted)") - 1);
    const int slash = target.lastIndexOf('/');
    return QString::fromLocal8Bit(target.mid(slash + 1));
}

// The names in folder; false with *gone set where it has ended meanwhile,
// else where it could not be read.
bool listFolder(const QByteArray &folder, QList<QByteArray> *names, bool *gone)
{
    *gone = false;
    DIR *dir = ::opendir(folder.constData());
    if (!dir) {
        *gone = errno == ENOENT || errno == ESRCH;
        return false;
    }
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names->append(QByteArray(entry->d_name));
    }
    const bool ok = errno == 0;
    ::closedir(dir);
    return ok;
}

// Whether the descriptor table at folder holds one of the sockets; false
// with *unreadable set where the table could not be listed, or an entry not
// followed: root without CAP_SYS_PTRACE lists another account's table but
// may not read where its entries lead. *gone is set where its thread has
// ended meanwhile.
bool tableHolds(const QByteArray &folder, const QSet<quint64> &inodes, bool *unreadable, bool *gone)
{
    QList<QByteArray> entries;
    if (!listFolder(folder, &entries, gone)) {
        *unreadable = !*gone;
        return false;
    }
    for (const QByteArray &entry : entries) {
        int reason = 0;
        const QByteArray target = processlook::readLink(folder + '/' + entry, &reason);
        if (target.isEmpty() && (reason == EACCES || reason == EPERM))
            *unreadable = true;
        if (!target.startsWith("socket:[") || !target.endsWith(']'))
            continue;
        bool ok = false;
        const quint64 inode = target.mid(8, target.size() - 9).toULongLong(&ok);
        if (ok && inodes.contains(inode))
            return true;
    }
    return false;
}

// The distinct descriptor tables of one process read so far, each named by
// a thread that shares it, in kcmp's order of tables (a strict order within
// a boot), so that a thread's table is found among them in log2(n) calls.
class DistinctTables
{
public:
    enum class Place { Known, New, Untold };

    // Without asking, every table is Untold: read, whatever it shares.
    explicit DistinctTables(bool asking) : m_asking(asking) {}

    // Whether tid's table is one read already; with New, *at is where it
    // goes. Untold where kcmp cannot answer: then the table is read, and
    // not remembered.
    Place placeOf(qint64 tid, std::size_t *at)
    {
        if (!m_asking)
            return Place::Untold;
        std::size_t low = 0;
        std::size_t high = m_tids.size();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            errno = 0;
            const long order = ::syscall(SYS_kcmp, pid_t(tid), pid_t(m_tids[middle]), KCMP_FILES, 0, 0);
            if (order == 0)
                return Place::Known;
            if (order == 1) {
                high = middle;
            } else if (order == 2) {
                low = middle + 1;
            } else if (order < 0 && errno == ESRCH && ::syscall(SYS_kcmp, pid_t(tid), pid_t(tid), KCMP_FILES, 0, 0) == 0) {
                // The thread that named a table has ended; another that
                // shares it is met later, or the table is gone with it.
                m_tids.erase(m_tids.begin() + std::ptrdiff_t(middle));
                low = 0;
                high = m_tids.size();
            } else {
                // ENOSYS, EPERM (no right to trace the process): not asked
                // again for this process. ESRCH for tid: it has ended.
                if (!(order < 0 && errno == ESRCH))
                    m_asking = false;
                return Place::Untold;
            }
        }
        *at = low;
        return Place::New;
    }

    void add(qint64 tid, std::size_t at) { m_tids.insert(m_tids.begin() + std::ptrdiff_t(at), tid); }

private:
    std::vector<qint64> m_tids;
    bool m_asking;
};

// Whether /proc numbers tasks as this process's PID namespace does, as kcmp
// does: under a /proc of another namespace a tid would name another task.
bool procNumbersAsWeDo()
{
    int reason = 0;
    return processlook::readLink(QByteArrayLiteral("/proc/self"), &reason) == QByteArray::number(qint64(::getpid()));
}

} // namespace

QSet<quint64> listeningInodes(quint16 port)
{
    QSet<quint64> found;
    const QByteArray hexPort = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char *path : kTcpTables) {
        QByteArray table;
        int reason = 0;
        if (!processlook::readProcFile(path, table, &reason))
            continue;
        const QList<QByteArray> lines = table.split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
            if (fields.size() < 10 || fields.at(3) != kListen)
                continue;
            const QByteArray &local = fields.at(1);
            if (!local.endsWith(':' + hexPort))
                continue;
            bool ok = false;
            const quint64 inode = fields.at(9).toULongLong(&ok);
            if (ok && inode != 0)
                found.insert(inode);
        }
    }
    return found;
}

quint64 socketInode(int fd)
{
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
        return 0;
    return quint64(info.st_ino);
}

qint64 processUid(qint64 pid)
{
    qint64 real = -1;
    qint64 effective = -1;
    uidsOf(pid, &real, &effective);
    return real;
}

Look holdersOf(const QSet<quint64> &inodes, bool skipSelf)
{
    LookOptions options;
    options.skipSelf = skipSelf;
    return holdersOf(inodes, options);
}

Look holdersOf(const QSet<quint64> &inodes, const LookOptions &options)
{
    Look look;
    if (inodes.isEmpty())
        return look;
    const qint64 self = qint64(::getpid());
    const bool compare = !options.everyThread && procNumbersAsWeDo();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : pids) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok || pid <= 0 || (options.skipSelf && pid == self))
            continue;
        // Every thread's own table: the leader's is empty once it has
        // ended, and a thread made without CLONE_FILES has one of its own.
        const QByteArray tasks = processlook::procPath(pid, "task");
        QList<QByteArray> tids;
        bool gone = false;
        bool unreadable = !listFolder(tasks, &tids, &gone) && !gone;
        bool holds = false;
        DistinctTables distinct(compare);
        for (const QByteArray &tid : tids) {
            if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
                look.cancelled = true;
                return look;
            }
            std::size_t at = 0;
            const DistinctTables::Place place = distinct.placeOf(tid.toLongLong(), &at);
            // Read already: what it showed stands for this thread too.
            if (place == DistinctTables::Place::Known)
                continue;
            bool notRead = false;
            bool ended = false;
            ++look.tablesRead;
            if (tableHolds(tasks + '/' + tid + "/fd", inodes, &notRead, &ended)) {
                holds = true;
                break;
            }
            unreadable = unreadable || notRead;
            if (place == DistinctTables::Place::New && !ended)
                distinct.add(tid.toLongLong(), at);
        }
        if (holds || unreadable) {
            Holder holder;
            holder.pid = pid;
            qint64 effective = -1;
            uidsOf(pid, &holder.uid, &effective);
            holder.account = accountOf(holder.uid);
            if (effective >= 0 && effective != holder.uid)
                holder.account += QStringLiteral(", effective %1").arg(accountOf(effective));
            holder.program = programOf(pid);
            (holds ? look.holders : look.unread).append(holder);
        }
    }
    std::sort(look.holders.begin(), look.holders.end(),
              [](const Holder &a, const Holder &b) { return a.pid < b.pid; });
    return look;
}

QString describe(const Look &look)
{
    QStringList parts;
    for (const Holder &holder : look.holders)
        parts << QStringLiteral("process %1 (%2) of %3").arg(holder.pid).arg(holder.program, holder.account);
    QString text = parts.isEmpty() ? QStringLiteral("no process this one can see") : parts.join(QStringLiteral("; "));
    if (!look.unread.isEmpty())
        text += QStringLiteral(", and unknown: %1 process(es) this one could not look into").arg(look.unread.size());
    return text;
}

} // namespace vrk::platform::portholders
