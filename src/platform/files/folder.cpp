/*
 * Implements Folder on a descriptor opened with O_DIRECTORY. Each member first reduces its name
 * with singleName and refuses an empty result or a closed folder, then calls the
 * descriptor-relative form, so every operation lands in the folder that was opened, whatever its
 * path now names. Creation and replacement reuse the helpers of files_p.h.
 */
#include "platform/files/folder.h"

#include "platform/files/files_p.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// A single name within the folder, or an empty one when name would reach
// elsewhere.
QByteArray singleName(const QString &name)
{
    // "a/b", "", "." and ".." all give an empty result, since each would name something other than
    // an entry of this folder; "key.pem" is encoded as it is.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".")
        || name == QLatin1String(".."))
        return QByteArray();
    return QFile::encodeName(name);
}

} // namespace

Folder Folder::open(const QString &path, Links links, QString *error)
{
    // O_DIRECTORY makes a file at the path fail; O_NOFOLLOW under Links::Refuse makes a link fail.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    FileHandle handle(::open(QFile::encodeName(path).constData(), flags));
    // error is filled only on failure, from the errno that open left.
    if (!handle.isOpen() && error)
        *error = detail::systemError(errno);
    return Folder(std::move(handle));
}

FileHandle Folder::createFile(const QString &name, FileAccess access, quint32 mode) const
{
    const QByteArray native = singleName(name);
    if (native.isEmpty() || !isOpen()) {
        // errno is set so a caller that checks it after a closed handle finds a reason.
        errno = EINVAL;
        return FileHandle();
    }
    // Always Creation::New, so an existing entry at the name makes this fail.
    return detail::createAt(descriptor(), native, Creation::New, access, mode);
}

FileHandle Folder::openRegularFile(const QString &name, FileAccess access) const
{
    const QByteArray native = singleName(name);
    if (native.isEmpty() || !isOpen())
        return FileHandle();
    // Always Links::Refuse, so a link at the name is never opened through.
    return detail::openRegularAt(descriptor(), native, Links::Refuse, access);
}

bool Folder::removeFile(const QString &name) const
{
    const QByteArray native = singleName(name);
    return !native.isEmpty() && isOpen() && ::unlinkat(descriptor(), native.constData(), 0) == 0;
}

bool Folder::rename(const QString &from, const QString &to) const
{
    const QByteArray source = singleName(from);
    const QByteArray target = singleName(to);
    return !source.isEmpty() && !target.isEmpty() && isOpen()
        && ::renameat(descriptor(), source.constData(), descriptor(), target.constData()) == 0;
}

FileReplace Folder::replaceFile(const QString &name, const QByteArray &content, quint32 permissions,
                                Durability durability, QString *error) const
{
    const QByteArray native = singleName(name);
    // The text has the same form as replaceAt's failures: "open failed: " followed by EINVAL's
    // description.
    if (native.isEmpty() || !isOpen()) {
        if (error)
            *error = QStringLiteral("open failed: %1").arg(detail::systemError(EINVAL));
        return FileReplace::CannotCreate;
    }
    return detail::replaceAt(descriptor(), native, content, permissions, durability, error);
}

} // namespace vrk::platform
