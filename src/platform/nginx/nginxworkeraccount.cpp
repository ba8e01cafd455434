#include "platform/nginx/nginxworkeraccount.h"

#include "platform/postgres/postgresaccount.h"
#include "platform/system/accountlook.h"
#include "platform/system/accountprocesses.h"
#include "platform/system/processlook.h"
#include "platform/system/stoprequest.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QVector>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <shadow.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

namespace vrk::platform {

namespace {

const char kUserAdd[] = "/usr/sbin/useradd";
const char kUserMod[] = "/usr/sbin/usermod";
const char kGroupMod[] = "/usr/sbin/groupmod";
const char kMakersLock[] = "/run/quorvex-nginx-account.lock";
const char kDefaultPrefix[] = "quorvex-nginx-";
const char kHoldPrefix[] = "/run/quorvex-nginx-workers-";
// Of the prefix's SHA-256: with "quorvex-nginx-" it fits useradd's 32.
constexpr int kNameHashDigits = 10;
const char kNoLogin[] = "/usr/sbin/nologin";
const char kNobody[] = "nobody";
const char kShadowFile[] = "/etc/shadow";
// glibc's lckpwdf(3) lock, which useradd takes before it writes anything.
const char kAccountFilesLock[] = "/etc/.pwd.lock";
// What useradd writes (or puts a new file beside) when it makes an account.
const char *const kAccountFiles[] = {"/etc", "/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"};
// Shells that let no one in.
const char *const kNoLoginShells[] = {"/usr/sbin/nologin", "/sbin/nologin", "/bin/false", "/usr/bin/false"};
// The overflow uid, nobody's on every Debian system.
constexpr uid_t kNobodyUid = 65534;
constexpr int kMakeRetryMs = 200;
constexpr int kLockRetryMs = 50;
// useradd that holds the account files' lock writes them within moments: a
// stop lets it end rather than cut the account in half.
constexpr int kWritingWaitMs = 5000;
constexpr int kEndWaitMs = 2000;
// The exit codes of useradd, groupmod and usermod: the account files or the
// group file could not be changed (their lock included).
constexpr int kUserAddCannotUpdate = 1;
constexpr int kUserAddGroupFile = 10;
// Bounds a walk of the account entries, and one of the group entries.
constexpr int kMaxAccountEntries = 1 << 20;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Why a lock in /run could not be made (open's errno), with the way out
// where /run is read-only: a unit's ProtectSystem=strict, for one, which
// RuntimeDirectory= does not undo for /run itself, where the locks are.
QString runLockError(int code)
{
    QString why = systemError(code);
    if (code == EROFS)
        why += QStringLiteral("; /run must be writable for this process, where every run takes its locks (a systemd "
                              "unit with ProtectSystem=strict needs ReadWritePaths=/run)");
    return why;
}

struct Entry
{
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
    QByteArray shell;
    QByteArray password;
};

Entry lookUp(const QString &name)
{
    const QByteArray login = name.toLocal8Bit();
    std::vector<char> buffer(16384);
    passwd entry;
    passwd *found = nullptr;
    int rc = 0;
    while ((rc = ::getpwnam_r(login.constData(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found)
        return Entry();
    return Entry{true, entry.pw_uid, entry.pw_gid, QByteArray(entry.pw_shell ? entry.pw_shell : ""),
                 QByteArray(entry.pw_passwd ? entry.pw_passwd : "")};
}

struct Group
{
    bool found = false;
    gid_t gid = 0;
    QString name;
    QStringList members;
};

// By gid, or by name when name is given.
Group groupOf(gid_t gid, const QString &name = QString())
{
    const QByteArray wanted = name.toLocal8Bit();
    std::vector<char> buffer(16384);
    group entry;
    group *found = nullptr;
    int rc = 0;
    while ((rc = name.isEmpty() ? ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)
                                : ::getgrnam_r(wanted.constData(), &entry, buffer.data(), buffer.size(), &found))
               == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found)
        return Group();
    Group result{true, found->gr_gid, QString::fromLocal8Bit(found->gr_name), {}};
    for (char **member = found->gr_mem; member && *member; ++member)
        result.members << QString::fromLocal8Bit(*member);
    return result;
}

QString groupNameOf(gid_t gid)
{
    return groupOf(gid).name;
}

// What useradd takes as a name, and what nginx reads as one word.
bool isAccountName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z_][a-z0-9_-]{0,31}$"));
    return pattern.match(name).hasMatch();
}

// How a person could log in as the account, or nothing; unknown is set when
// that could not be seen.
QString loginWay(const QString &name, const Entry &entry, QString *unknown)
{
    const QByteArray shell = entry.shell.isEmpty() ? QByteArray("/bin/sh") : entry.shell;
    bool noLogin = false;
    for (const char *closed : kNoLoginShells)
        noLogin = noLogin || shell == closed;
    if (!noLogin)
        return QStringLiteral("its shell is %1").arg(QString::fromLocal8Bit(shell));
    QByteArray password = entry.password;
    if (password == "x") {
        const QByteArray login = name.toLocal8Bit();
        std::vector<char> buffer(16384);
        spwd shadowEntry;
        spwd *found = nullptr;
        int rc = 0;
        while ((rc = ::getspnam_r(login.constData(), &shadowEntry, buffer.data(), buffer.size(), &found)) == ERANGE
               && buffer.size() < (1u << 20))
            buffer.resize(buffer.size() * 2);
        if (found) {
            password = QByteArray(found->sp_pwdp ? found->sp_pwdp : "");
        } else if (rc != 0 && rc != ENOENT) {
            *unknown = QStringLiteral("its password in /etc/shadow could not be read (%1)").arg(systemError(rc));
            return QString();
        } else if (::faccessat(AT_FDCWD, kShadowFile, R_OK, AT_EACCESS) != 0 && errno != ENOENT) {
            // An entry this process may not read is missing to it.
            *unknown = QStringLiteral("%1, which keeps its password, cannot be read (%2)")
                           .arg(QLatin1String(kShadowFile), systemError(errno));
            return QString();
        } else {
            // "x" with no shadow entry matches no password.
            return QString();
        }
    }
    // A locked or disabled password starts with '!' or '*'; an empty one
    // asks for nothing at all.
    if (password.isEmpty())
        return QStringLiteral("it has an empty password");
    if (password.startsWith('!') || password.startsWith('*'))
        return QString();
    return QStringLiteral("it has a password");
}

// Who else the account's uid or primary group serves, first of each: another
// account of its uid, another account whose primary group it is, a member
// the group lists but the account, another group of its gid. unknown says
// why the entries could not all be read.
struct Sharing
{
    QString sameUid;
    QString sameGroup;
    QString member;
    QString sameGid;
    QString unknown;
};

Sharing sharingOf(const QString &name, uid_t uid, const Group &primary)
{
    Sharing sharing;
    for (const QString &member : primary.members) {
        if (member != name) {
            sharing.member = member;
            break;
        }
    }
    // getpwent(3) and getgrent(3) keep one cursor each for the whole process.
    static std::mutex walking;
    const std::lock_guard<std::mutex> lock(walking);
    std::vector<char> buffer(16384);
    const auto cannotRead = [&](const char *entries, int rc, int seen) {
        sharing.unknown = seen > kMaxAccountEntries
                              ? QStringLiteral("there are more than %1 %2").arg(kMaxAccountEntries).arg(QLatin1String(entries))
                              : QStringLiteral("the %1 could not be read (%2)").arg(QLatin1String(entries), systemError(rc));
    };
    passwd account;
    passwd *foundAccount = nullptr;
    ::setpwent();
    for (int seen = 0; sharing.unknown.isEmpty();) {
        const int rc = ::getpwent_r(&account, buffer.data(), buffer.size(), &foundAccount);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == ENOENT)
            break;
        if (rc != 0 || !foundAccount || ++seen > kMaxAccountEntries) {
            cannotRead("account entries", rc, seen);
            break;
        }
        const QString other = QString::fromLocal8Bit(foundAccount->pw_name);
        if (other == name)
            continue;
        if (foundAccount->pw_uid == uid && sharing.sameUid.isEmpty())
            sharing.sameUid = other;
        if (foundAccount->pw_gid == primary.gid && sharing.sameGroup.isEmpty())
            sharing.sameGroup = other;
    }
    ::endpwent();
    group entry;
    group *foundGroup = nullptr;
    ::setgrent();
    for (int seen = 0; sharing.unknown.isEmpty();) {
        const int rc = ::getgrent_r(&entry, buffer.data(), buffer.size(), &foundGroup);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == ENOENT)
            break;
        if (rc != 0 || !foundGroup || ++seen > kMaxAccountEntries) {
            cannotRead("group entries", rc, seen);
            break;
        }
        const QString other = QString::fromLocal8Bit(foundGroup->gr_name);
        if (foundGroup->gr_gid == primary.gid && other != primary.name && sharing.sameGid.isEmpty())
            sharing.sameGid = other;
    }
    ::endgrent();
    return sharing;
}

// The account's groups but its primary one, by name (or number).
QStringList supplementaryGroups(const QString &name, gid_t gid)
{
    const QByteArray login = name.toLocal8Bit();
    std::vector<gid_t> groups(64);
    int count = int(groups.size());
    while (::getgrouplist(login.constData(), gid, groups.data(), &count) < 0 && count > int(groups.size())
           && count < (1 << 16)) {
        groups.resize(size_t(count));
        count = int(groups.size());
    }
    QStringList others;
    for (int i = 0; i < count && i < int(groups.size()); ++i) {
        if (groups[size_t(i)] == gid)
            continue;
        const QString groupName = groupNameOf(groups[size_t(i)]);
        others << (groupName.isEmpty() ? QString::number(groups[size_t(i)]) : groupName);
    }
    return others;
}

// False, at once, when the stop is or gets requested.
bool pause(StopRequest *stop, int ms)
{
    if (stop)
        return stop->sleep(ms);
    ::usleep(useconds_t(ms) * 1000);
    return true;
}

// Held while one maker looks and makes: useradd checks the name before it
// locks the account files, so two at once write the name twice, and one
// that only looks may see the account before its group is written. In a
// folder only root may write, so no other account can hold it. Without it
// nothing is made: a making that does not take turns is one of those races.
class MakersLock
{
public:
    MakersLock(const QDeadlineTimer &deadline, int waitMs, StopRequest *stop)
    {
        const QString path = QLatin1String(kMakersLock);
        // Read-only is all flock needs: one made at boot still serves on a
        // /run mounted read-only since.
        const int fd = ::open(kMakersLock, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            m_why = errno == ELOOP ? QStringLiteral("the makers' lock %1 is a link").arg(path)
                                   : QStringLiteral("the makers' lock %1 cannot be made: %2").arg(path, runLockError(errno));
            return;
        }
        m_fd = fd;
        struct stat status;
        if (::fstat(m_fd, &status) != 0)
            m_why = QStringLiteral("the makers' lock %1 cannot be read: %2").arg(path, systemError(errno));
        else if (!S_ISREG(status.st_mode))
            m_why = QStringLiteral("the makers' lock %1 is no regular file").arg(path);
        else if (status.st_uid != ::geteuid())
            m_why = QStringLiteral("the makers' lock %1 is another account's (uid %2); remove it").arg(path).arg(status.st_uid);
        else if ((status.st_mode & 022) != 0)
            m_why = QStringLiteral("other accounts may write the makers' lock %1; remove it").arg(path);
        if (!m_why.isEmpty())
            return;
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_held = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                m_why = QStringLiteral("the makers' lock %1 cannot be taken: %2").arg(path, systemError(errno));
                return;
            }
            if (deadline.hasExpired()) {
                m_why = QStringLiteral("another maker held the makers' lock %1 for all of %2 s").arg(path).arg(waitMs / 1000.0);
                return;
            }
            if (!pause(stop, int(qMin<qint64>(kLockRetryMs, qMax<qint64>(deadline.remainingTime(), 0))))) {
                m_why = QStringLiteral("a stop cancelled the making while it waited for the makers' lock %1").arg(path);
                return;
            }
        }
    }
    ~MakersLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MakersLock(const MakersLock &) = delete;
    MakersLock &operator=(const MakersLock &) = delete;

    bool held() const { return m_held; }
    // Why it is not held.
    QString why() const { return m_why; }

