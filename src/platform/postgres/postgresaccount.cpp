#include "platform/postgres/postgresaccount.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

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

bool changeOwner(const QString &path, uid_t uid, gid_t gid, QString *error)
{
    if (::lchown(QFile::encodeName(path).constData(), uid, gid) == 0)
        return true;
    if (error)
        *error = QStringLiteral("Cannot change the owner of %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

// Gives everything in an open folder to the account. Each step works on a
// handle of the folder above it and never follows a link, so swapping a
// folder for a link while we walk cannot lead us out of the tree.
bool changeOwnerBelow(int folder, const QString &path, uid_t uid, gid_t gid, QString *error)
{
    DIR *listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        if (error)
            *error = QStringLiteral("Cannot list %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const QString child = path + QLatin1Char('/') + QFile::decodeName(entry->d_name);
        if (::fchownat(::dirfd(listing), entry->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            if (error)
                *error = QStringLiteral("Cannot change the owner of %1: %2")
                             .arg(child, QString::fromLocal8Bit(std::strerror(errno)));
            ok = false;
            break;
        }
        const int sub = ::openat(::dirfd(listing), entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub >= 0)
            ok = changeOwnerBelow(sub, child, uid, gid, error);
    }
    ::closedir(listing);
    return ok;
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

PostgresAccount PostgresAccount::forTools()
{
    if (::geteuid() != 0)
        return PostgresAccount();
    return named(configuredName());
}

PostgresAccount PostgresAccount::named(const QString &name)
{
    PostgresAccount account;
    account.m_active = true;
    account.m_name = name;

    const QByteArray login = name.toLocal8Bit();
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
    if (entry.pw_uid == 0) {
        account.m_error = QStringLiteral("The account %1 that runs the PostgreSQL tools is a root account").arg(name);
        return account;
    }
    account.m_uid = entry.pw_uid;
    account.m_gid = entry.pw_gid;

    int count = 32;
    account.m_groups.resize(static_cast<size_t>(count));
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
    if (!isValid()) {
        if (error)
            *error = m_error;
        return false;
    }
    if (!changeOwner(path, m_uid, m_gid, error))
        return false;
    // Not a folder, or a link: nothing below it is ours to give.
    const int folder = ::open(QFile::encodeName(path).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (folder < 0)
        return true;
    return changeOwnerBelow(folder, path, m_uid, m_gid, error);
}

bool PostgresAccount::giveOwnershipOf(int folder, const QString &path, QString *error) const
{
    if (!m_active)
        return true;
    if (!isValid()) {
        if (error)
            *error = m_error;
        return false;
    }
    if (::fchown(folder, m_uid, m_gid) != 0) {
        if (error)
            *error = QStringLiteral("Cannot change the owner of %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The walk closes the handle it is given.
    const int below = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (below < 0) {
        if (error)
            *error = QStringLiteral("Cannot list %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return changeOwnerBelow(below, path, m_uid, m_gid, error);
}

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

} // namespace vrk::platform
