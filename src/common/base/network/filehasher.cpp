/*
 * Feeds the same bytes into one QCryptographicHash per requested algorithm and reports each digest
 * as lowercase hex, keyed by "md5", "sha1" or "sha256". The constructor throws for any other
 * algorithm. The hasher owns its digest objects and deletes them when destroyed.
 */
#include "common/base/network/filehasher.h"

#include "common/base/exception.h"

#include <memory>

namespace vrk {

namespace {
// An empty name marks an unsupported algorithm; the constructor relies on that to refuse it.
QString algorithmName(QCryptographicHash::Algorithm algorithm)
{
    switch (algorithm) {
    case QCryptographicHash::Md5:
        return QStringLiteral("md5");
    case QCryptographicHash::Sha1:
        return QStringLiteral("sha1");
    case QCryptographicHash::Sha256:
        return QStringLiteral("sha256");
    default:
        return QString();
    }
}
} // namespace

FileHasher::FileHasher(const QSet<QCryptographicHash::Algorithm> &algorithms)
{
    // Checked before anything is built, so a refusal leaks nothing.
    for (QCryptographicHash::Algorithm algorithm : algorithms) {
        if (algorithmName(algorithm).isEmpty())
            throw Exception(QStringLiteral("Unsupported Hash algorithm: %1").arg(int(algorithm)));
    }
    for (QCryptographicHash::Algorithm algorithm : algorithms)
        m_digests.insert(algorithmName(algorithm), new QCryptographicHash(algorithm));
}

FileHasher::~FileHasher()
{
    qDeleteAll(m_digests);
}

void FileHasher::addData(const std::string &bytes)
{
    addData(bytes.data(), qint64(bytes.size()));
}

void FileHasher::addData(const char *data, qint64 length)
{
    // QCryptographicHash takes an int length; feed larger inputs in slices.
    constexpr qint64 kSlice = 1 << 30;
    // A 3 GiB input reaches each digest as three 1 GiB slices; a length of zero or less adds
    // nothing.
    for (QCryptographicHash *digest : qAsConst(m_digests)) {
        for (qint64 offset = 0; offset < length; offset += kSlice)
            digest->addData(data + offset, int(qMin(kSlice, length - offset)));
    }
}

QMap<QString, QByteArray> FileHasher::result() const
{
    QMap<QString, QByteArray> results;
    // Keys are the algorithm names, so the QMap lists md5, sha1, sha256 in that order.
    for (auto it = m_digests.cbegin(); it != m_digests.cend(); ++it)
        results.insert(it.key(), it.value()->result().toHex());
    return results;
}

} // namespace vrk
