#include "platform/nginx/nginxworkeraccount.h"

#include "platform/postgres/postgresaccount.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vrk::platform {

namespace {

const char kUserAdd[] = "/usr/sbin/useradd";
const char kMakersLock[] = "/run/quorvex-nginx-account.lock";
const char kNoLogin[] = "/usr/sbin/nologin";
const char kNobody[] = "nobody";
// The overflow uid, nobody's on every Debian system.
constexpr uid_t kNobodyUid = 65534;
// useradd waits for the account files' lock by itself; another maker of the
// same name may still win the race, which ends the wait too.
constexpr int kMakeWaitMs = 30000;
constexpr int kMakeRetryMs = 200;
// useradd's exit codes: the files were locked or could not be changed (1,
// 10), the name is taken (9).
constexpr int kUserAddCannotUpdate = 1;
constexpr int kUserAddNameInUse = 9;
constexpr int kUserAddGroupFile = 10;

struct Entry
{
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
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
    return Entry{true, entry.pw_uid, entry.pw_gid};
}

QString groupNameOf(gid_t gid)
{
    std::vector<char> buffer(16384);
    group entry;
    group *found = nullptr;
    int rc = 0;
    while ((rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return rc == 0 && found ? QString::fromLocal8Bit(found->gr_name) : QString();
}

// What useradd takes as a name, and what nginx reads as one word.
bool isAccountName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z_][a-z0-9_-]{0,31}$"));
    return pattern.match(name).hasMatch();
}

// Held while one maker looks and makes: useradd checks the name before it
// locks the account files, so two at once write the name twice, and one
// that only looks may see the account before its group is written. In a
// folder only root may write, so no other account can hold it.
class MakersLock
{
public:
    explicit MakersLock(const QDeadlineTimer &deadline)
    {
        m_fd = ::open(kMakersLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat status;
        if (m_fd >= 0
            && (::fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()
                || (status.st_mode & 022) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0 && !deadline.hasExpired())
            QThread::msleep(kMakeRetryMs / 4);
    }
    ~MakersLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MakersLock(const MakersLock &) = delete;
    MakersLock &operator=(const MakersLock &) = delete;

private:
    int m_fd = -1;
};

// Runs useradd until the account exists or the bound is reached; the
// reason it could not be made, or nothing.
QString makeAccount(const QString &name, const QDeadlineTimer &deadline)
{
    QString why;
    for (;;) {
        QProcess add;
        add.setProcessChannelMode(QProcess::SeparateChannels);
        add.start(QLatin1String(kUserAdd),
                  {QStringLiteral("--system"), QStringLiteral("--user-group"), QStringLiteral("--no-create-home"),
                   QStringLiteral("--home-dir"), QStringLiteral("/nonexistent"), QStringLiteral("--shell"),
                   QLatin1String(kNoLogin), QStringLiteral("--comment"), QStringLiteral("quorvex nginx workers"),
                   name});
        if (!add.waitForStarted(int(qMax<qint64>(deadline.remainingTime(), 1000))))
            return QStringLiteral("%1 could not be run: %2").arg(QLatin1String(kUserAdd), add.errorString());
        if (!add.waitForFinished(int(qMax<qint64>(deadline.remainingTime(), 1000)))) {
            add.kill();
            add.waitForFinished(5000);
            return QStringLiteral("%1 did not end within %2 s").arg(QLatin1String(kUserAdd)).arg(kMakeWaitMs / 1000);
        }
        const int code = add.exitStatus() == QProcess::NormalExit ? add.exitCode() : -1;
        if (code == 0 || lookUp(name).found)
            return QString();
        const QString said = QString::fromLocal8Bit(add.readAllStandardError()).trimmed().section(QLatin1Char('\n'), 0, 0);
        why = QStringLiteral("%1 ended with %2%3")
                  .arg(QLatin1String(kUserAdd))
                  .arg(code)
                  .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said);
        const bool busy = code == kUserAddCannotUpdate || code == kUserAddGroupFile || code == kUserAddNameInUse;
        if (!busy || deadline.hasExpired())
            return why;
        QThread::msleep(kMakeRetryMs);
    }
}

} // namespace

const char *NginxWorkerAccount::environmentVariable()
{
    return "VRK_NGINX_ACCOUNT";
}

QString NginxWorkerAccount::defaultName()
{
    return QStringLiteral("quorvex-nginx");
}

QString NginxWorkerAccount::configuredName()
{
    const QString name = qEnvironmentVariable(environmentVariable()).trimmed();
    return name.isEmpty() ? defaultName() : name;
}

NginxWorkerAccount NginxWorkerAccount::forWorkers(Making making)
{
    if (::geteuid() != 0)
        return NginxWorkerAccount();
    return named(configuredName(), making);
}

NginxWorkerAccount NginxWorkerAccount::named(const QString &name, Making making)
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
        const QDeadlineTimer deadline(kMakeWaitMs);
        const MakersLock lock(deadline);
        entry = lookUp(name);
        const QString why = entry.found ? QString() : makeAccount(name, deadline);
        account.m_made = !entry.found;
        entry = lookUp(name);
        if (!entry.found) {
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
    account.m_groupName = groupNameOf(entry.gid);
    if (account.m_groupName.isEmpty() || !isAccountName(account.m_groupName))
        return refuse(QStringLiteral("its group %1 has no name nginx can take").arg(entry.gid));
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

} // namespace vrk::platform
