#include "common/update/zipdirectorycheck.h"

#include <QByteArray>
#include <QtEndian>

#include <cstring>

namespace vrk::update {

namespace {

constexpr qint64 kEndRecordSize = 22;
constexpr qint64 kLocatorSize = 20;
constexpr qint64 kZip64EndRecordSize = 56;
constexpr qint64 kEntryHeaderSize = 46;
// How far from the end the library looks for the end record and the locator.
constexpr qint64 kSearchBack = 0xffff;

quint16 u16(const char *at)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(at));
}

quint32 u32(const char *at)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(at));
}

quint64 u64(const char *at)
{
    return qFromLittleEndian<quint64>(reinterpret_cast<const uchar *>(at));
}

bool readAt(QIODevice &device, qint64 offset, qint64 length, QByteArray *bytes)
{
    if (!device.seek(offset))
        return false;
    *bytes = device.read(length);
    return bytes->size() == length;
}

// Offset of the last `signature` in `tail` (which starts at `tailStart`), or -1.
qint64 lastSignature(const QByteArray &tail, qint64 tailStart, const char *signature)
{
    for (qint64 i = tail.size() - 4; i >= 0; --i) {
        if (std::memcmp(tail.constData() + i, signature, 4) == 0)
            return tailStart + i;
    }
    return -1;
}

struct Directory
{
    qint64 start = 0;
    quint64 entries = 0;
};

// Where the library will look for the directory, as it computes it: the
// directory ends where the (zip64) end record starts, whatever offset the
// record gives, so that data prepended to an archive is allowed for.
bool locateDirectory(QIODevice &device, qint64 size, Directory *directory)
{
    const qint64 tailStart = qMax<qint64>(0, size - kSearchBack);
    QByteArray tail;
    if (!readAt(device, tailStart, size - tailStart, &tail))
        return false;

    const qint64 locator = lastSignature(tail, tailStart, "PK\x06\x07");
    if (locator >= 0 && locator + kLocatorSize <= size) {
        const quint64 recordOffset = u64(tail.constData() + (locator - tailStart) + 8);
        QByteArray record;
        if (recordOffset <= quint64(size - kZip64EndRecordSize)
            && readAt(device, qint64(recordOffset), kZip64EndRecordSize, &record)
            && record.startsWith(QByteArrayLiteral("PK\x06\x06"))) {
            const quint64 directorySize = u64(record.constData() + 40);
            if (directorySize > recordOffset)
                return false;
            directory->entries = u64(record.constData() + 32);
            directory->start = qint64(recordOffset - directorySize);
            return true;
        }
    }

    const qint64 end = lastSignature(tail, tailStart, "PK\x05\x06");
    if (end < 0 || end + kEndRecordSize > size)
        return false;
    const char *record = tail.constData() + (end - tailStart);
    const quint32 directorySize = u32(record + 12);
    if (directorySize > quint64(end))
        return false;
    directory->entries = u16(record + 10);
    directory->start = end - qint64(directorySize);
    return true;
}

} // namespace

bool zipDirectoryFitsFile(QIODevice &device)
{
    const qint64 size = device.size();
    Directory directory;
    if (size < kEndRecordSize || !locateDirectory(device, size, &directory))
        return true;

    qint64 at = directory.start;
    QByteArray header;
    for (quint64 entry = 0; entry < directory.entries; ++entry) {
        if (at + kEntryHeaderSize > size)
            return false;
        if (!readAt(device, at, kEntryHeaderSize, &header) || !header.startsWith(QByteArrayLiteral("PK\x01\x02")))
            return true;
        const qint64 length = kEntryHeaderSize + u16(header.constData() + 28) + u16(header.constData() + 30)
                              + u16(header.constData() + 32);
        if (at + length > size)
            return false;
        at += length;
    }
    return true;
}

} // namespace vrk::update
