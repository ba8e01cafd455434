#include "platform/settings/lockholders_p.h"

#include "platform/system/processlook.h"

#include <QFile>
#include <QList>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <unistd.h>

namespace vrk::platform::lockholders {

namespace {

using processlook::procPath;

// The effective user of the process; -1 when it cannot be read.
qint64 effectiveUser(qint64 pid)
{
    uid_t real = 0;
    uid_t effective = 0;
    int reason = 0;
    return processlook::processUids(pid, real, effective, &reason) ? qint64(effective) : -1;
}

enum class Hold { Holds, DoesNot, CannotSee };

// Whether the descriptor fd of the process, open on the file, carries a
// flock: the kernel lists a flock in the fdinfo of every descriptor of the
// open file description that holds it, whichever process took it.
bool carriesFlock(const QByteArray &folder, const char *fd)
{
    QByteArray info;
    int reason = 0;
    if (!processlook::readProcFile(folder + "info/" + fd, info, &reason, 64 * 1024))
        return false;
    // "lock:\t1: FLOCK  ADVISORY  WRITE 1234 08:02:1311 0 EOF"
    for (const QByteArray &line : info.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 3 && fields.at(0) == "lock:" && fields.at(2) == "FLOCK")
            return true;
    }
    return false;
}

// Whether the process holds this very file open with a flock on it.
Hold holdsFlock(qint64 pid, const struct stat &file)
{
    const QByteArray folder = procPath(pid, "fd");
    DIR *entries = ::opendir(folder.constData());
    if (!entries)
        return errno == ENOENT ? Hold::DoesNot : Hold::CannotSee;
    bool found = false;
    // The list may be read where its entries may not be followed: a
    // process with rights this one lacks.
    bool hidden = false;
    while (const dirent *entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat status;
        if (::stat((folder + '/' + entry->d_name).constData(), &status) != 0) {
            hidden = hidden || errno == EACCES || errno == EPERM;
            continue;
        }
        if (status.st_dev == file.st_dev && status.st_ino == file.st_ino && carriesFlock(folder, entry->d_name)) {
            found = true;
            break;
        }
    }
    ::closedir(entries);
    return found ? Hold::Holds : hidden ? Hold::CannotSee : Hold::DoesNot;
}

// Every process this one can look into that holds the file open with a
// flock on it, in pid order.
std::vector<qint64> everyHolder(const struct stat &file)
{
    std::vector<qint64> found;
    DIR *processes = ::opendir("/proc");
    if (!processes)
        return found;
    while (const dirent *entry = ::readdir(processes)) {
        bool ok = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&ok);
        if (ok && pid > 0 && holdsFlock(pid, file) == Hold::Holds)
            found.push_back(pid);
    }
    ::closedir(processes);
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

QString programName(qint64 pid)
{
    // A program replaced while it runs still counts as the program it was.
    int reason = 0;
    const QByteArray path = processlook::withoutDeletedMark(processlook::readLink(procPath(pid, "exe"), &reason));
    return QFile::decodeName(path.mid(path.lastIndexOf('/') + 1));
}

QStringList arguments(qint64 pid)
{
    QByteArray all;
    int reason = 0;
    if (!processlook::readProcFile(procPath(pid, "cmdline"), all, &reason, 64 * 1024))
        return {};
    if (all.endsWith('\0'))
        all.chop(1);
    QStringList words;
    if (all.isEmpty())
        return words;
    for (const QByteArray &word : all.split('\0'))
        words << QFile::decodeName(word);
    return words;
}

Holders holdersOf(const struct stat &file)
{
    Holders holders;
    QFile table(QStringLiteral("/proc/locks"));
    if (!table.open(QIODevice::ReadOnly)) {
        // A /proc mounted subset=pid has no lock table, but still every
        // process's open files.
        holders.proven = everyHolder(file);
        return holders;
    }
    const QByteArray inode = ':' + QByteArray::number(quint64(file.st_ino));
    bool rows = false;
    for (;;) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:02:1311 0 EOF"; a waiter's row has "->" after the number.
        const QByteArray line = table.readLine(1024);
        if (line.isEmpty())
            break;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || !fields.at(5).endsWith(inode)
            || fields.at(5).count(':') != 2)
            continue;
        rows = true;
        bool ok = false;
        // In a pid namespace a taker that has ended may read 0.
        const qint64 pid = fields.at(4).toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        switch (holdsFlock(pid, file)) {
        case Hold::Holds:
            holders.proven.push_back(pid);
            break;
        case Hold::CannotSee:
            holders.unproven.push_back(pid);
            break;
        case Hold::DoesNot:
            holders.stale.push_back(pid);
            break;
        }
    }
    if (rows && holders.proven.empty() && holders.unproven.empty())
        holders.proven = everyHolder(file);
    return holders;
}

QString noLiveHolder(qint64 stale)
{
    return QStringLiteral("the kernel names no live holder of it (the lock table names process %1, which has ended "
                          "or holds it no more, and no process seen holds it now)")
        .arg(stale);
}

bool runsThisProgram(qint64 pid)
{
    return effectiveUser(pid) == qint64(::geteuid()) && programName(pid) == programName(::getpid());
}

bool hiddenFromThisProcess(qint64 pid, bool filesSeen)
{
    const qint64 user = effectiveUser(pid);
    if (user >= 0 && user != qint64(::geteuid()))
        return false;
    // A process that has ended hides nothing; EPERM means it is there.
    const bool exists = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
    return exists && (user < 0 || !filesSeen || programName(pid).isEmpty());
}

} // namespace vrk::platform::lockholders
