/*
 * Finds and ends the processes a cluster making left behind, and removes the shared memory its
 * killed server left. find walks /proc and opens a pidfd for each process before looking at its
 * account, state, working folder and program, so later waits and signals reach that same process.
 * Found owns those descriptors. waitForUndecided and stop act only through them.
 * removeSharedMemory follows postmaster.pid to the SysV segment and checks its /proc row and
 * header, then reads the control segment file for the dynamic segments and removes them all in one
 * pass, as the tools' account when it is active.
 */
#include "platform/postgres/clustermaking.h"

#include "platform/postgres/clusterfiles.h"
#include "platform/postgres/clusterserver.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/system/processlook.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vrk::platform {

namespace {

// PostgreSQL's marks: its SysV segment's header (PGShmemHeader) and its
// dynamic shared memory control segment (dsm_control_header with its items).
constexpr qint32 kSegmentMagic = 679834894;
constexpr quint32 kControlMagic = 0x9a503d32u;

// Mirrors the start of the server's segment header. Only magic, creatorPid, controlHandle, device
// and inode are read, copied out of the mapped segment with memcpy.
struct SegmentHeader
{
    qint32 magic;
    qint32 creatorPid;
    quint64 totalSize;
    quint64 freeOffset;
    quint32 controlHandle;
    void *index;
    quint64 device;
    quint64 inode;
};

// The start of the control segment file. The item slots follow at kItemsAt, not straight after
// these 12 bytes.
struct ControlHeader
{
    quint32 magic;
    quint32 items;
    quint32 maxItems;
};

// One slot of the control segment. Only handle and references are read; the 40-byte size asserted
// below sets the stride between slots.
struct ControlItem
{
    quint32 handle;
    quint32 references;
    quint64 firstPage;
    quint64 pages;
    void *privateHandle;
    bool pinned;
};

// The layout of the 64-bit Linux build this runs beside.
static_assert(sizeof(SegmentHeader) == 56, "PGShmemHeader's layout");
static_assert(sizeof(ControlItem) == 40, "dsm_control_item's layout");
constexpr qint64 kItemsAt = 16;
// Upper bound on the size of the control file that gets read: 16 + 40 * 1000000 = 40000016 bytes.
// This keeps content.resize(int) within int range, and a larger file is refused before any read.
constexpr qint64 kLargestControl = kItemsAt + qint64(sizeof(ControlItem)) * 1000000;

const char kSharedMemoryFolder[] = "/dev/shm";

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The uid that processes and files must belong to: the tools' account when it is active, otherwise
// this process's effective uid.
uid_t accountUid()
{
    const PostgresAccount account = PostgresAccount::forTools();
    return account.isActive() ? account.uid() : ::geteuid();
}

// cmdline separates arguments with NULs; these become spaces and the text is cut to 300
// characters, for the log. Empty when unreadable.
QString commandLine(qint64 pid)
{
    QByteArray text;
    int reason = 0;
    if (!processlook::readProcFile(processlook::procPath(pid, "cmdline"), text, &reason))
        return QString();
    text.replace('\0', ' ');
    return QString::fromLocal8Bit(text.trimmed()).left(300);
}

// The SysV segment's row in /proc/sysvipc/shm, which any account may read.
struct SegmentRow
{
    bool found = false;
    qint64 maker = 0;
    qint64 attached = 0;
    uid_t owner = 0;
    // Who made it: an owner may give a segment to any account (IPC_SET),
    // its maker stays.
    uid_t creator = 0;
};

// False only when the file itself cannot be read. When it was read but no line matches both key
// and id, it returns true with row.found left false.
bool segmentRow(qint64 key, qint64 id, SegmentRow &row, QString *why)
{
    QByteArray text;
    int reason = 0;
    if (!processlook::readProcFile(QByteArrayLiteral("/proc/sysvipc/shm"), text, &reason)) {
        *why = QStringLiteral("/proc/sysvipc/shm could not be read: %1").arg(systemError(reason));
        return false;
    }
    // key shmid perms size cpid lpid nattch uid gid cuid ...
    const QList<QByteArray> lines = text.split('\n');
    // Starts at 1 to skip the header line.
    for (int i = 1; i < lines.size(); ++i) {
        // simplified collapses the column padding so fields split on single spaces; indexes 4, 6,
        // 7 and 9 are cpid, nattch, uid and cuid in the column list above.
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 10 || fields.at(0).toLongLong() != key || fields.at(1).toLongLong() != id)
            continue;
        row.found = true;
        row.maker = fields.at(4).toLongLong();
        row.attached = fields.at(6).toLongLong();
        row.owner = uid_t(fields.at(7).toULongLong());
        row.creator = uid_t(fields.at(9).toULongLong());
        return true;
    }
    return true;
}

