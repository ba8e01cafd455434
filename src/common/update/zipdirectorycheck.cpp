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
constexpr qint64 kZip64RecordSize = 56;
constexpr quint64 kZip64RecordSignature = 0x06064b50;
// An entry count the library takes as "unknown": it walks on until an entry
// lacks its signature.
constexpr quint64 kUncountedEntries = 0xffff;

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
// record gives, so that data prepended to an archive is allowed for. False
// when the library would refuse the archive before reading an entry.
bool locateDirectory(QIODevice &device, qint64 size, Directory *directory)
{
    Span tail;
    if (!readSpan(device, qMax<qint64>(0, size - kSearchBack), size, &tail))
        return false;

    // The library's own test for a zip64 archive, to the letter: a locator
    // not at the file's first byte that names disk 0 as the record's and 1
    // disk in all, and a record with its signature at a non-zero offset (to
    // the library an offset of 0 means "none"). Failing any of these it
    // reads the plain end record, and so does this check.
    const qint64 locator = tail.last("PK\x06\x07");
    const quint64 recordOffset = locator > 0 ? tail.field(locator + 8, 8) : 0;
    if (locator > 0 && tail.field(locator + 4, 4) == 0 && tail.field(locator + 16, 4) == 1 && recordOffset > 0
        && recordOffset < quint64(size)) {
        const qint64 at = qint64(recordOffset);
        Span record;
        if (!readSpan(device, at, qMin(size, at + kZip64RecordSize), &record))
            return false;
        if (record.field(at, 4) == kZip64RecordSignature) {
            const quint64 entries = record.field(at + 24, 8);
            const quint64 directorySize = record.field(at + 40, 8);
            // Counts that disagree or another disk make the library refuse
            // the archive, as does a directory that would end past the
            // record (a sum it lets wrap).
            if (record.field(at + 32, 8) != entries || record.field(at + 16, 4) != 0
                || record.field(at + 20, 4) != 0 || recordOffset < record.field(at + 48, 8) + directorySize
                || directorySize > recordOffset)
                return false;
            directory->entries = entries;
            directory->start = qint64(recordOffset - directorySize);
            return true;
        }
    }

    const qint64 end = tail.last("PK\x05\x06");
    if (end <= 0)
        return false;
    const quint64 entries = tail.field(end + 8, 2);
    const quint64 directorySize = tail.field(end + 12, 4);
    if (tail.field(end + 10, 2) != entries || tail.field(end + 4, 2) != 0 || tail.field(end + 6, 2) != 0
        || quint64(end) < tail.field(end + 16, 4) + directorySize)
        return false;
    directory->entries = entries;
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

    const bool uncounted = directory.entries == kUncountedEntries;
    qint64 at = directory.start;
    QByteArray header;
    for (quint64 entry = 0; uncounted || entry < directory.entries; ++entry) {
        if (uncounted && (at + kSignatureSize > size || !readAt(device, at, kSignatureSize, &header)
                          || header != QByteArrayLiteral("PK\x01\x02")))
            return true;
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
