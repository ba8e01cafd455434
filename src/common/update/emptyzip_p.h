#pragma once
// QuaZip refuses to open a zip that holds no entry at all; the update code
// reads such a file as an empty archive instead of a broken one.

#include <QFile>
#include <QString>
#include <QtEndian>

namespace vrk::update {

// True for a file that is nothing but a zip's end record with no entries:
// its signature at offset 0, zero disks, entries and directory, and the
// record's comment running exactly to the end of the file.
inline bool isEmptyZip(const QString &path)
{
    constexpr int kEndRecordSize = 22;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray record = file.read(kEndRecordSize);
    if (record.size() != kEndRecordSize || !record.startsWith(QByteArrayLiteral("PK\x05\x06")))
        return false;
    const auto *bytes = reinterpret_cast<const uchar *>(record.constData());
    for (int i = 4; i < 20; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return file.size() == kEndRecordSize + qFromLittleEndian<quint16>(bytes + 20);
}

} // namespace vrk::update