// The control segment's file and the items it lists, read through one
// descriptor opened without following a link; false with why when it is
// not the account's or not PostgreSQL's.
bool readControl(const QString &path, uid_t owner, QList<quint32> &handles, bool &missing, QString *why)
{
    missing = false;
    // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps a FIFO there from blocking the
    // open. missing is set only for ENOENT.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        *why = QStringLiteral("%1 could not be opened: %2").arg(path, systemError(errno));
        return false;
    }
    struct stat status;
    QByteArray content;
    // fstat on the same descriptor checks what was opened, not what the name leads to now. The
    // size bounds let the header be copied and keep the resize within an int.
    const bool fits = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == owner
        && status.st_size >= kItemsAt && status.st_size <= kLargestControl;
    if (fits) {
        content.resize(int(status.st_size));
        qint64 done = 0;
        // Reads until the whole size is in. It retries on EINTR and stops at end of file or on an
        // error; content is then cut to what arrived, and the size check below compares that
        // length.
        while (done < content.size()) {
            const ssize_t n = ::pread(fd, content.data() + done, size_t(content.size() - done), done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        content.truncate(int(done));
    }
    ::close(fd);
    if (!fits) {
        *why = QStringLiteral("%1 is not a file of the cluster's account").arg(path);
        return false;
    }
    ControlHeader header;
    std::memcpy(&header, content.constData(), sizeof header);
    // The length must be exactly 16 + 40 * maxItems; for example, maxItems 64 needs 2576 bytes.
    // Since items may not exceed maxItems, the loop below stays inside the content.
    if (header.magic != kControlMagic || header.items > header.maxItems
        || kItemsAt + qint64(header.maxItems) * qint64(sizeof(ControlItem)) != content.size()) {
        *why = QStringLiteral("%1 is not PostgreSQL's control segment").arg(path);
        return false;
    }
    for (quint32 i = 0; i < header.items; ++i) {
        ControlItem item;
        std::memcpy(&item, content.constData() + kItemsAt + qint64(i) * qint64(sizeof item), sizeof item);
        // An unused slot, and the main segment's own part (an odd handle),
        // have no file of their own.
        if (item.references != 0 && (item.handle & 1u) == 0)
            handles << item.handle;
    }
    return true;
}

// For example, handle 1234 gives /dev/shm/PostgreSQL.1234.
QString segmentPath(quint32 handle)
{
    return QStringLiteral("%1/PostgreSQL.%2").arg(QLatin1String(kSharedMemoryFolder)).arg(handle);
}

// Removes the files and the SysV segment: 0 when done, else the errno of
// the first that failed. Async-signal-safe, for a child made the account.
int removeAll(const std::vector<QByteArray> &files, int segmentId)
{
    // Keeps going after a failure so every file is tried. ENOENT counts as done for a file, and
    // EINVAL or EIDRM count as done for the segment.
    int first = 0;
    for (const QByteArray &file : files) {
        if (::unlink(file.constData()) != 0 && errno != ENOENT && first == 0)
            first = errno;
    }
    if (::shmctl(segmentId, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM && first == 0)
        first = errno;
    return first;
}

} // namespace

// Closes the pidfd of each process still held in either list. The children that find drops are
// closed in find, not here.
ClusterMaking::Found::~Found()
{
    for (const QList<Process> *processes : {&ours, &undecided}) {
        for (const Process &process : *processes) {
            if (process.pidfd >= 0)
                ::close(process.pidfd);
        }
    }
}

// Swapping leaves other's lists empty, so its destructor closes nothing and each descriptor is
// closed only once.
ClusterMaking::Found::Found(Found &&other) noexcept
{
    ours.swap(other.ours);
    undecided.swap(other.undecided);
}

// Lists each holder's direct subfolders, hidden ones included and links excluded, whose names
// match. A missing holder adds nothing. Only lowercase hex digits match.
QStringList ClusterMaking::foldersIn(const QString &dataFolder)
{
    static const QRegularExpression name(QStringLiteral("^\\.initdb-[0-9a-f]{32}$"));
    QStringList folders;
    for (const QString &holder : {QStringLiteral("pg_data"), QStringLiteral("pg_data.new")}) {
        const QDir dir(QDir(dataFolder).absoluteFilePath(holder));
        for (const QString &entry : dir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot)) {
            if (name.match(entry).hasMatch())
                folders << dir.absoluteFilePath(entry);
        }
    }
    return folders;
}

