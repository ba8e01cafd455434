/*
 * Names the unprivileged account the PostgreSQL tools run as when this process is root, and does
 * root's part for it: it hands files and folders to the account, tells in advance why a child
 * could not run as it, and runs work in a forked child that has dropped to it. For an inactive
 * account (forTools outside root), the gifts and checks return at once and the child keeps this
 * process's ids. named reads the account's user, group and groups once, and every later call uses
 * them; failureText adds a hint to an errno when a missing capability explains it.
 */
#include "platform/postgres/postgresaccount.h"

#include "platform/system/processlook.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// Only write() is used, so it can run in a child forked from a threaded process, where allocating
// could block. A short write goes on from where it stopped, and an error or a zero write gives up.
void writeToStderr(const char *text) noexcept
{
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

bool failWith(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// capget version 3 fills two 32-bit words per set: capability / 32 picks the word and % 32 the
// bit, so CAP_SYS_PTRACE (19) is bit 19 of the first word's effective mask. A number beyond both
// words counts as held.
bool hasEffectiveCapability(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // A set that cannot be read is not known to lack anything.
    if (::syscall(SYS_capget, &header, data) != 0)
        return true;
    const unsigned word = unsigned(capability) / 32;
    return word >= 2 || (data[word].effective & (__u32(1) << (unsigned(capability) % 32))) != 0;
}

// Only the capabilities the hints here name; for any other, failureText adds no hint.
const char *capabilityName(int capability)
{
    switch (capability) {
    case CAP_DAC_OVERRIDE:
        return "CAP_DAC_OVERRIDE";
    case CAP_CHOWN:
        return "CAP_CHOWN";
    case CAP_FOWNER:
        return "CAP_FOWNER";
    case CAP_SETUID:
        return "CAP_SETUID";
    case CAP_SETGID:
        return "CAP_SETGID";
    default:
        return nullptr;
    }
}

// Whether id is mapped in this process's user namespace (map:
// /proc/self/uid_map or gid_map, "inside outside count" a line). A map that
// cannot be read is a kernel without user namespaces, which maps every id.
bool isMapped(const char *map, quint32 id, QStringList *mapped)
{
    QByteArray text;
    int reason = 0;
    if (!processlook::readProcFile(map, text, &reason))
        return true;
    bool found = false;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A line maps count ids upward from inside. For example, "0 100000 65536" maps 0 to 65535,
        // so id 999 is found and the list gets "0-65535". A count of 1 is listed as a single id,
        // and lines without three fields, such as the empty one after the last newline, are
        // skipped.
        if (fields.size() != 3)
            continue;
        const quint64 inside = fields.at(0).toULongLong();
        const quint64 count = fields.at(2).toULongLong();
        found = found || (id >= inside && id - inside < count);
        if (mapped)
            *mapped << (count == 1 ? QString::number(inside)
                                   : QStringLiteral("%1-%2").arg(inside).arg(inside + count - 1));
    }
    return found;
}

// The options of the proc file system mounted at /proc as this process
// sees it ("rw,gid=65534,hidepid=invisible"); empty when unknown.
QString procMountOptions()
{
    QByteArray text;
    int reason = 0;
    if (!processlook::readProcFile("/proc/self/mountinfo", text, &reason))
        return QString();
    QString options;
    // "id parent dev root mountpoint options [optional...] - type source superoptions";
    // the last mount at /proc is the one seen.
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int separator = fields.indexOf("-");
        // hidepid= and gid= are options of the proc superblock, so they are taken from the field
        // three past the "-" separator, and only when the type right after it is proc; shorter
        // lines are passed over.
        if (fields.size() > 4 && fields.at(4) == "/proc" && separator > 0 && fields.size() > separator + 3
            && fields.at(separator + 1) == "proc")
            options = QString::fromLocal8Bit(fields.at(separator + 3));
    }
    return options;
}