private:
    int m_fd = -1;
    bool m_held = false;
    QString m_why;
};

// Why no groupmod or usermod can change the account now: a file it must
// write cannot be written. Nothing when it can.
QString cannotChange()
{
    for (const char *file : kAccountFiles) {
        if (::faccessat(AT_FDCWD, file, W_OK, AT_EACCESS) != 0 && errno != ENOENT)
            return QStringLiteral("%1 cannot be written: %2").arg(QLatin1String(file), systemError(errno));
    }
    return QString();
}

// Why no useradd can make the account now, whoever else waits: a file it
// must write is on a read-only file system (or immutable), or the group it
// would make is there already. Nothing when it can.
QString cannotMake(const QString &name)
{
    const Group taken = groupOf(0, name);
    if (taken.found)
        return QStringLiteral("a group is already named %1 (gid %2), and useradd makes the account's own group under "
                              "that name")
            .arg(name)
            .arg(taken.gid);
    return cannotChange();
}

// Whether process pid holds the account files' lock (lckpwdf), as the
// kernel's table of locks says: a useradd past it is writing them.
bool holdsAccountFilesLock(qint64 pid)
{
    struct stat status;
    QByteArray table;
    int reason = 0;
    if (::stat(kAccountFilesLock, &status) != 0
        || !processlook::readProcFile(QByteArrayLiteral("/proc/locks"), table, &reason))
        return false;
    // "1: POSIX  ADVISORY  WRITE 4711 fd:01:123456 0 EOF"; a waiter's line
    // has "->" after the number.
    const QByteArray file = QByteArray::number(major(status.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(minor(status.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(quint64(status.st_ino));
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields.at(1) != "->" && fields.at(4).toLongLong() == pid && fields.at(5) == file)
            return true;
    }
    return false;
}

enum class Ended { Itself, Stop, Time };

// Waits for a started process to end, the stop or the deadline, whichever
// comes first; an ended one is reaped.
Ended waitForEnd(QProcess &process, const QDeadlineTimer &deadline, StopRequest *stop)
{
    const int fd = processlook::openPidfd(process.processId());
    Ended result = Ended::Time;
    if (fd < 0) {
        // A kernel without pidfds: the stop is looked at between slices.
        for (;;) {
            if (process.waitForFinished(int(qBound<qint64>(1, deadline.remainingTime(), kMakeRetryMs))))
                return Ended::Itself;
            if (process.state() == QProcess::NotRunning)
                return Ended::Itself;
            if (stop && stop->isRequested())
                return Ended::Stop;
            if (deadline.hasExpired())
                return Ended::Time;
        }
    }
    if (stop) {
        const WakeupEvent::Result woke =
            stop->wait(fd, WakeupEvent::Direction::Read, int(qMax<qint64>(deadline.remainingTime(), 0)));
        result = woke == WakeupEvent::Result::Woken   ? Ended::Stop
                 : woke == WakeupEvent::Result::Ready ? Ended::Itself
                                                      : Ended::Time;
    } else {
        result = processlook::endedWithin(fd, deadline) ? Ended::Itself : Ended::Time;
    }
    ::close(fd);
    if (result == Ended::Itself)
        process.waitForFinished(kEndWaitMs);
    return result;
}

void endProcess(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(kEndWaitMs)) {
        process.kill();
        process.waitForFinished(kEndWaitMs);
    }
}

// Runs one of the system's account tools (useradd, groupmod, usermod) until
// it succeeds, or until it cannot, the bound is reached or the stop comes;
// the reason it did not, or nothing. cannot says at once why no run can
// succeed now; done tells a run that failed but whose change is there (a
// concurrent maker's). Only a busy account file is tried again: the tool
// gave up waiting for its lock, which another program holds.
QString runAccountTool(const char *program, const QStringList &arguments, const QDeadlineTimer &deadline,
                       const NginxAccountMaking &bounds, const std::function<QString()> &cannot,
                       const std::function<bool()> &done)
{
    const QString stopped = QStringLiteral("a stop cancelled the making");
    for (;;) {
        if (bounds.stop && bounds.stop->isRequested())
            return stopped;
        const QString refused = cannot();
        if (!refused.isEmpty())
            return refused;
        QProcess tool;
        tool.setProcessChannelMode(QProcess::SeparateChannels);
        tool.start(QLatin1String(program), arguments);
        if (!tool.waitForStarted(int(qMax<qint64>(deadline.remainingTime(), 1000))))
            return QStringLiteral("%1 could not be run: %2").arg(QLatin1String(program), tool.errorString());
        const Ended ended = waitForEnd(tool, deadline, bounds.stop);
        if (ended == Ended::Stop) {
            // One that writes the files already is let finish: cut there,
            // it could leave the account without its group.
            if (!(holdsAccountFilesLock(tool.processId()) && tool.waitForFinished(kWritingWaitMs)))
                endProcess(tool);
            return stopped;
        }
        if (ended == Ended::Time) {
            endProcess(tool);
            return QStringLiteral("%1 did not end within %2 s").arg(QLatin1String(program)).arg(bounds.waitMs / 1000.0);
        }
        const int code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
        if (code == 0 || done())
            return QString();
        const QString said = QString::fromLocal8Bit(tool.readAllStandardError()).trimmed().section(QLatin1Char('\n'), 0, 0);
        const QString why = QStringLiteral("%1 ended with %2%3")
                                .arg(QLatin1String(program))
                                .arg(code)
                                .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said);
        const bool busy = (code == kUserAddCannotUpdate || code == kUserAddGroupFile)
                          && said.contains(QLatin1String("cannot lock"));
        if (!busy || deadline.hasExpired())
            return why;
        if (!pause(bounds.stop, kMakeRetryMs))
            return stopped;
    }
}