namespace {

// A program by the file it is: /proc/<pid>/exe leads to the file a process
// runs, whatever name it was run by.
struct Program
{
    dev_t device = 0;
    ino_t inode = 0;
    QByteArray path; // links resolved
};

// Resolves each path's links and stats the result. A path that does not resolve or cannot be
// stat'ed is dropped, so it matches no process.
QList<Program> programsOf(const QStringList &paths)
{
    QList<Program> programs;
    for (const QString &path : paths) {
        struct stat status;
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (canonical.isEmpty() || ::stat(QFile::encodeName(canonical).constData(), &status) != 0)
            continue;
        programs << Program{status.st_dev, status.st_ino, QFile::encodeName(canonical)};
    }
    return programs;
}

// Whether pid runs one of programs; reason set when its program could not
// be read.
bool runsOneOf(qint64 pid, const QList<Program> &programs, int *reason)
{
    // An empty link means exe could not be read, and readLink has set reason. Otherwise reason is
    // cleared so that the caller takes a miss as a plain no.
    const QByteArray link = processlook::readLink(processlook::procPath(pid, "exe"), reason);
    if (link.isEmpty())
        return false;
    *reason = 0;
    struct stat status;
    // stat through /proc/<pid>/exe reaches the file being run. The path compare, with the deleted
    // mark removed, is the other way to match when device and inode do not.
    const bool known = ::stat(processlook::procPath(pid, "exe").constData(), &status) == 0;
    // One replaced by an update since it started reads "<path> (deleted)".
    const QByteArray path = processlook::withoutDeletedMark(link);
    for (const Program &program : programs) {
        if ((known && status.st_dev == program.device && status.st_ino == program.inode) || path == program.path)
            return true;
    }
    return false;
}

} // namespace