// Why the entry may not change hands, or nothing when it may. A file with
// a second name may be another owner's file that the account linked into
// its folder (only the kernel's protected_hardlinks, which may be off,
// stops it), and one of a third account's is not root's to give away.
QString refusalOf(const struct stat &status, uid_t account)
{
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))
        return QStringLiteral("it is neither a folder nor a regular file");
    if (S_ISREG(status.st_mode) && status.st_nlink != 1)
        return QStringLiteral("the file has more than one name");
    // Root's entries and the account's own may change hands; the account's own are set again too,
    // so their group becomes the account's primary group.
    if (status.st_uid != account && status.st_uid != 0)
        return QStringLiteral("it belongs to user %1").arg(status.st_uid);
    return QString();
}

bool giveEntry(int entry, const QString &path, const PostgresAccount &account, QString *error);

bool giveEntriesOf(int folder, const QString &path, const PostgresAccount &account, QString *error)
{
    // An O_PATH handle cannot be listed, so "." is opened again through it as a readable folder.
    // fdopendir takes that second descriptor and closedir frees it, while the caller's handle
    // stays open.
    const int opened = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    DIR *listing = opened < 0 ? nullptr : ::fdopendir(opened);
    if (!listing) {
        const int reason = errno;
        if (opened >= 0)
            ::close(opened);
        return failWith(error, QStringLiteral("Cannot list %1: %2")
                                   .arg(path, PostgresAccount::failureText(reason, CAP_DAC_OVERRIDE)));
    }
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on an error, and only a cleared errno tells
        // them apart.
        errno = 0;
        const dirent *found = ::readdir(listing);
        if (!found) {
            if (errno != 0)
                ok = failWith(error, QStringLiteral("Cannot list %1: %2")
                                         .arg(path, PostgresAccount::failureText(errno, CAP_DAC_OVERRIDE)));
            break;
        }
        if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0)
            continue;
        const QString child = path + QLatin1Char('/') + QFile::decodeName(found->d_name);
        // Each child is opened without following a link, so a symbolic link is judged as itself
        // and refused, never the file it points at.
        const int entry = ::openat(::dirfd(listing), found->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry < 0) {
            // Removed since the listing: nothing left to give.
            if (errno == ENOENT)
                continue;
            ok = failWith(error, QStringLiteral("Cannot open %1: %2")
                                     .arg(child, PostgresAccount::failureText(errno, CAP_DAC_OVERRIDE)));
            break;
        }
        // The walk stops at the first entry that cannot be given: entries already given keep the
        // account, and the rest of the folder, the folder itself included, stay as they were.
        ok = giveEntry(entry, child, account, error);
        ::close(entry);
    }
    ::closedir(listing);
    return ok;
}

// Gives the entry open as entry (a handle of O_PATH, or an open folder)
// and all it holds, judged and changed through that handle, so that a link
// or another file swapped in at the name changes nothing. A folder changes
// hands last: until then root reaches what it holds as its owner.
bool giveEntry(int entry, const QString &path, const PostgresAccount &account, QString *error)
{
    struct stat status;
    if (::fstat(entry, &status) != 0)
        return failWith(error, QStringLiteral("Cannot change the owner of %1: %2")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    const QString refusal = refusalOf(status, account.uid());
    if (!refusal.isEmpty())
        return failWith(error, QStringLiteral("Cannot give %1 to the account %2: %3").arg(path, account.name(), refusal));
    if (S_ISDIR(status.st_mode) && !giveEntriesOf(entry, path, account, error))
        return false;
    // AT_EMPTY_PATH with an empty name changes the very file the handle refers to, which also
    // works for an O_PATH handle.
    if (::fchownat(entry, "", account.uid(), account.gid(), AT_EMPTY_PATH) != 0)
        return failWith(error, QStringLiteral("Cannot change the owner of %1: %2")
                                   .arg(path, PostgresAccount::failureText(errno, CAP_CHOWN)));
    return true;
}

} // namespace

const char *PostgresAccount::environmentVariable()
{
    return "VRK_PG_ACCOUNT";
}

QString PostgresAccount::configuredName()
{
    const QString name = qEnvironmentVariable(environmentVariable()).trimmed();
    return name.isEmpty() ? QStringLiteral("postgres") : name;
}

// Outside root the tools run as this process's own account, so the returned account is inactive
// and its gifts and checks do nothing.
PostgresAccount PostgresAccount::forTools()
{
    if (::geteuid() != 0)
        return PostgresAccount();
    return named(configuredName());
}