qint64 freshId(QString *why);

// Runs useradd until the account exists, or until it cannot be made. Its
// uid and its group's gid are one fresh number (freshId), as each start
// gives it anyway: a system account's would go back to useradd's pool at
// the first start, to be handed to the next account made.
QString makeAccount(const QString &name, const QString &comment, const QDeadlineTimer &deadline,
                    const NginxAccountMaking &bounds)
{
    QString why;
    const qint64 id = freshId(&why);
    if (id < 0)
        return why;
    const QString number = QString::number(id);
    return runAccountTool(kUserAdd,
                          {QStringLiteral("--system"), QStringLiteral("--user-group"), QStringLiteral("--uid"), number,
                           QStringLiteral("-K"), QStringLiteral("SYS_UID_MAX=") + number, QStringLiteral("-K"),
                           QStringLiteral("SYS_GID_MIN=") + number, QStringLiteral("-K"),
                           QStringLiteral("SYS_GID_MAX=") + number, QStringLiteral("--no-create-home"),
                           QStringLiteral("--home-dir"), QStringLiteral("/nonexistent"), QStringLiteral("--shell"),
                           QLatin1String(kNoLogin), QStringLiteral("--comment"), comment, name},
                          deadline, bounds, [&] { return cannotMake(name); }, [&] { return lookUp(name).found; });
}

