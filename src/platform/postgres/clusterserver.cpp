#include "platform/postgres/clusterserver.h"

#include "platform/postgres/clusterfiles.h"
#include "platform/postgres/postgresaccount.h"
#include "platform/system/processlook.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// The file's start time is the server's own clock reading, in whole
// seconds, a moment after the process began; the kernel's boot time is
// whole seconds too.
constexpr qint64 kStartSlackSeconds = 2;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The boot time in seconds since the epoch, -1 when unknown. Taken from the
// clocks rather than /proc/stat, which a /proc mounted subset=pid (a
// service manager's ProcSubset=pid) does not have; it is the same reading,
// in the same time namespace as the start times /proc/<pid>/stat gives.
qint64 bootTime()
{
    struct timespec wall;
    struct timespec sinceBoot;
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
        return -1;
    const qint64 wallNs = qint64(wall.tv_sec) * 1000000000 + wall.tv_nsec;
    const qint64 sinceBootNs = qint64(sinceBoot.tv_sec) * 1000000000 + sinceBoot.tv_nsec;
    // Rounded as /proc/stat rounds it: whole seconds, down.
    const qint64 boot = (wallNs - sinceBootNs) / 1000000000;
    return boot > 0 ? boot : -1;
}

// The program's file name, also of one replaced by rename while it runs (a
// package update).
QString programName(const QByteArray &exe)
{
    return QFileInfo(QFile::decodeName(processlook::withoutDeletedMark(exe))).fileName();
}

enum class Segment { Attached, Unattached, Missing, OtherMaker, Unknown };

struct SegmentLook
{
    Segment state = Segment::Unknown;
    // The process that made it (OtherMaker), and when it was made, in
    // seconds since the epoch (Attached).
    qint64 maker = 0;
    qint64 made = -1;
};

// The SysV segment of the record (key and id): whether it exists, whether
// pid made it, and whether processes are attached. A server keeps the
// segment it made attached for as long as it runs, and another cluster's
// has another key. /proc/sysvipc/shm may be read by any account, and shows
// the key as the kernel keeps it, a signed 32-bit number.
SegmentLook serverSegment(qint64 pid, const ClusterServer::Record &record)
{
    SegmentLook found;
    QByteArray text;
    int reason = 0;
    if (!processlook::readProcFile(QByteArrayLiteral("/proc/sysvipc/shm"), text, &reason))
        return found;
    // key shmid perms size cpid lpid nattch uid gid cuid cgid atime dtime ctime ...
    constexpr int keyAt = 0, idAt = 1, makerAt = 4, attachedAt = 6, changedAt = 13;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() <= changedAt)
            continue;
        if (fields.at(keyAt).toLongLong() != record.shmemKey || fields.at(idAt).toLongLong() != record.shmemId)
            continue;
        found.maker = fields.at(makerAt).toLongLong();
        if (found.maker != pid) {
            found.state = Segment::OtherMaker;
            return found;
        }
        bool ok = false;
        const qint64 made = fields.at(changedAt).toLongLong(&ok);
        found.made = ok ? made : -1;
        found.state = fields.at(attachedAt).toLongLong() > 0 ? Segment::Attached : Segment::Unattached;
        return found;
    }
    found.state = Segment::Missing;
    return found;
}

ClusterServer::Look answer(ClusterServer::Proof proof, qint64 pid, const QString &why)
{
    ClusterServer::Look look;
    look.proof = proof;
    look.pid = pid;
    look.why = why;
    return look;
}

} // namespace

