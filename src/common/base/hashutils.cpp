/*
 * Hashes a device, file or path in 1 MiB reads through Digest, returning lower-case hex. It also
 * checks whether a text has the shape of a hex digest.
 */
#include "common/base/hashutils.h"

#include "common/base/digest.h"
#include "common/base/exception.h"

#include <QFile>
#include <QIODevice>
#include <QRegularExpression>

#include <memory>

namespace vrk {

QString hashDevice(QIODevice &device, const QString &name, QCryptographicHash::Algorithm algorithm)
{
    // The device is opened here and closed on every path out, including the read error.
    if (!device.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("File could not be open:") + name);
    Digest digest(algorithm);
    // Reads this large bypass QIODevice's own buffer.
    constexpr qint64 kChunk = 1024 * 1024;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        // read returns -1 on error and 0 at the end.
        const qint64 n = device.read(buffer.get(), kChunk);
        if (n < 0) {
            device.close();
            throw Exception(QStringLiteral("Hash could not be calculated for file:") + name);
        }
        if (n == 0)
            break;
        digest.addData(buffer.get(), std::size_t(n));
    }
    device.close();
    return QString::fromLatin1(digest.result().toHex());
}

QString hashFile(QFile &file, QCryptographicHash::Algorithm algorithm)
{
    return hashDevice(file, file.fileName(), algorithm);
}

QString hashFileAt(const QString &path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    return hashFile(file, algorithm);
}

// Accepts 32, 40 or 64 hex digits, the lengths of MD5, SHA-1 and SHA-256 digests.
bool isHexDigest(const QString &text)
{
    // Anchored at the very end: "$" would also let a final line feed through.
    static const QRegularExpression patterns[] = {
        QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}"))),
        QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{40}"))),
        QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}"))),
    };
    // Lower-casing first lets upper-case hex match the lower-case patterns.
    const QString lower = text.toLower();
    for (const QRegularExpression &pattern : patterns) {
        if (pattern.match(lower).hasMatch())
            return true;
    }
    return false;
}

} // namespace vrk
