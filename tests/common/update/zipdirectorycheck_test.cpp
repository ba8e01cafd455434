#include "common/update/zipdirectorycheck.h"

#include "zip_builder.h"

#include <gtest/gtest.h>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QBuffer>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>

#include <zlib.h>

#include <functional>

namespace {

using vrk::update::zipDirectoryFitsFile;

bool fits(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    return buffer.open(QIODevice::ReadOnly) && zipDirectoryFitsFile(buffer);
}

QByteArray twoEntries(quint16 claimedExtra = 0)
{
    test::ZipBuilder zip;
    zip.add("first", "one");
    auto second = test::ZipBuilder::entry("second", "two");
    second.claimedExtra = claimedExtra;
    zip.add(second);
    return zip.build();
}

// The directory's first entry header, found the way a reader would not: by
// its offset in the end record.
int firstEntry(const QByteArray &zip)
{
    const int end = zip.lastIndexOf(QByteArrayLiteral("PK\x05\x06"));
    return int(qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(zip.constData()) + end + 16));
}

void set16(QByteArray &bytes, int at, quint16 value)
{
    qToLittleEndian(value, bytes.data() + at);
}

void append16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void append32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void append64(QByteArray &out, quint64 value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    out.append(bytes, 8);
}

const QByteArray kEntryData("data");

QByteArray localEntry(const QByteArray &name)
{
    QByteArray out;
    append32(out, 0x04034b50);
    for (quint16 field : {20, 0, 0, 0, 0x21})
        append16(out, field);
    append32(out, quint32(::crc32(0, reinterpret_cast<const Bytef *>(kEntryData.constData()), uInt(kEntryData.size()))));
    append32(out, quint32(kEntryData.size()));
    append32(out, quint32(kEntryData.size()));
    append16(out, quint16(name.size()));
    append16(out, 0);
    return out + name + kEntryData;
}

QByteArray directoryEntry(const QByteArray &name, quint32 localOffset, quint16 claimedExtra)
{
    QByteArray out;
    append32(out, 0x02014b50);
    for (quint16 field : {(3 << 8) | 20, 20, 0, 0, 0, 0x21})
        append16(out, field);
    append32(out, quint32(::crc32(0, reinterpret_cast<const Bytef *>(kEntryData.constData()), uInt(kEntryData.size()))));
    append32(out, quint32(kEntryData.size()));
    append32(out, quint32(kEntryData.size()));
    append16(out, quint16(name.size()));
    append16(out, claimedExtra);
    for (quint16 field : {0, 0, 0})
        append16(out, field);
    append32(out, 0100644u << 16);
    append32(out, localOffset);
    return out + name;
}

QByteArray zip64EndRecord(quint64 entries, quint64 directorySize, quint64 directoryOffset)
{
    QByteArray out;
    append32(out, 0x06064b50);
    append64(out, 44);
    append16(out, 45);
    append16(out, 45);
    append32(out, 0);
    append32(out, 0);
    append64(out, entries);
    append64(out, entries);
    append64(out, directorySize);
    append64(out, directoryOffset);
    return out;
}

QByteArray zip64Locator(quint32 recordDisk, quint64 recordOffset, quint32 disks)
{
    QByteArray out;
    append32(out, 0x07064b50);
    append32(out, recordDisk);
    append64(out, recordOffset);
    append32(out, disks);
    return out;
}

// How the zip64 records of an archive are laid out.
struct Zip64Layout
{
    const char *what;
    quint32 recordDisk;
    quint32 disks;
    bool recordAtStart;
    // What the zip library makes of it: the zip64 directory, or the plain one.
    bool libraryTakesZip64;
};

enum class Damaged { None, PlainDirectory, Zip64Directory };

