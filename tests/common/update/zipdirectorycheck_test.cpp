#include "common/update/zipdirectorycheck.h"

#include "zip_builder.h"

#include <gtest/gtest.h>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QBuffer>
#include <QTemporaryDir>
#include <QtEndian>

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

} // namespace