ClusterMaking::Found ClusterMaking::find(const QStringList &folders, const Proof &proof)
{
    Found found;
    // Each path a process may show for a folder, and the folder as given.
    QHash<QString, QString> wanted;
    for (const QString &folder : folders) {
        // Both the cleaned absolute path and the canonical one map to the folder as given, so a
        // cwd shown through a link, or by its real path, finds the same folder.
        wanted.insert(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()), folder);
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (!canonical.isEmpty())
            wanted.insert(canonical, folder);
    }
    if (wanted.isEmpty())
        return found;
    // What began before every folder was made works in none of them.
    bool bounded = !folders.isEmpty();
    // bounded holds only when every folder has a madeAt, and earliest is then the smallest; for
    // example, folders made at ticks 5000 and 7000 give 5000.
    quint64 earliest = std::numeric_limits<quint64>::max();
    for (const QString &folder : folders) {
        bounded = bounded && proof.madeAt.contains(folder);
        earliest = qMin(earliest, proof.madeAt.value(folder));
    }
    const QList<Program> programs = programsOf(proof.programs);
    const bool byProgram = !proof.programs.isEmpty();
    const bool byStart = !proof.madeAt.isEmpty();
    // Those in a folder that run another program: theirs when their parent is.
    QList<QPair<Process, qint64>> children;
    const uid_t owner = accountUid();
    // Each numeric /proc entry is a process. Pid 1 and this process are skipped.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid <= 1 || pid == ::getpid())
            continue;
        // Opened before the proof, so that the proof holds for it.
        const int fd = processlook::openPidfd(pid);
        if (fd < 0)
            continue;
        uid_t real = 0;
        uid_t effective = 0;
        int reason = 0;
        Process process;
        process.pid = pid;
        // A process whose uids cannot be read is undecided, unless the error shows it is gone, in
        // which case it is dropped.
        if (!processlook::processUids(pid, real, effective, &reason)) {
            if (reason != ENOENT && reason != ESRCH) {
                process.why = QStringLiteral("its account could not be read (%1)").arg(systemError(reason));
                process.pidfd = fd;
                found.undecided << process;
            } else {
                ::close(fd);
            }
            continue;
        }
        // Both the real and the effective uid must be the account's.
        if (real != owner || effective != owner) {
            ::close(fd);
            continue;
        }
        // One that has ended and waits to be reaped works nowhere.
        processlook::ProcessStat stat;
        const bool statKnown = processlook::readStat(pid, stat, &reason);
        if (statKnown && !stat.isRunning()) {
            ::close(fd);
            continue;
        }
        const QByteArray link = processlook::readLink(processlook::procPath(pid, "cwd"), &reason);
        if (link.isEmpty()) {
            // Its start, which any account may read, may still rule it out.
            if (reason != ENOENT && reason != ESRCH && !(bounded && statKnown && stat.startTicks < earliest)) {
                process.title = commandLine(pid);
                process.why = QStringLiteral("its working folder could not be read (%1)").arg(systemError(reason));
                process.pidfd = fd;
                found.undecided << process;
            } else {
                ::close(fd);
            }
            continue;
        }
        // Also one whose folder was removed under it.
        const QString folder = wanted.value(QFile::decodeName(processlook::withoutDeletedMark(link)));
        // A cwd matching no wanted path means the process works elsewhere.
        if (folder.isEmpty()) {
            ::close(fd);
            continue;
        }
        process.title = commandLine(pid);
        process.pidfd = fd;
        // When its folder has a made time, a process whose start is unreadable is undecided, and
        // one that started earlier is dropped. A start on the same tick counts as the folder's.
        if (byStart && proof.madeAt.contains(folder)) {
            if (!statKnown) {
                process.why = QStringLiteral("its start could not be read");
                found.undecided << process;
                continue;
            }
            if (stat.startTicks < proof.madeAt.value(folder)) {
                ::close(fd);
                continue;
            }
        }
        // Without programs, the account, the folder and the start time are enough.
        if (!byProgram) {
            found.ours << process;
            continue;
        }
        int programReason = 0;
        // A miss with an unreadable program is undecided, unless the process is gone. A plain miss
        // whose parent is known waits in children for the loop below; anything else is dropped.
        if (runsOneOf(pid, programs, &programReason)) {
            found.ours << process;
        } else if (programReason != 0 && programReason != ENOENT && programReason != ESRCH) {
            process.why = QStringLiteral("its program could not be read (%1)").arg(systemError(programReason));
            found.undecided << process;
        } else if (statKnown) {
            children << qMakePair(process, stat.parent);
        } else {
            ::close(fd);
        }
    }
    // A parent is found before or after its child: looked at until no more
    // join.
    for (bool joined = true; joined;) {
        // Passes repeat until one adds nothing. For example, if pid 30's parent 20 has parent 10,
        // which is ours, and 30 comes first, the first pass takes 20 and the second takes 30.
        // takeAt(i--) keeps the index on the next entry.
        joined = false;
        for (int i = 0; i < children.size(); ++i) {
            const qint64 parent = children.at(i).second;
            const bool ofOurs = std::any_of(found.ours.cbegin(), found.ours.cend(),
                                            [parent](const Process &process) { return process.pid == parent; });
            if (ofOurs) {
                found.ours << children.takeAt(i--).first;
                joined = true;
            }
        }
    }
    // Children that never joined are not returned, so their descriptors are closed here.
    for (const auto &child : qAsConst(children))
        ::close(child.first.pidfd);
    return found;
}