// A path as one line of the account files may carry it.
QString commentText(const QString &text)
{
    QString clean = text;
    for (QChar &c : clean) {
        if (c == QLatin1Char(':') || c == QLatin1Char(',') || c == QLatin1Char('=') || !c.isPrint())
            c = QLatin1Char('?');
    }
    return clean;
}

QString canonicalPrefix(const QString &prefix)
{
    const QFileInfo folder(prefix);
    const QString canonical = folder.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(folder.absoluteFilePath()) : canonical;
}

} // namespace

const char *NginxWorkerAccount::environmentVariable()
{
    return "VRK_NGINX_ACCOUNT";
}

QString NginxWorkerAccount::defaultNameFor(const QString &prefix)
{
    const QByteArray digest =
        QCryptographicHash::hash(QFile::encodeName(canonicalPrefix(prefix)), QCryptographicHash::Sha256).toHex();
    return QLatin1String(kDefaultPrefix) + QString::fromLatin1(digest.left(kNameHashDigits));
}

QString NginxWorkerAccount::configuredName(const QString &prefix)
{
    const QString name = qEnvironmentVariable(environmentVariable()).trimmed();
    return name.isEmpty() ? defaultNameFor(prefix) : name;
}

NginxWorkerAccount NginxWorkerAccount::forWorkers(const QString &prefix, Making making, const NginxAccountMaking &bounds)
{
    if (::geteuid() != 0)
        return NginxWorkerAccount();
    return named(configuredName(prefix), making, bounds, prefix);
}