// An archive with two directories over the same entries: the plain end
// record's lists "plain.txt", the zip64 record's "zip64.txt" (none when the
// record stands at offset 0, where no directory fits before it). Which one
// a reader walks shows in the names it lists. The damaged directory's entry
// claims a 64 KiB extra field.
QByteArray twoDirectories(const Zip64Layout &layout, Damaged damaged)
{
    const bool zip64Entry = !layout.recordAtStart;
    QByteArray out(layout.recordAtStart ? 56 : 0, '\0');
    const auto plainLocal = quint32(out.size());
    out += localEntry("plain.txt");
    const auto zip64Local = quint32(out.size());
    if (zip64Entry)
        out += localEntry("zip64.txt");
    const auto plainDirectoryAt = quint32(out.size());
    out += directoryEntry("plain.txt", plainLocal, damaged == Damaged::PlainDirectory ? 0xffff : 0);
    const auto zip64DirectoryAt = quint32(out.size());
    if (zip64Entry)
        out += directoryEntry("zip64.txt", zip64Local, damaged == Damaged::Zip64Directory ? 0xffff : 0);
    const quint32 zip64DirectorySize = quint32(out.size()) - zip64DirectoryAt;
    const QByteArray record = zip64EndRecord(zip64Entry ? 1 : 0, zip64DirectorySize,
                                             layout.recordAtStart ? 0 : zip64DirectoryAt);
    const quint64 recordAt = layout.recordAtStart ? 0 : quint64(out.size());
    if (layout.recordAtStart)
        out.replace(0, record.size(), record);
    else
        out += record;
    out += zip64Locator(layout.recordDisk, recordAt, layout.disks);
    // The plain directory ends where the end record starts: its size takes
    // in what lies between.
    const auto endAt = quint32(out.size());
    append32(out, 0x06054b50);
    append16(out, 0);
    append16(out, 0);
    append16(out, 1);
    append16(out, 1);
    append32(out, endAt - plainDirectoryAt);
    append32(out, plainDirectoryAt);
    append16(out, 0);
    return out;
}

QStringList namesTheLibraryLists(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdUnzip))
        return {QStringLiteral("(does not open)")};
    return zip.getFileNameList();
}

// count entries, and one more claiming a 64 KiB extra field when damagedLast;
// the end record counts only count of them.
QByteArray manyEntries(int count, bool damagedLast)
{
    test::ZipBuilder zip;
    for (int i = 0; i < count; ++i)
        zip.add(QByteArray::number(i, 36), QByteArray());
    if (damagedLast) {
        auto last = test::ZipBuilder::entry("last", "x");
        last.claimedExtra = 0xffff;
        zip.add(last);
    }
    QByteArray bytes = zip.build();
    const int end = bytes.lastIndexOf(QByteArrayLiteral("PK\x05\x06"));
    set16(bytes, end + 8, quint16(count));
    set16(bytes, end + 10, quint16(count));
    return bytes;
}

