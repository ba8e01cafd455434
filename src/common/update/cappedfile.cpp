#include "common/update/cappedfile.h"

namespace vrk::update {

CappedFile::CappedFile(const QString &path, qint64 limit)
    : QFile(path)
    , m_limit(limit)
{
}

bool CappedFile::open(OpenMode mode)
{
    return QFile::open(mode | QIODevice::Unbuffered);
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
