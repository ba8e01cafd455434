#include "common/update/cappedfile.h"

#include "platform/files/files.h"

namespace vrk::update {

CappedFile::CappedFile(const QString &path, qint64 limit)
    : QFile(path)
    , m_limit(limit)
{
}

bool CappedFile::open(OpenMode mode)
{
    if (!(mode & QIODevice::WriteOnly))
        return QFile::open(mode | QIODevice::Unbuffered);
    // A QFile opened on a descriptor forgets its name, which the transfer's
    // owner goes by; so the name is opened again, for an existing file only,
    // and must lead to the very file made here without following a link.
    const platform::FileAccess access =
        mode & QIODevice::ReadOnly ? platform::FileAccess::ReadWrite : platform::FileAccess::WriteOnly;
    const platform::FileHandle made = platform::createFile(fileName(), platform::Creation::Truncate, access, 0666);
    platform::FileEntry madeEntry;
    platform::FileEntry openedEntry;
    if (!made.isOpen() || !made.status(&madeEntry)) {
        setErrorString(QStringLiteral("%1 cannot be opened for writing without following a link").arg(fileName()));
        return false;
    }
    if (!QFile::open((mode & ~QIODevice::Truncate) | QIODevice::ExistingOnly | QIODevice::Unbuffered))
        return false;
    if (!platform::entryOf(handle(), &openedEntry) || !openedEntry.isSameFile(madeEntry)) {
        close();
        setErrorString(QStringLiteral("%1 was replaced while it was opened").arg(fileName()));
        return false;
    }
    return true;
}

qint64 CappedFile::writeData(const char *data, qint64 length)
{
    // QIODevice::write moves pos() only after this returns, so pos() is
    // where these bytes start; counting from there rather than summing
    // writes lets a truncate-and-retry start from a full allowance.
    if (m_limit >= 0 && length > 0) {
        const qint64 start = pos();
        if (start > m_limit || length > m_limit - start) {
            setErrorString(QStringLiteral("File size limit of %1 bytes exceeded").arg(m_limit));
            return -1;
        }
    }
    return QFile::writeData(data, length);
}

} // namespace vrk::update