PostgresAccount PostgresAccount::named(const QString &name)
{
    PostgresAccount account;
    // The account is active even when the look-up below fails. m_error then makes giveOwnership
    // and cannotRunTools report the failure, and makes enterInChild end the child with 126.
    account.m_active = true;
    account.m_name = name;

    const QByteArray login = name.toLocal8Bit();
    // sysconf may give -1 when no size is known, and then 16 KiB is tried. ERANGE doubles the
    // buffer up to 1 MiB; any other failure, or no entry, leaves the account unknown.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd *found = nullptr;
    int rc = 0;
    while ((rc = ::getpwnam_r(login.constData(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found) {
        account.m_error = QStringLiteral("The account %1 that runs the PostgreSQL tools does not exist").arg(name);
        return account;
    }
    // A uid of 0 is refused: enterInChild's check that root cannot be taken back after the drop
    // could never pass for it.
    if (entry.pw_uid == 0) {
        account.m_error = QStringLiteral("The account %1 that runs the PostgreSQL tools is a root account").arg(name);
        return account;
    }
    account.m_uid = entry.pw_uid;
    account.m_gid = entry.pw_gid;

    int count = 32;
    account.m_groups.resize(static_cast<size_t>(count));
    // getgrouplist returns -1 and writes the needed count into n when the array is too short: from
    // 32, a need of 40 resizes to 40 and the next try succeeds. After eight failures only the
    // primary group is kept.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int n = count;
        if (::getgrouplist(entry.pw_name, entry.pw_gid, account.m_groups.data(), &n) >= 0) {
            account.m_groups.resize(static_cast<size_t>(n));
            return account;
        }
        count = n > count ? n : count * 2;
        account.m_groups.resize(static_cast<size_t>(count));
    }
    account.m_groups.assign(1, entry.pw_gid);
    return account;
}

bool PostgresAccount::giveOwnership(const QString &path, QString *error) const
{
    if (!m_active)
        return true;
    if (!isValid())
        return failWith(error, m_error);
    // O_PATH with O_NOFOLLOW opens a final symbolic link as itself, which refusalOf then refuses;
    // links in the folders above are still followed.
    const int entry = ::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0)
        return failWith(error, QStringLiteral("Cannot open %1: %2").arg(path, failureText(errno, CAP_DAC_OVERRIDE)));
    const bool given = giveEntry(entry, path, *this, error);
    ::close(entry);
    return given;
}

bool PostgresAccount::giveOwnershipOf(int folder, const QString &path, QString *error) const
{
    if (!m_active)
        return true;
    if (!isValid())
        return failWith(error, m_error);
    // The caller's open folder is used as it is, not looked up again by name, and it is not closed
    // here.
    return giveEntry(folder, path, *this, error);
}

QString PostgresAccount::missingCapability() const
{
    if (!m_active || hasEffectiveCapability(CAP_DAC_OVERRIDE))
        return QString();
    return QStringLiteral("this process runs as root without CAP_DAC_OVERRIDE, which it needs to enter and change the "
                          "folders of the account %1; start it with that capability")
        .arg(m_name);
}

QString PostgresAccount::cannotRunTools() const
{
    if (!m_active)
        return QString();
    if (!isValid())
        return m_error;
    // Ids not mapped here cannot be taken (EINVAL), by any capability.
    QStringList users;
    QStringList groups;
    const bool userMapped = isMapped("/proc/self/uid_map", m_uid, &users);
    // The primary group's check also fills the list for the message. Each further group must be
    // mapped too, and checking stops at the first one that is not.
    bool groupsMapped = isMapped("/proc/self/gid_map", m_gid, &groups);
    for (gid_t group : m_groups)
        groupsMapped = groupsMapped && isMapped("/proc/self/gid_map", group, nullptr);
    if (!userMapped || !groupsMapped)
        return QStringLiteral("the account %1 (user %2, group %3) is not mapped in this process's user namespace, "
                              "which maps only user %4 and group %5 (/proc/self/uid_map, /proc/self/gid_map), so "
                              "no process here can run as it; run the core outside that user namespace, or in one "
                              "that maps the account's user and groups")
            .arg(m_name)
            .arg(m_uid)
            .arg(m_gid)
            .arg(users.join(QLatin1Char(',')), groups.join(QLatin1Char(',')));

    QStringList missing;
    // Root needs both capabilities to take the account's groups and user in enterInChild; when
    // both are missing, both are named together.
    for (int capability : {CAP_SETUID, CAP_SETGID}) {
        if (!hasEffectiveCapability(capability))
            missing << QLatin1String(capabilityName(capability));
    }
    if (!missing.isEmpty())
        return QStringLiteral("this process runs as root without %1, which it needs to run the PostgreSQL tools as "
                              "the account %2; start it with %3")
            .arg(missing.join(QStringLiteral(" and ")), m_name,
                 missing.size() == 1 ? QStringLiteral("that capability") : QStringLiteral("those capabilities"));

    // A child made the account waits, shown or not, until it is let go.
    int ready[2];
    int go[2];
    // ready carries one byte from the child once it runs as the account. go is never written:
    // closing its write end gives the child end of file, and the child then exits.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return QStringLiteral("cannot look whether this process sees the account %1's processes: %2")
            .arg(m_name, QString::fromLocal8Bit(std::strerror(errno)));
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const int reason = errno;
        ::close(ready[0]);
        ::close(ready[1]);
        return QStringLiteral("cannot look whether this process sees the account %1's processes: %2")
            .arg(m_name, QString::fromLocal8Bit(std::strerror(reason)));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        // If the drop fails, enterInChild ends the child with 126 before it writes, so the parent
        // reads end of file and reports that the account could not be entered.
        enterInChild();
        const char mark = 'x';
        if (::write(ready[1], &mark, 1) == 1) {
            char ignored;
            // The child stays alive, and so stays visible in /proc, until the parent closes go;
            // only EINTR restarts the read.
            while (::read(go[0], &ignored, 1) < 0 && errno == EINTR) {
            }
        }
        ::_exit(0);
    }
    const int forkReason = errno;
    ::close(ready[1]);
    ::close(go[0]);
    QString seen;
    if (child < 0) {
        seen = QStringLiteral("cannot look whether this process sees the account %1's processes: %2")
                   .arg(m_name, QString::fromLocal8Bit(std::strerror(forkReason)));
    } else {
        // Up to 10 s for the child to show it has become the account; a timeout or end of file
        // gives the message with that count.
        constexpr int kReadyMs = 10000;
        pollfd wait{ready[0], POLLIN, 0};
        char mark = 0;
        int polled = 0;
        while ((polled = ::poll(&wait, 1, kReadyMs)) < 0 && errno == EINTR) {
        }
        if (polled != 1 || ::read(ready[0], &mark, 1) != 1) {
            seen = QStringLiteral("cannot look whether this process sees the account %1's processes: a process could "
                                  "not be made that account within %2 s")
                       .arg(m_name)
                       .arg(kReadyMs / 1000);
        } else {
            uid_t real = 0;
            uid_t effective = 0;
            processlook::ProcessStat stat;
            int reason = 0;
            const QByteArray status = processlook::procPath(child, "status");
            // Reading the child's ids and stat from /proc is the test. When either read fails, the
            // /proc mount options are read to explain why.
            if (!processlook::processUids(child, real, effective, &reason)
                || !processlook::readStat(child, stat, &reason)) {
                const QString options = procMountOptions();
                QString hidepid;
                QString gid;
                for (const QString &option : options.split(QLatin1Char(','))) {
                    if (option.startsWith(QLatin1String("hidepid=")))
                        hidepid = option;
                    else if (option.startsWith(QLatin1String("gid=")))
                        gid = option;
                }
                // In "ptraceable" mode the kernel shows a process only to
                // those that may trace it, and takes no note of gid=.
                const bool ptraceable = hidepid == QLatin1String("hidepid=ptraceable")
                    || hidepid == QLatin1String("hidepid=4");
                // hidepid=4 is the number for ptraceable. With CAP_SYS_PTRACE in effect, or with
                // no hidepid at all, the last message is used, and it names the file and the
                // errno.
                if (ptraceable && !hasEffectiveCapability(CAP_SYS_PTRACE))
                    seen = QStringLiteral("this process cannot see the account %1's processes: /proc is mounted with "
                                          "%2%3, which shows a process only to those that may trace it, whatever "
                                          "group they are in, and this process runs without CAP_SYS_PTRACE, so it "
                                          "could neither prove nor stop the PostgreSQL server it starts; start it "
                                          "with CAP_SYS_PTRACE, or with /proc mounted without hidepid=ptraceable "
                                          "(without hidepid, or with another mode and gid= a group of this process)")
                               .arg(m_name, hidepid,
                                    gid.isEmpty() ? QString()
                                                  : QStringLiteral(" (%1 counts for nothing in that mode)").arg(gid));
                else if (!hidepid.isEmpty() && !hasEffectiveCapability(CAP_SYS_PTRACE))
                    seen = QStringLiteral("this process cannot see the account %1's processes: /proc is mounted with "
                                          "%2%3, and this process runs without CAP_SYS_PTRACE, so it could neither "
                                          "prove nor stop the PostgreSQL server it starts; start it with "
                                          "CAP_SYS_PTRACE, or with /proc mounted without hidepid (or with gid= a "
                                          "group of this process)")
                               .arg(m_name, hidepid,
                                    gid.isEmpty() ? QString()
                                                  : QStringLiteral(" and %1 (a group this process is not in)").arg(gid));
                else
                    seen = QStringLiteral("this process cannot see the account %1's processes (%2: %3), so it could "
                                          "neither prove nor stop the PostgreSQL server it starts; start it where "
                                          "it can (as root with CAP_SYS_PTRACE, with /proc mounted without hidepid)")
                               .arg(m_name, QString::fromLocal8Bit(status),
                                    QString::fromLocal8Bit(std::strerror(reason)));
            }
        }
    }
    // Its end: it reads the end of this pipe.
    ::close(go[1]);
    ::close(ready[0]);
    // The child is reaped whatever was learned, so it does not stay a zombie; it exits once go is
    // closed above.
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return seen;
}