bool ClusterMaking::waitForUndecided(Found &found, int waitMs)
{
    // One deadline is shared by all, so the whole wait lasts at most waitMs, not waitMs per
    // process.
    const QDeadlineTimer deadline(waitMs);
    for (const Process &process : qAsConst(found.undecided))
        processlook::endedWithin(process.pidfd, deadline);
    QList<Process> running;
    // After the wait, ended processes are closed and dropped; the rest keep their descriptors in
    // found.
    for (const Process &process : qAsConst(found.undecided)) {
        if (processlook::ended(process.pidfd))
            ::close(process.pidfd);
        else
            running << process;
    }
    found.undecided = running;
    return running.isEmpty();
}

bool ClusterMaking::stop(const Found &found, int waitMs, QString *error)
{
    // Each round signals only the processes not yet ended and gives them one shared deadline of
    // waitMs. A round that finds none running returns true at once.
    for (int signo : {SIGTERM, SIGKILL}) {
        std::vector<const Process *> running;
        for (const Process &process : found.ours) {
            if (!processlook::ended(process.pidfd))
                running.push_back(&process);
        }
        if (running.empty())
            return true;
        for (const Process *process : running)
            processlook::sendThrough(process->pidfd, signo);
        const QDeadlineTimer deadline(waitMs);
        for (const Process *process : running)
            processlook::endedWithin(process->pidfd, deadline);
    }
    // After SIGKILL's wait, every process still running is named in error with its pid and title.
    QStringList left;
    for (const Process &process : found.ours) {
        if (!processlook::ended(process.pidfd))
            left << QStringLiteral("process %1 (%2)").arg(process.pid).arg(process.title);
    }
    if (left.isEmpty())
        return true;
    if (error)
        *error = QStringLiteral("%1 still runs after SIGKILL").arg(left.join(QStringLiteral(", ")));
    return false;
}