bool ClusterServer::readRecord(const QString &clusterFolder, Record &record, QString *error, bool *missing)
{
    record = Record();
    // The account owns the file: a FIFO or a link there is refused, not waited on.
    QByteArray text;
    if (!ClusterFiles::read(QDir(clusterFolder).absoluteFilePath(QStringLiteral("postmaster.pid")), 4096, text, error,
                            missing))
        return false;
    const QList<QByteArray> lines = text.split('\n');
    // pid, data folder, start time, port, socket folder, listen address,
    // "key id" of the shared memory, status.
    constexpr int pidLine = 0, folderLine = 1, startLine = 2, shmemLine = 6;
    bool ok = false;
    record.pid = lines.value(pidLine).trimmed().toLongLong(&ok);
    if (!ok || record.pid <= 0) {
        if (error)
            *error = QStringLiteral("%1/postmaster.pid names no process id").arg(clusterFolder);
        return false;
    }
    record.dataFolder = QString::fromUtf8(lines.value(folderLine).trimmed());
    const qint64 started = lines.value(startLine).trimmed().toLongLong(&ok);
    record.startTime = ok && started > 0 ? started : -1;
    if (!parseSegmentLine(lines.value(shmemLine), record.shmemKey, record.shmemId)) {
        record.shmemKey = 0;
        record.shmemId = -1;
    }
    return true;
}

bool ClusterServer::parseSegmentLine(const QByteArray &line, qint64 &key, qint64 &id)
{
    const QList<QByteArray> shmem = line.simplified().split(' ');
    if (shmem.size() != 2)
        return false;
    // The server prints its key (a signed 32-bit number, from the folder's
    // inode) as an unsigned long: a negative one, from an inode of 2^31 or
    // more, reads as a number of 20 digits.
    bool keyOk = false;
    bool idOk = false;
    const quint64 printed = shmem.at(0).toULongLong(&keyOk);
    const quint64 negativeFrom = ~quint64(0) - quint64(0x7fffffff);
    keyOk = keyOk && (printed <= 0x7fffffff || printed >= negativeFrom);
    const qint64 parsedId = shmem.at(1).toLongLong(&idOk);
    const qint64 parsedKey = keyOk ? qint64(qint32(quint32(printed & 0xffffffffu))) : 0;
    if (!keyOk || !idOk || parsedKey == 0 || parsedId < 0)
        return false;
    key = parsedKey;
    id = parsedId;
    return true;
}

ClusterServer::Look ClusterServer::look(const QString &clusterFolder)
{
    Record record;
    bool missing = false;
    QString error;
    if (!readRecord(clusterFolder, record, &error, &missing)) {
        Look look = answer(missing ? Proof::Gone : Proof::Unknown, 0,
                           missing ? QStringLiteral("there is no process id file") : error);
        look.recordMissing = missing;
        look.recordUnreadable = !missing;
        return look;
    }
    return lookAt(record.pid, record, clusterFolder);
}