NginxWorkerAccount NginxWorkerAccount::named(const QString &name, Making making, const NginxAccountMaking &bounds,
                                             const QString &prefix)
{
    NginxWorkerAccount account;
    account.m_active = true;
    account.m_name = name;
    const auto refuse = [&](const QString &why) {
        account.m_error = QStringLiteral("nginx's workers cannot run as the account %1: %2; name another in %3")
                              .arg(name, why, QLatin1String(environmentVariable()));
        return account;
    };
    if (!isAccountName(name))
        return refuse(QStringLiteral("that is no account name (a lower-case letter or '_', then up to 31 lower-case "
                                     "letters, digits, '_' or '-')"));
    if (name == QLatin1String(kNobody))
        return refuse(QStringLiteral("many other programs run as it, and every process of an account can take the "
                                     "REST port's socket from the workers"));

    Entry entry = lookUp(name);
    if ((!entry.found || groupNameOf(entry.gid).isEmpty()) && making == Make) {
        const QDeadlineTimer deadline(bounds.waitMs);
        QString why;
        if (bounds.stop && bounds.stop->isRequested()) {
            why = QStringLiteral("a stop cancelled the making");
        } else {
            const MakersLock lock(deadline, bounds.waitMs, bounds.stop);
            if (!lock.held()) {
                why = lock.why();
            } else {
                entry = lookUp(name);
                const QString comment = prefix.isEmpty()
                                            ? QStringLiteral("quorvex nginx workers")
                                            : QStringLiteral("quorvex nginx workers of %1").arg(commentText(canonicalPrefix(prefix)));
                why = entry.found ? QString() : makeAccount(name, comment, deadline, bounds);
                account.m_made = !entry.found && why.isEmpty();
            }
        }
        entry = lookUp(name);
        if (!entry.found || !why.isEmpty()) {
            account.m_error = QStringLiteral("The account %1 that nginx's workers run as does not exist and could not "
                                             "be made (%2); make it as a system account with no shell and no home, "
                                             "or name another in %3")
                                  .arg(name, why.isEmpty() ? QStringLiteral("it is still missing") : why,
                                       QLatin1String(environmentVariable()));
            return account;
        }
    }
    if (!entry.found) {
        account.m_error = QStringLiteral("The account %1 that nginx's workers run as does not exist").arg(name);
        return account;
    }
    if (entry.uid == 0)
        return refuse(QStringLiteral("it is a root account"));
    const Entry nobody = lookUp(QLatin1String(kNobody));
    if (entry.uid == kNobodyUid || (nobody.found && entry.uid == nobody.uid))
        return refuse(QStringLiteral("it is nobody's uid, which many other programs run as"));
    const PostgresAccount cluster = PostgresAccount::named(PostgresAccount::configuredName());
    if (cluster.isValid() && cluster.uid() == entry.uid)
        return refuse(QStringLiteral("it is the cluster's account, whose password file and data the workers must not "
                                     "reach"));
    const Group primary = groupOf(entry.gid);
    account.m_groupName = primary.name;
    if (account.m_groupName.isEmpty() || !isAccountName(account.m_groupName))
        return refuse(QStringLiteral("its group %1 has no name nginx can take").arg(entry.gid));
    QString unknown;
    const QString login = loginWay(name, entry, &unknown);
    if (!unknown.isEmpty())
        return refuse(QStringLiteral("whether a person can log in as it is unknown: %1").arg(unknown));
    if (!login.isEmpty())
        return refuse(QStringLiteral("a person can log in as it (%1), and the workers must be no one's login").arg(login));
    // Every process of the workers' uid or group reaches the REST port's
    // socket in them, and they what the other's may: both are theirs alone.
    const Sharing sharing = sharingOf(name, entry.uid, primary);
    if (!sharing.unknown.isEmpty())
        return refuse(QStringLiteral("whether another account shares its uid or its group is unknown: %1")
                          .arg(sharing.unknown));
    if (!sharing.sameUid.isEmpty())
        return refuse(QStringLiteral("its uid %1 is the account %2's too, and the two are one to the kernel")
                          .arg(entry.uid)
                          .arg(sharing.sameUid));
    if (!sharing.sameGroup.isEmpty())
        return refuse(QStringLiteral("its group %1 is not its own: the account %2 is in it too, and each reaches what "
                                     "the other's group may")
                          .arg(primary.name, sharing.sameGroup));
    if (!sharing.member.isEmpty())
        return refuse(QStringLiteral("its group %1 is not its own: it lists %2 as a member, and each reaches what the "
                                     "other's group may")
                          .arg(primary.name, sharing.member));
    if (!sharing.sameGid.isEmpty())
        return refuse(QStringLiteral("its group %1 is not its own: the group %2 has its gid %3 too")
                          .arg(primary.name, sharing.sameGid)
                          .arg(entry.gid));
    if (primary.name != name)
        return refuse(QStringLiteral("its group %1 is not named as it, and a group of another name may serve another "
                                     "purpose (the group shadow reads /etc/shadow)")
                          .arg(primary.name));
    const QStringList more = supplementaryGroups(name, entry.gid);
    if (!more.isEmpty())
        return refuse(QStringLiteral("it is in the groups %1 too, and nginx gives its workers every group of their "
                                     "account")
                          .arg(more.join(QStringLiteral(", "))));
    account.m_uid = entry.uid;
    account.m_gid = entry.gid;
    return account;
}

QString NginxWorkerAccount::directive() const
{
    if (!m_active || !isValid())
        return QString();
    return QStringLiteral("user %1 %2;").arg(m_name, m_groupName);
}