ClusterMaking::Removal ClusterMaking::removeSharedMemory(const QString &makingFolder, QString *note)
{
    // Each helper sets note and returns its outcome, so every exit takes one line.
    const auto kept = [&](const QString &why) {
        if (note)
            *note = why;
        return Removal::Kept;
    };
    const auto none = [&](const QString &why) {
        if (note)
            *note = why;
        return Removal::None;
    };
    const QString lockFile = QDir(makingFolder).absoluteFilePath(QStringLiteral("postmaster.pid"));
    QByteArray text;
    QString error;
    bool missing = false;
    // Read through ClusterFiles, so a link or FIFO at postmaster.pid gives Kept; only a missing
    // file gives None.
    if (!ClusterFiles::read(lockFile, 4096, text, &error, &missing))
        return missing ? none(QStringLiteral("%1 is not there").arg(lockFile)) : kept(error);
    const QList<QByteArray> lines = text.split('\n');
    bool ok = false;
    // The single-user server writes its pid negated.
    qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
    // For example, -4242 gives 4242.
    pid = pid < 0 ? -pid : pid;
    qint64 key = 0;
    qint64 id = -1;
    // parseSegmentLine is given the seventh line (index 6) to fill key and id. A pid of 1 or less,
    // or a line it rejects, names nothing.
    if (!ok || pid <= 1 || !ClusterServer::parseSegmentLine(lines.value(6), key, id))
        return none(QStringLiteral("%1 names no shared memory").arg(lockFile));

    SegmentRow row;
    QString why;
    if (!segmentRow(key, id, row, &why))
        return kept(why);
    if (!row.found)
        return none(QStringLiteral("the shared memory segment %1 that %2 names is gone").arg(id).arg(lockFile));
    const uid_t owner = accountUid();
    // The row must show the file's pid as maker and the account as both owner and creator. An
    // owner set through IPC_SET alone does not pass.
    if (row.maker != pid || row.owner != owner || row.creator != owner)
        return kept(QStringLiteral("the shared memory segment %1 that %2 names was made by process %3 of account "
                                   "%4 and belongs to account %5, not made by process %6 of the cluster's account")
                        .arg(id)
                        .arg(lockFile)
                        .arg(row.maker)
                        .arg(row.creator)
                        .arg(row.owner)
                        .arg(pid));
    // Attached by any process means a server still uses it.
    if (row.attached > 0)
        return kept(QStringLiteral("the shared memory segment %1 that %2 names is in use").arg(id).arg(lockFile));

    // Mapped read-only only to copy the header, then detached at once.
    void *mapped = ::shmat(int(id), nullptr, SHM_RDONLY);
    if (mapped == reinterpret_cast<void *>(-1))
        return kept(QStringLiteral("the shared memory segment %1 could not be read: %2").arg(id).arg(systemError(errno)));
    SegmentHeader header;
    std::memcpy(&header, mapped, sizeof header);
    ::shmdt(mapped);
    struct stat folder;
    if (::stat(QFile::encodeName(makingFolder).constData(), &folder) != 0)
        return kept(QStringLiteral("%1 could not be looked at: %2").arg(makingFolder, systemError(errno)));
    // The header must carry the server's mark, the same creator pid, and the making folder's
    // device and inode, which ties the segment to this folder.
    if (header.magic != kSegmentMagic || header.creatorPid != pid || header.device != quint64(folder.st_dev)
        || header.inode != quint64(folder.st_ino))
        return kept(QStringLiteral("the shared memory segment %1 is not the one PostgreSQL made for %2")
                        .arg(id)
                        .arg(makingFolder));

    std::vector<QByteArray> files;
    QStringList removed;
    // With a zero controlHandle, only the SysV segment is removed.
    if (header.controlHandle != 0) {
        const QString control = segmentPath(header.controlHandle);
        QList<quint32> handles;
        bool controlMissing = false;
        // A missing control file leaves the dynamic segments unlisted, and only the SysV segment
        // goes. Any other failure keeps everything.
        if (readControl(control, owner, handles, controlMissing, &why)) {
            for (quint32 handle : handles) {
                const QString path = segmentPath(handle);
                struct stat status;
                // Only the account's files; the sticky folder keeps the
                // removal, made as the account, to those anyway.
                if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode)
                    && status.st_uid == owner) {
                    files.push_back(QFile::encodeName(path));
                    removed << path;
                }
            }
            // The control file is queued after the segments it lists.
            files.push_back(QFile::encodeName(control));
            removed << control;
        } else if (!controlMissing) {
            return kept(why);
        }
    }
    // Where this process is root, as the account: the shared memory folder
    // is sticky, so the account may remove its own files there and no
    // other's, whatever is put at a name meanwhile.
    const PostgresAccount account = PostgresAccount::forTools();
    // When the account is active, removeAll runs through runInChild; without it, this process
    // removes the files and the segment itself.
    const int failed = account.isActive() ? account.runInChild([&] { return removeAll(files, int(id)); })
                                          : removeAll(files, int(id));
    // Any failure returns Kept and names every path that was queued.
    if (failed != 0)
        return kept(QStringLiteral("the shared memory %1 left by %2 could not be removed: %3")
                        .arg(removed.join(QStringLiteral(", ")), makingFolder, systemError(failed)));
    // The note lists each removed file, then the SysV segment.
    removed << QStringLiteral("the SysV segment %1").arg(id);
    if (note)
        *note = QStringLiteral("removed the shared memory that the server of the making in %1 left: %2")
                    .arg(makingFolder, removed.join(QStringLiteral(", ")));
    return Removal::Removed;
}

} // namespace vrk::platform
