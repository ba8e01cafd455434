/*
 * Decides whether a folder may be used as private. Each check ends in checkStatus, which requires
 * a folder owned by the effective user (or by root under FolderOwner::EffectiveUserOrRoot) with no
 * group or other write bit. makePrivateDirectory first makes the folder with mkdir, then checks it
 * by path. The path check uses lstat, so a link is refused. The descriptor check uses fstat on a
 * folder that is already open.
 */
#include "platform/settings/privatedirectory.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

bool runsAsRoot()
{
    return ::geteuid() == 0;
}

QString systemRuntimeDirectory()
{
    return QStringLiteral("/run");
}

namespace {

bool failWith(const QString &path, const QString &reason, QString *error)
{
    if (error)
        *error = QStringLiteral("Can't use folder %1: %2").arg(path, reason);
    return false;
}

// The tests run in order: a non-folder fails before its owner is looked at, and a wrong owner
// fails before the write bits are. For example, a folder of uid 0 passes the owner test for
// EffectiveUserOrRoot, but for EffectiveUser it fails with a message naming uid 0 and the
// effective uid.
bool checkStatus(const struct stat &st, const QString &path, QString *error, FolderOwner owner)
{
    auto fail = [&](const QString &reason) { return failWith(path, reason, error); };
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("it is not a folder"));
    const bool rootMayOwn = owner == FolderOwner::EffectiveUserOrRoot;
    if (st.st_uid != ::geteuid() && !(rootMayOwn && st.st_uid == 0)) {
        if (rootMayOwn)
            return fail(QStringLiteral("it belongs to user %1, not to the effective user %2 or root")
                            .arg(st.st_uid)
                            .arg(::geteuid()));
        return fail(QStringLiteral("it belongs to user %1, not to the effective user %2")
                        .arg(st.st_uid)
                        .arg(::geteuid()));
    }
    // Sticky or not: in a folder others may write, they may also plant the
    // names we are about to create.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(QStringLiteral("it is writable by other users"));
    return true;
}

} // namespace

bool makePrivateDirectory(const QString &path, QString *error)
{
    if (path.isEmpty())
        return failWith(path, QStringLiteral("no path given"), error);
    // EEXIST is let through so that an existing entry, including a link or another user's folder,
    // is judged by the check that follows; the 0755 mode is further reduced by the umask.
    if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0 && errno != EEXIST)
    {
        if (error)
            *error = QStringLiteral("Can't create folder %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return checkPrivateDirectory(path, error);
}

bool checkPrivateDirectory(const QString &path, QString *error, FolderOwner owner)
{
    if (path.isEmpty())
        return failWith(path, QStringLiteral("no path given"), error);

    // lstat, not stat: a symbolic link planted in place of the folder could
    // point anywhere.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return failWith(path, QString::fromLocal8Bit(std::strerror(errno)), error);
    return checkStatus(st, path, error, owner);
}

bool checkPrivateDirectory(int folder, const QString &path, QString *error, FolderOwner owner)
{
    struct stat st;
    if (::fstat(folder, &st) != 0)
        return failWith(path, QString::fromLocal8Bit(std::strerror(errno)), error);
    return checkStatus(st, path, error, owner);
}

} // namespace vrk::platform