bool NginxWorkerAccount::takeOverLogs(const QString &logPath, QString *error) const
{
    if (!m_active)
        return true;
    if (!isValid()) {
        if (error)
            *error = m_error;
        return false;
    }
    const QFileInfo log(logPath);
    const QByteArray name = QFile::encodeName(log.fileName());
    const QByteArray rotation = name + '-';
    const int folder = ::open(QFile::encodeName(log.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = folder < 0 ? nullptr : ::fdopendir(folder);
    if (!listing) {
        if (folder >= 0)
            ::close(folder);
        // No folder yet, no log yet.
        if (errno == ENOENT)
            return true;
        if (error)
            *error = QStringLiteral("Cannot list %1: %2").arg(log.absolutePath(), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const uid_t self = ::geteuid();
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent *found = ::readdir(listing);
        if (!found)
            break;
        const QByteArray entryName(found->d_name);
        if (entryName != name && !entryName.startsWith(rotation))
            continue;
        const QString path = log.absolutePath() + QLatin1Char('/') + QFile::decodeName(entryName);
        const int entry = ::openat(::dirfd(listing), found->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (entry < 0)
            continue; // removed since the listing
        struct stat status {};
        QString refusal;
        if (::fstat(entry, &status) != 0)
            refusal = QString::fromLocal8Bit(std::strerror(errno));
        else if (status.st_uid == self || status.st_uid == m_uid)
            ;
        else if (!S_ISREG(status.st_mode))
            refusal = QStringLiteral("it is no regular file");
        else if (status.st_nlink != 1)
            refusal = QStringLiteral("the file has more than one name");
        else if (::fchownat(entry, "", m_uid, m_gid, AT_EMPTY_PATH) != 0)
            refusal = QString::fromLocal8Bit(std::strerror(errno));
        ::close(entry);
        if (!refusal.isEmpty()) {
            ok = false;
            if (error)
                *error = QStringLiteral("Cannot give %1, which account %2 holds, to the account %3 of nginx's workers: %4")
                             .arg(path)
                             .arg(status.st_uid)
                             .arg(m_name, refusal);
        }
    }
    ::closedir(listing);
    return ok;
}

namespace {

// For the process that becomes the account to answer: its own work (a
// count, one pass of kill) takes milliseconds.
constexpr int kEnderAnswerMs = 2000;
// Between passes, while what was killed dies.
constexpr int kEndPauseMs = 10;
// Never handed out by useradd (system and ordinary accounts end at 60000),
// nor used by containers' ranges, which end at 0x6FFFFFFF; the second band
// serves a user namespace whose map is 65536 ids long.
const struct
{
    qint64 first;
    qint64 last;
} kFreshBands[] = {{0x70000000LL, 0x7FFDFFFFLL}, {60001, 65533}};
constexpr int kFreshTries = 64;

NginxWorkerAccount::Process processOf(const accountlook::Holder &holder)
{
    return NginxWorkerAccount::Process{holder.pid, holder.title, holder.startTicks, holder.parent, holder.how};
}

bool isOneOf(const accountlook::Holder &holder, const QList<NginxWorkerAccount::Process> &processes)
{
    for (const NginxWorkerAccount::Process &process : processes) {
        if (process.pid == holder.pid && process.startTime == holder.startTicks)
            return true;
    }
    return false;
}

const accountlook::Holder *findIn(const accountlook::Look &look, const accountlook::Holder &holder)
{
    for (const accountlook::Holder &one : look.holders) {
        if (one.pid == holder.pid && one.startTicks == holder.startTicks)
            return &one;
    }
    return nullptr;
}

struct Range
{
    qint64 first;
    qint64 end; // one past the last
    bool holds(qint64 id) const { return id >= first && id < end; }
};

// "inside outside count" lines of /proc/self/uid_map: the ids this user
// namespace has, as it names them.
bool mappedRanges(const char *path, QVector<Range> &ranges, QString *why)
{
    QByteArray map;
    int reason = 0;
    if (!processlook::readProcFile(QByteArray(path), map, &reason)) {
        *why = QStringLiteral("%1 cannot be read: %2").arg(QLatin1String(path), systemError(reason));
        return false;
    }
    for (const QByteArray &line : map.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() != 3)
            continue;
        const qint64 inside = fields.at(0).toLongLong();
        ranges.append({inside, inside + fields.at(2).toLongLong()});
    }
    return true;
}

// "name:first:count" lines of /etc/subuid: ids handed to user namespaces,
// whose processes and files are theirs. A missing file hands out none.
bool subordinateRanges(const char *path, QVector<Range> &ranges, QString *why)
{
    QFile file{QString::fromLatin1(path)};
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("%1 cannot be read: %2").arg(QLatin1String(path), file.errorString());
        return false;
    }
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(':');
        if (fields.size() != 3)
            continue;
        bool firstOk = false;
        bool countOk = false;
        const qint64 first = fields.at(1).toLongLong(&firstOk);
        const qint64 count = fields.at(2).toLongLong(&countOk);
        if (firstOk && countOk)
            ranges.append({first, first + count});
    }
    return true;
}

bool inAny(const QVector<Range> &ranges, qint64 id)
{
    for (const Range &range : ranges) {
        if (range.holds(id))
            return true;
    }
    return false;
}

// One number free as a uid and as a gid: no account or group entry has it,
// no subordinate range holds it, the kernel counts no task of it, and this
// user namespace maps it. -1 with why.
qint64 freshId(QString *why)
{
    QVector<Range> uidMap;
    QVector<Range> gidMap;
    QVector<Range> taken;
    if (!mappedRanges("/proc/self/uid_map", uidMap, why) || !mappedRanges("/proc/self/gid_map", gidMap, why)
        || !subordinateRanges("/etc/subuid", taken, why) || !subordinateRanges("/etc/subgid", taken, why))
        return -1;
    QVector<Range> bands;
    for (const auto &band : kFreshBands) {
        if (inAny(uidMap, band.first) && inAny(uidMap, band.last) && inAny(gidMap, band.first)
            && inAny(gidMap, band.last))
            bands.append({band.first, band.last + 1});
    }
    if (bands.isEmpty()) {
        *why = QStringLiteral("this user namespace maps no id from %1 to %2 nor from %3 to %4")
                   .arg(kFreshBands[0].first)
                   .arg(kFreshBands[0].last)
                   .arg(kFreshBands[1].first)
                   .arg(kFreshBands[1].last);
        return -1;
    }
    QString last;
    for (int attempt = 0; attempt < kFreshTries; ++attempt) {
        const Range &band = bands.at(0);
        const qint64 id = band.first + qint64(QRandomGenerator::system()->generate64() % quint64(band.end - band.first));
        if (inAny(taken, id) || ::getpwuid(uid_t(id)) || ::getgrgid(gid_t(id)))
            continue;
        accountprocesses::Ender counter;
        if (!counter.start(uid_t(id), gid_t(id), accountprocesses::Ender::Begin::Count, kEnderAnswerMs, &last))
            break;
        if (counter.firstCount() == 0)
            return id;
        last = QStringLiteral("the kernel counts processes of uid %1").arg(id);
    }
    *why = last.isEmpty() ? QStringLiteral("no free id was found in %1 tries").arg(kFreshTries) : last;
    return -1;
}

} // namespace

NginxWorkerAccount::Ending NginxWorkerAccount::endOthers(int waitMs, const QList<Process> &nginxWorkers) const
{
    Ending ending;
    if (!m_active || !isValid())
        return ending;
    const QDeadlineTimer deadline(waitMs);
    const auto answerMs = [&] { return int(qBound<qint64>(1, deadline.remainingTime(), kEnderAnswerMs)); };
    const auto failed = [&](const QString &why) {
        ending.error = QStringLiteral("The processes of the account %1 that nginx's workers run as could not all be "
                                      "ended: %2")
                           .arg(m_name, why);
        return ending;
    };
    // Named before anything is ended: what has ended cannot be looked at.
    const accountlook::Look first = accountlook::Look::of(m_uid);
    // kill(-1) judges a process by its leader's ids: one that holds the
    // account only in a thread, or only as its effective or file system id,
    // is root's to end.
    QSet<qint64> refused;
    const auto endUnreachable = [&](const accountlook::Look &look) {
        for (const accountlook::Holder &holder : look.holders) {
            if (holder.zombie || holder.reachable || refused.contains(holder.pid))
                continue;
            if (processlook::sendThrough(holder.pidfd, SIGKILL) != 0 && errno == EPERM)
                refused.insert(holder.pid);
        }
    };
    endUnreachable(first);
    accountprocesses::Ender ender;
    QString error;
    // A process of the account may end the one that ends them (it is the
    // account's too) before its first pass: it is started again.
    const auto begin = [&] {
        while (!ender.start(m_uid, m_gid, accountprocesses::Ender::Begin::CountAndEnd, answerMs(), &error)) {
            if (!ender.wasEnded() || deadline.hasExpired())
                return false;
        }
        return true;
    };
    if (!begin())
        return failed(error);
    const qint64 before = ender.firstCount();
    qint64 left = -1;
    accountlook::Look now;
    bool settled = false;
    // Tasks counted but seen in no process of this namespace, at the last
    // pass: a killed one whose parent takes its end a moment later is
    // there for a pass, not for two.
    qint64 unseenBefore = -1;
    for (;;) {
        left = ender.count(answerMs(), &error);
        if (left < 0) {
            if (ender.wasEnded() && !deadline.hasExpired() && begin())
                continue;
            return failed(error);
        }
        now = accountlook::Look::of(m_uid, ender.pid());
        int running = 0;
        for (const accountlook::Holder &holder : now.holders)
            running += !holder.zombie && !refused.contains(holder.pid) ? 1 : 0;
        const qint64 seen = now.counted();
        if (running == 0) {
            if (left == seen) {
                settled = true;
                break;
            }
            // What the kernel counts beyond a look that saw every process of
            // this namespace, twice in a row, runs in another one.
            if (left > seen && now.complete() && left - seen == unseenBefore) {
                ending.beyond = left - seen;
                settled = true;
                break;
            }
        }
        unseenBefore = running == 0 && now.complete() ? left - seen : -1;
        if (deadline.hasExpired())
            break;
        endUnreachable(now);
        if (ender.endAll(answerMs(), &error) < 0 && !(ender.wasEnded() && begin()))
            return failed(error);
        ::usleep(kEndPauseMs * 1000);
    }

    qint64 namedDrop = 0;
    for (const accountlook::Holder &was : first.holders) {
        const accountlook::Holder *is = findIn(now, was);
        namedDrop += was.counted - (is ? is->counted : 0);
        if (isOneOf(was, nginxWorkers))
            continue;
        if (is && !is->zombie)
            ending.left << processOf(*is);
        else if (was.zombie && is)
            ending.unreaped << processOf(was);
        // Ended by the kernel's word, not by its absence from a look: one
        // that only gave the account up ended nothing. A zombie named before
        // and taken by its parent since is no end of this either.
        else if (!was.zombie && processlook::ended(was.pidfd))
            ending.ended << processOf(was);
    }
    for (const accountlook::Holder &is : now.holders) {
        if (findIn(first, is) || isOneOf(is, nginxWorkers))
            continue;
        (is.zombie ? ending.unreaped : ending.left) << processOf(is);
    }
    ending.unnamedEnded = qMax<qint64>(0, (before - left) - namedDrop);

    if (!ending.left.isEmpty()) {
        const Process &one = ending.left.first();
        const QString shown = QStringLiteral("process %1 (%2)")
                                  .arg(one.pid)
                                  .arg(one.title.isEmpty() ? QStringLiteral("?") : one.title);
        if (refused.contains(one.pid))
            return failed(QStringLiteral("%1 holds it %2, and this process may not signal it: it needs "
                                         "CAP_KILL for that")
                              .arg(shown, one.how));
        return failed(QStringLiteral("%1 still ran after %2 s").arg(shown).arg(waitMs / 1000.0));
    }
    if (!settled) {
        const qint64 unseen = left - now.counted();
        QString why = QStringLiteral("the kernel still counted %1 task(s) of uid %2 after %3 s that no look here could "
                                     "name")
                          .arg(unseen)
                          .arg(m_uid)
                          .arg(waitMs / 1000.0);
        if (now.hidden)
            why += QStringLiteral(": /proc hides other accounts' processes from this one (hidepid), which "
                                  "CAP_SYS_PTRACE would show");
        else if (now.unread > 0)
            why += QStringLiteral(": %1 process(es) could not be read").arg(now.unread);
        return failed(why);
    }
    return ending;
}

bool NginxWorkerAccount::renumber(const NginxAccountMaking &bounds, QString *error)
{
    if (!m_active || !isValid())
        return true;
    const auto refuse = [&](const QString &why) {
        *error = QStringLiteral("The account %1 that nginx's workers run as could not be given a uid of this run's "
                                "own (%2); whatever its earlier runs left could act as this run's workers")
                     .arg(m_name, why);
        return false;
    };
    QString why;
    const qint64 id = freshId(&why);
    if (id < 0)
        return refuse(why);
    const QDeadlineTimer deadline(bounds.waitMs);
    const MakersLock lock(deadline, bounds.waitMs, bounds.stop);
    if (!lock.held())
        return refuse(lock.why());
    const QString number = QString::number(id);
    const auto cannot = [] { return cannotChange(); };
    why = runAccountTool(kGroupMod, {QStringLiteral("--gid"), number, m_groupName}, deadline, bounds, cannot,
                         [&] { return groupOf(0, m_groupName).gid == gid_t(id); });
    if (why.isEmpty())
        why = runAccountTool(kUserMod, {QStringLiteral("--uid"), number, m_name}, deadline, bounds, cannot,
                             [&] { return lookUp(m_name).uid == uid_t(id); });
    if (!why.isEmpty())
        return refuse(why);
    const Entry entry = lookUp(m_name);
    if (!entry.found || entry.uid != uid_t(id) || entry.gid != gid_t(id) || groupNameOf(entry.gid) != m_groupName)
        return refuse(QStringLiteral("after the change the system does not name it uid %1 of group %2 (gid %1): a "
                                     "name service cache may hold the old one")
                          .arg(number, m_groupName));
    m_uid = uid_t(id);
    m_gid = gid_t(id);
    return true;
}

QList<NginxWorkerAccount::Process> NginxWorkerAccount::childrenOf(qint64 master)
{
    QList<Process> children;
    if (master <= 1)
        return children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        processlook::ProcessStat stat;
        int reason = 0;
        if (!numeric || pid <= 1 || !processlook::readStat(pid, stat, &reason) || stat.parent != master)
            continue;
        const int fd = processlook::openPidfd(pid);
        if (fd < 0)
            continue;
        // Opened first, proven second; the master has not been waited for,
        // so no other process has its pid.
        processlook::ProcessStat proven;
        if (processlook::readStat(pid, proven, &reason) && proven.parent == master
            && proven.startTicks == stat.startTicks && !processlook::ended(fd))
            children << Process{pid, QString::fromLocal8Bit(processlook::title(pid)), stat.startTicks};
        ::close(fd);
    }
    return children;
}