ClusterServer::Look ClusterServer::lookAt(qint64 pid, const Record &record, const QString &clusterFolder)
{
    if (pid <= 1 || pid == ::getpid())
        return answer(Proof::NotServer, pid, QStringLiteral("it is no server's process id"));
    if (pid != record.pid)
        return answer(Proof::NotServer, pid,
                      QStringLiteral("the process id file names process %1").arg(record.pid));
    processlook::ProcessStat stat;
    int reason = 0;
    if (!processlook::readStat(pid, stat, &reason)) {
        // /proc mounted with hidepid hides the account's processes from
        // root without CAP_SYS_PTRACE: only the kernel says it has gone.
        if ((reason == ENOENT || reason == ESRCH) && !processlook::pidRuns(pid))
            return answer(Proof::Gone, pid, QStringLiteral("no process %1 runs").arg(pid));
        if (reason == ENOENT || reason == ESRCH)
            return answer(Proof::Unknown, pid, QStringLiteral("process %1 runs, but /proc does not show it").arg(pid));
        return answer(Proof::Unknown, pid,
                      QStringLiteral("process %1 runs, but could not be looked at: %2").arg(pid).arg(systemError(reason)));
    }
    // A dead process nobody has reaped serves nobody.
    if (!stat.isRunning())
        return answer(Proof::Gone, pid, QStringLiteral("process %1 has ended (nobody has reaped it)").arg(pid));

    // A server runs as the account that owns its folder; any other
    // account's process is not it, whenever it began.
    struct stat folderStatus;
    const bool folderOwnerKnown = ::stat(QFile::encodeName(clusterFolder).constData(), &folderStatus) == 0;
    uid_t realUser = 0;
    uid_t effectiveUser = 0;
    const bool accountKnown = processlook::processUids(pid, realUser, effectiveUser, &reason);
    if (folderOwnerKnown && accountKnown && (realUser != folderStatus.st_uid || effectiveUser != folderStatus.st_uid))
        return answer(Proof::NotServer, pid,
                      QStringLiteral("process %1 runs as another account than the cluster folder's").arg(pid));

    // The server works in its folder for its whole life (it moves there
    // before it writes the file), so a process working elsewhere is not it,
    // whenever it began. Another account's working folder is hidden
    // without CAP_SYS_PTRACE.
    int cwdReason = 0;
    int exeReason = 0;
    const QString cwd = QFile::decodeName(processlook::readLink(processlook::procPath(pid, "cwd"), &cwdReason));
    const QByteArray exe = processlook::readLink(processlook::procPath(pid, "exe"), &exeReason);
    const QString cluster = QFileInfo(clusterFolder).canonicalFilePath();
    if (!cwd.isEmpty() && !cluster.isEmpty() && cwd != cluster)
        return answer(Proof::NotServer, pid, QStringLiteral("process %1 works in %2").arg(pid).arg(cwd));

    // Unseen, the working folder leaves the file to say which cluster its
    // start and segment are of: a file copied from another cluster's folder
    // names that folder, and its server's start and segment.
    const bool ofThisFolder = !cwd.isEmpty() || record.dataFolder.isEmpty()
        || (!cluster.isEmpty() && QFileInfo(record.dataFolder).canonicalFilePath() == cluster);

    // The process began when the file says the server did, in whole
    // seconds since the epoch; the boot time is whole seconds too.
    const qint64 boot = bootTime();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const bool startKnown = boot > 0 && ticks > 0;
    const double began = startKnown ? double(boot) + double(stat.startTicks) / double(ticks) : 0.0;
    if (ofThisFolder && accountKnown && folderOwnerKnown && record.startTime > 0 && startKnown
        && std::llabs(qint64(began) - record.startTime) <= kStartSlackSeconds)
        return answer(Proof::Server, pid, QStringLiteral("it began when the process id file says the server did"));

    // A program's name proves nothing against the server (the server's may
    // have been renamed while it runs), but only "postgres" in the folder is
    // taken for the server.
    QString unseen;
    if (!cwd.isEmpty()) {
        if (!cluster.isEmpty() && !exe.isEmpty() && programName(exe) == QLatin1String("postgres"))
            return answer(Proof::Server, pid, QStringLiteral("it runs postgres in the cluster folder"));
        unseen = exe.isEmpty() ? QStringLiteral("its program could not be read (%1)").arg(systemError(exeReason))
                               : QStringLiteral("it runs %1 in the cluster folder").arg(programName(exe));
    } else {
        if (cwdReason == ENOENT && !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid))
            && !processlook::pidRuns(pid))
            return answer(Proof::Gone, pid, QStringLiteral("no process %1 runs").arg(pid));
        unseen = QStringLiteral("its working folder could not be read (%1)").arg(systemError(cwdReason));
    }

    if (record.shmemId >= 0) {
        const SegmentLook segment = serverSegment(pid, record);
        switch (segment.state) {
        case Segment::Attached:
            // A process that began after the segment was made cannot have
            // made it: the pid was given again, while another process (an
            // orphaned backend, say) keeps the segment attached. The start
            // is the boot time plus the ticks since, less than a second
            // early; a clock step may move it either way, so a start later
            // than that proves nothing rather than "not the server".
            if (startKnown && segment.made >= 0 && began >= double(segment.made + kStartSlackSeconds)) {
                unseen += QStringLiteral(", and it began after the server's shared memory was made, so it did not "
                                         "make it");
                break;
            }
            if (!ofThisFolder)
                break;
            return answer(Proof::Server, pid, QStringLiteral("it made the server's shared memory and uses it"));
        case Segment::Unattached:
            return answer(Proof::NotServer, pid,
                          QStringLiteral("nothing uses the shared memory the server made; process %1 began "
                                         "after it had gone")
                              .arg(pid));
        case Segment::Missing:
            return answer(Proof::NotServer, pid,
                          QStringLiteral("the shared memory of the server that wrote the file is gone, so that "
                                         "server has ended; process %1 is another")
                              .arg(pid));
        case Segment::OtherMaker:
            return answer(Proof::NotServer, pid,
                          QStringLiteral("the shared memory the file names was made by process %1, so process %2 "
                                         "did not write the file")
                              .arg(segment.maker)
                              .arg(pid));
        case Segment::Unknown:
            break;
        }
    }
    if (!accountKnown)
        unseen += QStringLiteral(", and its account could not be read");
    if (!ofThisFolder)
        return answer(Proof::Unknown, pid,
                      QStringLiteral("the process id file was written for %1, so its start and shared memory tell "
                                     "nothing of this cluster's server, and of process %2 %3")
                          .arg(record.dataFolder)
                          .arg(pid)
                          .arg(unseen));
    return answer(Proof::Unknown, pid,
                  QStringLiteral("process %1 did not begin when the file says the server did, and %2")
                      .arg(pid)
                      .arg(unseen));
}

