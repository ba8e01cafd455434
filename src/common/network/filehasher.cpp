#include "common/network/filehasher.h"

#include "common/base/digest.h"
#include "common/base/exception.h"

#include <system_error>
#include <thread>
#include <vector>

namespace vrk {

namespace {
constexpr qint64 kParallelPiece = 64 * 1024;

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
    try {
        for (QCryptographicHash::Algorithm algorithm : algorithms)
            m_digests.insert(algorithmName(algorithm), new Digest(algorithm));
    } catch (...) {
        qDeleteAll(m_digests);
        throw;
    }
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
    const auto feed = [data, length](Digest *digest) { digest->addData(data, std::size_t(length)); };
    const QList<Digest *> digests = m_digests.values();
    if (digests.isEmpty())
        return;
    // The digests are independent, so one pass over a large piece costs the
    // slowest algorithm rather than the sum of all; small pieces are not
    // worth a thread.
    std::vector<std::thread> helpers;
    if (length >= kParallelPiece && digests.size() > 1) {
        helpers.reserve(size_t(digests.size() - 1));
        try {
            for (int i = 1; i < digests.size(); ++i)
                helpers.emplace_back(feed, digests.at(i));
        } catch (const std::system_error &) {
            // No thread to be had: the remaining digests run here.
        }
    }
    feed(digests.at(0));
    for (int i = int(helpers.size()) + 1; i < digests.size(); ++i)
        feed(digests.at(i));
    for (std::thread &helper : helpers)
        helper.join();
}

QMap<QString, QByteArray> FileHasher::result() const
{
    QMap<QString, QByteArray> results;
    for (auto it = m_digests.cbegin(); it != m_digests.cend(); ++it)
        results.insert(it.key(), it.value()->result().toHex());
    return results;
}

} // namespace vrk
