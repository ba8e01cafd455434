#include "common/update/zipdirectorycheck.h"

#include <QByteArray>
#include <QtEndian>

#include <cstring>

namespace vrk::update {

namespace {

constexpr qint64 kSignatureSize = 4;
constexpr qint64 kEntryHeaderSize = 46;
// How far from the end the library looks for the end record and the locator.
constexpr qint64 kSearchBack = 0xffff;

bool readAt(QIODevice &device, qint64 offset, qint64 length, QByteArray *bytes)
{
    if (!device.seek(offset))
        return false;
    *bytes = device.read(length);
    return bytes->size() == length;
}

// Bytes from `start` to the end of the file, as the zip library reads its
// records: a little-endian field that the end of the file cuts short is not
// an error to it; each byte past the end repeats the last byte the field
// got, or is zero when it got none.
struct Span
{
    QByteArray bytes;
    qint64 start = 0;

    quint64 field(qint64 offset, int size) const
    {
        quint64 value = 0;
        quint64 last = 0;
        for (int i = 0; i < size; ++i) {
            const qint64 at = offset - start + i;
            if (at >= 0 && at < bytes.size())
                last = quint8(bytes.at(int(at)));
            value |= last << (8 * i);
        }
        return value;
    }
    bool hasSignature(qint64 offset, const char *signature) const
    {
        const qint64 at = offset - start;
        return at >= 0 && at + 4 <= bytes.size() && std::memcmp(bytes.constData() + at, signature, 4) == 0;
    }
    // The last `signature` wholly inside, or -1.
    qint64 last(const char *signature) const
    {
        for (qint64 offset = start + bytes.size() - 4; offset >= start; --offset) {
            if (hasSignature(offset, signature))
                return offset;
        }
        return -1;
    }
};

bool readSpan(QIODevice &device, qint64 start, qint64 size, Span *span)
{
    span->start = start;
    return readAt(device, start, size - start, &span->bytes);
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
    Span tail;
    if (!readSpan(device, qMax<qint64>(0, size - kSearchBack), size, &tail))
        return false;

    // A zip64 archive: the locator names one disk and the record it points
    // at has its signature.
    const qint64 locator = tail.last("PK\x06\x07");
    if (locator >= 0 && tail.field(locator + 16, 4) == 1) {
        const quint64 recordOffset = tail.field(locator + 8, 8);
        Span record;
        if (recordOffset < quint64(size) && readSpan(device, qint64(recordOffset), size, &record)
            && record.hasSignature(qint64(recordOffset), "PK\x06\x06")) {
            const quint64 directorySize = record.field(qint64(recordOffset) + 40, 8);
            if (directorySize > recordOffset)
                return false;
            directory->entries = record.field(qint64(recordOffset) + 32, 8);
            directory->start = qint64(recordOffset - directorySize);
            return true;
        }
    }

    const qint64 end = tail.last("PK\x05\x06");
    if (end < 0)
        return false;
    const quint64 directorySize = tail.field(end + 12, 4);
    if (directorySize > quint64(end))
        return false;
    directory->entries = tail.field(end + 10, 2);
    directory->start = end - qint64(directorySize);
    return true;
}

} // namespace

bool zipDirectoryFitsFile(QIODevice &device)
{
    const qint64 size = device.size();
    Directory directory;
    if (size < kSignatureSize || !locateDirectory(device, size, &directory))
        return true;

    qint64 at = directory.start;
    QByteArray header;
    for (quint64 entry = 0; entry < directory.entries; ++entry) {
        if (at + kEntryHeaderSize > size)
            return false;
        if (!readAt(device, at, kEntryHeaderSize, &header) || !header.startsWith(QByteArrayLiteral("PK\x01\x02")))
            return true;
        const auto u16 = [&header](int at) {
            return qint64(qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(header.constData()) + at));
        };
        const qint64 length = kEntryHeaderSize + u16(28) + u16(30) + u16(32);
        if (at + length > size)
            return false;
        at += length;
    }
    return true;
}

} // namespace vrk::update