ProvenServer::ProvenServer(const QString &clusterFolder)
{
    ClusterServer::Record record;
    bool missing = false;
    QString error;
    if (!ClusterServer::readRecord(clusterFolder, record, &error, &missing)) {
        m_look.proof = missing ? ClusterServer::Proof::Gone : ClusterServer::Proof::Unknown;
        m_look.recordMissing = missing;
        m_look.recordUnreadable = !missing;
        m_look.why = missing ? QStringLiteral("there is no process id file") : error;
        return;
    }
    int fd = -1;
    int openError = 0;
    if (record.pid > 1 && record.pid != ::getpid()) {
        fd = processlook::openPidfd(record.pid);
        openError = fd < 0 ? errno : 0;
    }
    if (openError == ESRCH) {
        m_look.proof = ClusterServer::Proof::Gone;
        m_look.pid = record.pid;
        m_look.why = QStringLiteral("no process %1 runs").arg(record.pid);
        return;
    }
    // Proven after the descriptor was opened: the proof holds for it.
    m_look = ClusterServer::lookAt(record.pid, record, clusterFolder);
    if (m_look.proof != ClusterServer::Proof::Server) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    if (fd < 0) {
        m_look.proof = ClusterServer::Proof::Unknown;
        m_look.why = QStringLiteral("process %1 could not be held: %2").arg(record.pid).arg(systemError(openError));
        return;
    }
    m_pidfd = fd;
    processlook::ProcessStat serverStat;
    uid_t realUser = 0;
    uid_t effectiveUser = 0;
    int reason = 0;
    struct stat exe;
    m_folder = QFileInfo(clusterFolder).canonicalFilePath();
    m_exeKnown = !m_folder.isEmpty() && processlook::readStat(record.pid, serverStat, &reason)
        && processlook::processUids(record.pid, realUser, effectiveUser, &reason) && realUser == effectiveUser
        && ::stat(processlook::procPath(record.pid, "exe").constData(), &exe) == 0 && !processlook::ended(fd);
    if (m_exeKnown) {
        m_startTicks = serverStat.startTicks;
        m_uid = realUser;
        m_exeDevice = exe.st_dev;
        m_exeInode = exe.st_ino;
    }

    // Children of the server while it is held and alive are its own.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 child = entry.toLongLong(&ok);
        processlook::ProcessStat stat;
        int reason = 0;
        if (!ok || !processlook::readStat(child, stat, &reason) || stat.parent != record.pid)
            continue;
        const int childFd = processlook::openPidfd(child);
        if (childFd < 0)
            continue;
        if (processlook::readStat(child, stat, &reason) && stat.parent == record.pid) {
            m_children.push_back(childFd);
            m_childPids.push_back(child);
        } else {
            ::close(childFd);
        }
    }
}

ProvenServer::~ProvenServer()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    for (int fd : m_children)
        ::close(fd);
}