QString NginxWorkerAccount::missingMeans() const
{
    if (!m_active || !isValid())
        return QString();
    const QString missing = accountprocesses::missingMeans();
    if (missing.isEmpty())
        return QString();
    return QStringLiteral("this process runs as root without %1, which it needs to end every process of the account "
                          "%2 that nginx's workers run as when nginx has ended; start it with %3")
        .arg(missing, m_name,
             missing.contains(QLatin1String(" and ")) ? QStringLiteral("those capabilities")
                                                      : QStringLiteral("that capability"));
}

NginxAccountHold::NginxAccountHold(NginxAccountHold &&other) noexcept : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

NginxAccountHold &NginxAccountHold::operator=(NginxAccountHold &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

NginxAccountHold::~NginxAccountHold()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString NginxAccountHold::pathFor(const QString &name)
{
    return QLatin1String(kHoldPrefix) + name + QStringLiteral(".lock");
}

NginxAccountHold NginxAccountHold::take(const NginxWorkerAccount &account, QString *error)
{
    NginxAccountHold hold;
    if (!account.isActive())
        return hold;
    const QString path = pathFor(account.name());
    const auto refuse = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("nginx's workers cannot run as the account %1: %2").arg(account.name(), why);
        return NginxAccountHold();
    };
    const QByteArray file = QFile::encodeName(path);
    const int fd = ::open(file.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return refuse(errno == ELOOP ? QStringLiteral("its hold %1 is a link").arg(path)
                                     : QStringLiteral("its hold %1 cannot be made: %2").arg(path, runLockError(errno)));
    hold.m_fd = fd;
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return refuse(QStringLiteral("its hold %1 cannot be read: %2").arg(path, systemError(errno)));
    if (!S_ISREG(status.st_mode))
        return refuse(QStringLiteral("its hold %1 is no regular file").arg(path));
    if (status.st_uid != ::geteuid())
        return refuse(QStringLiteral("its hold %1 is another account's (uid %2); remove it").arg(path).arg(status.st_uid));
    if ((status.st_mode & 022) != 0)
        return refuse(QStringLiteral("other accounts may write its hold %1; remove it").arg(path));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return refuse(QStringLiteral("another run uses it (it holds %1): a second run of this installation, or "
                                         "another installation named to the same account; stop that run, or name an "
                                         "account of this installation's own in %2")
                              .arg(path, QLatin1String(NginxWorkerAccount::environmentVariable())));
        return refuse(QStringLiteral("its hold %1 cannot be locked: %2").arg(path, systemError(errno)));
    }
    return hold;
}

} // namespace vrk::platform