// The hint is added only for EACCES or EPERM, with a capability this file names, when running as
// root and that capability is not in effect. For example, EACCES with CAP_CHOWN missing reads
// "Permission denied (this process runs as root without CAP_CHOWN; start it with that
// capability)".
QString PostgresAccount::failureText(int error, int capability)
{
    QString text = QString::fromLocal8Bit(std::strerror(error));
    const char *name = capabilityName(capability);
    if ((error == EACCES || error == EPERM) && name && ::geteuid() == 0 && !hasEffectiveCapability(capability))
        text += QStringLiteral(" (this process runs as root without %1; start it with that capability)")
                    .arg(QLatin1String(name));
    return text;
}

// For a forked child only, since every failure ends the process with _exit(126). The groups and
// the group are set before the user, because once setuid makes the account's user the process no
// right to change groups is left. The last checks require the account's effective user and a
// failing setuid(0).
void PostgresAccount::enterInChild() const noexcept
{
    if (!m_active)
        return;
    if (!m_error.isEmpty()) {
        writeToStderr("cannot run a PostgreSQL tool: the unprivileged account is unknown\n");
        ::_exit(126);
    }
    if (::setgroups(m_groups.size(), m_groups.data()) != 0 || ::setgid(m_gid) != 0
        || ::setuid(m_uid) != 0 || ::geteuid() != m_uid || ::setuid(0) == 0) {
        writeToStderr("cannot run a PostgreSQL tool: dropping privileges failed\n");
        ::_exit(126);
    }
}

// Returns fork's or waitpid's errno when those fail, else what work returned in the child, which
// _exit passes on only in its low eight bits. A child ended by a signal gives EIO, and the 126 of
// a failed drop becomes EPERM.
int PostgresAccount::runInChild(const std::function<int()> &work) const
{
    const pid_t child = ::fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        enterInChild();
        ::_exit(work());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return errno;
    }
    if (!WIFEXITED(status))
        return EIO;
    // enterInChild ends with 126 when the account cannot be entered.
    return WEXITSTATUS(status) == 126 ? EPERM : WEXITSTATUS(status);
}

} // namespace vrk::platform