namespace {

// Root without CAP_KILL may not signal the account's processes, but may
// become the account, which may: a child that switches to it sends the
// signal through the same descriptors, so it reaches the processes proven
// and no other. The error of the first descriptor's signal, 0 when sent.
int sendAsAccount(const std::vector<int> &pidfds, int signo)
{
    const PostgresAccount account = PostgresAccount::forTools();
    if (pidfds.empty() || !account.isValid() || !account.isActive())
        return EPERM;
    return account.runInChild([&] {
        int first = 0;
        for (size_t i = 0; i < pidfds.size(); ++i) {
            if (processlook::sendThrough(pidfds[i], signo) != 0 && errno != ESRCH && i == 0)
                first = errno;
        }
        return first;
    });
}

// Sends signo through each descriptor; those root may not signal get it
// through the account. The first descriptor's error, 0 when sent or ended.
int sendAll(const std::vector<int> &pidfds, int signo)
{
    int first = 0;
    std::vector<int> refused;
    for (size_t i = 0; i < pidfds.size(); ++i) {
        if (processlook::sendThrough(pidfds[i], signo) == 0 || errno == ESRCH)
            continue;
        if (errno == EPERM)
            refused.push_back(pidfds[i]);
        else if (i == 0)
            first = errno;
    }
    if (!refused.empty()) {
        const int error = sendAsAccount(refused, signo);
        if (refused.front() == pidfds.front())
            first = error;
    }
    return first;
}

} // namespace

bool ProvenServer::signal(int signo, bool withChildren, int *errnoOut)
{
    if (m_pidfd < 0) {
        if (errnoOut)
            *errnoOut = ESRCH;
        return false;
    }
    std::vector<int> targets{m_pidfd};
    if (withChildren)
        targets.insert(targets.end(), m_children.begin(), m_children.end());
    const int error = sendAll(targets, signo);
    if (error != 0 && errnoOut)
        *errnoOut = error;
    return error == 0;
}

void ProvenServer::signalChildren(int signo)
{
    std::vector<int> running;
    for (int fd : m_children) {
        if (!processlook::ended(fd))
            running.push_back(fd);
    }
    if (!running.empty())
        sendAll(running, signo);
}

bool ProvenServer::waitForEnd(int msecs)
{
    return m_pidfd < 0 || processlook::endedWithin(m_pidfd, QDeadlineTimer(msecs));
}

void ProvenServer::takeLateChildren()
{
    if (!m_exeKnown)
        return;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid == m_look.pid || pid == ::getpid()
            || std::find(m_childPids.begin(), m_childPids.end(), pid) != m_childPids.end())
            continue;
        processlook::ProcessStat stat;
        uid_t real = 0;
        uid_t effective = 0;
        int reason = 0;
        if (!processlook::readStat(pid, stat, &reason) || !stat.isRunning() || stat.startTicks < m_startTicks
            || !processlook::processUids(pid, real, effective, &reason) || real != m_uid || effective != m_uid)
            continue;
        // Held before it is looked at, so that the look holds for it.
        const int fd = processlook::openPidfd(pid);
        if (fd < 0)
            continue;
        struct stat exe;
        const QString cwd =
            QFile::decodeName(processlook::readLink(processlook::procPath(pid, "cwd"), &reason));
        if (cwd == m_folder && ::stat(processlook::procPath(pid, "exe").constData(), &exe) == 0
            && exe.st_dev == m_exeDevice && exe.st_ino == m_exeInode && processlook::readStat(pid, stat, &reason)
            && stat.startTicks >= m_startTicks && !processlook::ended(fd)) {
            m_children.push_back(fd);
            m_childPids.push_back(pid);
        } else {
            ::close(fd);
        }
    }
}

bool ProvenServer::waitForChildren(int msecs)
{
    const QDeadlineTimer deadline(msecs);
    for (int fd : m_children) {
        if (!processlook::endedWithin(fd, deadline))
            return false;
    }
    return true;
}

QList<qint64> ProvenServer::runningChildren() const
{
    QList<qint64> running;
    for (size_t i = 0; i < m_children.size(); ++i) {
        if (!processlook::ended(m_children[i]))
            running << m_childPids[i];
    }
    return running;
}

} // namespace vrk::platform