// Written by the zip library itself, with comments, extra fields and, when
// asked, the zip64 end records.
QByteArray writtenByQuaZip(bool zip64)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.zip");
    {
        QuaZip zip(path);
        zip.setZip64Enabled(zip64);
        zip.setComment(QStringLiteral("archive comment"));
        if (!zip.open(QuaZip::mdCreate))
            return {};
        for (const char *name : {"a.txt", "b/c.txt"}) {
            QuaZipFile file(&zip);
            QuaZipNewInfo info{QString::fromLatin1(name)};
            info.extraGlobal = QByteArray("\xfe\xca\x04\x00" "abcd", 8);
            info.comment = QStringLiteral("entry comment");
            if (!file.open(QIODevice::WriteOnly, info))
                return {};
            file.write("content of the entry");
            file.close();
        }
        zip.close();
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ZipDirectoryCheck, RefusesOnlyEntriesThatRunPastTheEnd)
{
    struct Row
    {
        const char *what;
        std::function<QByteArray()> bytes;
        bool fits;
    };
    const std::vector<Row> rows = {
        {"two plain entries", [] { return twoEntries(); }, true},
        {"written by the zip library", [] { return writtenByQuaZip(false); }, true},
        {"written by the zip library with zip64 records", [] { return writtenByQuaZip(true); }, true},
        {"data before the archive", [] { return QByteArray(4096, '#') + twoEntries(); }, true},
        // Only the directory counts: entry bytes that look like a directory
        // header claiming a long extra field are someone's stored data.
        {"stored entry holding a damaged directory",
         [] {
             test::ZipBuilder zip;
             zip.add("inner.zip", twoEntries(0xffff));
             return zip.build();
         },
         true},
        {"no zip at all, left to the library", [] { return QByteArray("not a zip, not even close"); }, true},
        {"empty", [] { return QByteArray(); }, true},
        {"an end record alone", [] { return test::ZipBuilder().build(); }, true},
        {"extra field claimed past the end", [] { return twoEntries(0xffff); }, false},
        // The end record's 22 bytes follow the last entry's name.
        {"extra field reaching the last byte", [] { return twoEntries(22); }, true},
        {"extra field one byte past the end", [] { return twoEntries(23); }, false},
        {"name claimed past the end",
         [] {
             QByteArray zip = twoEntries();
             set16(zip, firstEntry(zip) + 28, 0xfff0);
             return zip;
         },
         false},
        {"comment claimed past the end",
         [] {
             QByteArray zip = twoEntries();
             set16(zip, firstEntry(zip) + 32, 0xfff0);
             return zip;
         },
         false},
        // Found by fuzzing: the last end record stops inside its directory
        // size; the library reads the missing bytes as it reads any field
        // cut short and walks a directory whose second entry claims 64 KiB
        // fields.
        {"end record cut short by the end of the file",
         [] {
             return QByteArray::fromBase64(
                 "UEsFBgAAAAAAAAAAAAD/////nJz/AAAAAGVmaXJzdFBLAwRUAAAAAAAAACEAAAAAAAAAAAAAAAAABQAAAGVtcHR5UEsBAhQDFA"
                 "AAAAAAAAAhAFfucZIFAAAABQAAAAQAAAAAAAAAAAAAAKSBAAAAADFmMmVQSwECFAMUAAAAAAAAACEAAAAAAAAAAAAAAAAABP//"
                 "//////cAAAAApIEnAAAAZW1wdHlQSwUGAAAAAAIAAgBlAA==");
         },
         false},
        // 0xffff entries is the count the library does not trust: it walks
        // on until an entry lacks its signature.
        {"0xffff entries counted, 0xffff there", [] { return manyEntries(0xffff, false); }, true},
        {"0xffff entries counted, a damaged one after them", [] { return manyEntries(0xffff, true); }, false},
        {"end record counts more entries than the directory holds",
         [] {
             QByteArray zip = twoEntries();
             const int end = zip.lastIndexOf(QByteArrayLiteral("PK\x05\x06"));
             set16(zip, end + 8, 2000);
             set16(zip, end + 10, 2000);
             return zip;
         },
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QByteArray bytes = row.bytes();
        EXPECT_EQ(fits(bytes), row.fits);
    }
}

// The zip library takes the zip64 end record only under its own rules and
// otherwise walks the plain directory; the check walks the same one, so a
// damaged directory cannot hide behind zip64 records the library ignores.
TEST(ZipDirectoryCheck, WalksTheDirectoryTheLibraryWalks)
{
    const Zip64Layout layouts[] = {
        {"zip64 records as they are written", 0, 1, false, true},
        {"locator naming disk 1 as the record's", 1, 1, false, false},
        {"locator counting 2 disks", 0, 2, false, false},
        {"zip64 record at offset 0", 0, 1, true, false},
    };
    for (const Zip64Layout &layout : layouts) {
        SCOPED_TRACE(layout.what);
        const QByteArray intact = twoDirectories(layout, Damaged::None);
        const QStringList taken = layout.libraryTakesZip64 ? QStringList{QStringLiteral("zip64.txt")}
                                                           : QStringList{QStringLiteral("plain.txt")};
        ASSERT_EQ(namesTheLibraryLists(intact), taken);
        EXPECT_TRUE(fits(intact));
        EXPECT_EQ(fits(twoDirectories(layout, Damaged::PlainDirectory)), layout.libraryTakesZip64);
        if (!layout.recordAtStart) {
            EXPECT_EQ(fits(twoDirectories(layout, Damaged::Zip64Directory)), !layout.libraryTakesZip64);
        }
    }
}

} // namespace
