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

} // namespace

bool makePrivateDirectory(const QString &path, QString *error)
{
    if (path.isEmpty())
        return failWith(path, QStringLiteral("no path given"), error);
    if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0 && errno != EEXIST)
    {
        if (error)
            *error = QStringLiteral("Can't create folder %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return checkPrivateDirectory(path, error);
}

bool checkPrivateDirectory(const QString &path, QString *error)
{
    auto fail = [&](const QString &reason) { return failWith(path, reason, error); };
    if (path.isEmpty())
        return fail(QStringLiteral("no path given"));

    const QByteArray native = QFile::encodeName(path);

    // lstat, not stat: a symbolic link planted in place of the folder could
    // point anywhere.
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("it is not a folder"));
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("it belongs to user %1, not to the effective user %2")
                        .arg(st.st_uid)
                        .arg(::geteuid()));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(QStringLiteral("it is writable by other users"));
    return true;
}

} // namespace vrk::platform
