/*
 * Exercises UpdatePackage's archive check and folder check against package folders built by
 * test::PackageFolder. Each table row starts again from a default package of two entries, changes
 * one thing, writes the folder and opens it with UpdatePackage. The row then compares the returned
 * PackageState with the expected one, and compares the warnings and errors caught by LogCapture
 * with one expected log id and its fields. Separate tests cover an archive name suffix, a
 * descriptor that cannot be read, and whether the signature flag reaches the descriptor reader.
 */
#include "common/update/updatepackage.h"

#include "common/update/packagestate.h"
#include "support/log_capture.h"

#include "package_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <utility>
#include <vector>

namespace {

using vrk::update::UpdatePackage;
namespace PackageState = vrk::update::PackageState;

// The low byte of i * 131 + seed alone repeats every 256 bytes; the XOR with i >> 7 changes it
// every 128 bytes, so a large entry is not a short repeat.
QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + seed) ^ (i >> 7));
    return data;
}

// Warnings and errors of a check, by id.
QVector<quint64> complaints(const test::LogCapture &capture)
{
    // Only warnings and errors count, in the order they were logged; lower levels are ignored.
    QVector<quint64> ids;
    for (const test::LogEntry &e : capture.entries()) {
        if (e.level >= Log::LevelWarning)
            ids.push_back(e.id);
    }
    return ids;
}

// The complaints of a check that logs logId alone, or nothing for 0.
QVector<quint64> onlyComplaint(quint64 logId)
{
    // A logId of 0 means the check must log no warning or error at all.
    return logId ? QVector<quint64>{logId} : QVector<quint64>{};
}

// The default package: two entries, one stored and one compressed across
// several reads, listed by name in an archive package.
class PackageTest : public ::testing::Test
{
public:
    // Public: the rows of the tables change the package through it.
    void SetUp() override
    {
        // listEntries runs after the entries are final, so the descriptor describes them. Rows
        // that change entries afterwards, such as "empty archive, files described", make the
        // archive differ from its description on purpose.
        ASSERT_TRUE(dir.isValid());
        package.entries.push_back(test::ZipBuilder::entry("a.txt", "alpha"));
        // Just over 3 MiB and deflated, so reading it needs several reads.
        auto large = test::ZipBuilder::entry("b.bin", pattern(3 * 1024 * 1024 + 1, 2));
        large.deflate = true;
        package.entries.push_back(large);
        package.listEntries();
    }

    // Each row of a table starts from the default package in a fresh folder.
    void startAgain()
    {
        // removeRecursively deletes the folder itself, so mkpath creates it again before a new
        // PackageFolder is made on the same path. SetUp is called again to rebuild the default
        // entries and the descriptor.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        package = test::PackageFolder(dir.path());
        SetUp();
    }

    // Entries and described files line up by index in the default package: index 0 is a.txt and
    // index 1 is b.bin.
    test::ZipBuilder::Entry &entry(int i) { return package.entries[size_t(i)]; }
    vrk::update::FileInfo &file(int i) { return package.descriptor.files[i]; }

    QTemporaryDir dir;
    test::PackageFolder package{dir.path()};
};

TEST_F(PackageTest, ArchiveCheck)
{
    struct Row
    {
        const char *what;
        std::function<void(PackageTest &)> change;
        int expected;
        // The one warning or error logged, 0 for none; then fields it holds.
        quint64 logId;
        std::vector<std::pair<QString, QString>> fields = {};
        // Passed as the first argument of validateArchive. With it set, an archive that differs
        // from its description still passes, but a missing archive still fails (319) and a file
        // that is no zip is still refused (1043).
        bool skipArchiveCheck = false;
    };
    const QString other = test::sha256Hex("other");
    // A size that is off by one byte in either direction gives DownloadFailed (303), which is
    // treated as an incomplete transfer. A byte flipped at the same size gives ContentInvalid
    // (304). Count, name, size and hash checks on the entries come after that and log 305 to 308.
    const std::vector<Row> rows = {
        {"valid", [](PackageTest &) {}, PackageState::Downloaded, 0},
        {"archive check skipped, archive differs from its description",
         [](PackageTest &t) { t.package.damage = [](QByteArray &zip) { zip.append("trailing"); }; },
         PackageState::Downloaded, 0, {}, true},
        {"archive missing", [](PackageTest &t) { t.package.writeArchive = false; }, PackageState::DownloadFailed, 319},
        {"archive missing, archive check skipped", [](PackageTest &t) { t.package.writeArchive = false; },
         PackageState::DownloadFailed, 319, {}, true},
        {"archive one byte short", [](PackageTest &t) { t.package.damage = [](QByteArray &zip) { zip.chop(1); }; },
         PackageState::DownloadFailed, 303},
        {"archive one byte long", [](PackageTest &t) { t.package.damage = [](QByteArray &zip) { zip.append('x'); }; },
         PackageState::DownloadFailed, 303},
        {"archive of the described size with another hash",
         [](PackageTest &t) { t.package.damage = [](QByteArray &zip) { zip[40] = char(zip[40] ^ 1); }; },
         PackageState::ContentInvalid, 304},
        {"archive that is no zip",
         [](PackageTest &t) { t.package.damage = [](QByteArray &zip) { zip.fill('z'); }; },
         PackageState::ContentInvalid, 1043, {}, true},
        {"one entry more than described",
         [](PackageTest &t) { t.package.entries.push_back(test::ZipBuilder::entry("c.txt", "extra")); },
         PackageState::ContentInvalid, 305, {{"expectedCount", "2"}, {"actualCount", "3"}}},
        {"folder entries do not count",
         [](PackageTest &t) {
             // Entries whose names end in "/" or "\\" count as folders, so they neither add to the
             // count nor fail the check.
             t.package.entries.push_back(test::ZipBuilder::entry("folder/", "", 040755));
             t.package.entries.push_back(test::ZipBuilder::entry("other\\", ""));
         },
         PackageState::Downloaded, 0},
        {"entry missing, another in its place", [](PackageTest &t) { t.entry(0).name = "c.txt"; },
         PackageState::ContentInvalid, 306, {{"fileName", "a.txt"}}},
        {"entry name differs in case", [](PackageTest &t) { t.entry(0).name = "A.txt"; },
         PackageState::ContentInvalid, 306},
        {"link entry present: neither size nor content compared",
         [](PackageTest &t) {
             // A "link" hash means only the entry's presence is checked, so the described size of
             // 12345 is never compared.
             t.file(0).hash = "link";
             t.file(0).size = 12345;
         },
         PackageState::Downloaded, 0},
        {"link entry missing",
         [](PackageTest &t) {
             t.file(0).hash = "link";
             t.entry(0).name = "c.txt";
         },
         PackageState::ContentInvalid, 306},
        // An empty name selects no entry at all, so it cannot be present.
        {"link entry with an empty name",
         [](PackageTest &t) {
             t.file(0).hash = "link";
             t.file(0).name = "";
         },
         PackageState::ContentInvalid, 306, {{"fileName", ""}}},
        {"entry with an empty name", [](PackageTest &t) { t.file(0).name = ""; }, PackageState::ContentInvalid, 306},
        {"entry size differs", [](PackageTest &t) { t.entry(0).data = "alpha!"; }, PackageState::ContentInvalid, 307,
         {{"fileName", "a.txt"}, {"expectedSize", "5"}, {"uncompressedSize", "6"}}},
        {"entry content differs, same size", [](PackageTest &t) { t.entry(0).data = "alphA"; },
         PackageState::ContentInvalid, 308, {{"fileName", "a.txt"}, {"actualHash", test::sha256Hex("alphA")}}},
        {"hash written in upper case", [](PackageTest &t) { t.file(0).hash = t.file(0).hash.toUpper(); },
         PackageState::ContentInvalid, 308},
        {"damaged entry",
         [](PackageTest &t) {
             // Bytes 100 to 199 of the raw deflate stream are overwritten, so the sizes still
             // match but inflating the entry fails with 628.
             QByteArray stored = test::ZipBuilder::rawDeflate(t.entry(1).data);
             for (int i = 100; i < 200; ++i)
                 stored[i] = char(0xff);
             t.entry(1).storedOverride = stored;
         },
         PackageState::ContentInvalid, 628},
        // The zip library would spend seconds on each look-up in it.
        {"directory entry claims an extra field past the end of the archive",
         [](PackageTest &t) { t.entry(0).claimedExtra = 0xffff; }, PackageState::ContentInvalid, 1043},
        {"empty archive, no files",
         [](PackageTest &t) {
             // With the entries cleared and listed again, the descriptor describes no files, so an
             // empty archive is valid.
             t.package.entries.clear();
             t.package.listEntries();
         },
         PackageState::Downloaded, 0},
        {"empty archive, files described", [](PackageTest &t) { t.package.entries.clear(); },
         PackageState::ContentInvalid, 305, {{"expectedCount", "2"}, {"actualCount", "0"}}},
        {"single-file package: entries named by hash",
         [&](PackageTest &t) {
             // With the file method, entries are found by the SHA-256 of their content and not by
             // their name.
             t.package.descriptor.updateMethod = "file";
             for (auto &e : t.package.entries)
                 e.name = test::sha256Hex(e.data).toLatin1();
         },
         PackageState::Downloaded, 0},
        {"single-file package: an entry named by name",
         [&](PackageTest &t) {
             t.package.descriptor.updateMethod = "file";
             // Only entry 1 is renamed to its hash, so a.txt is missing. The log names the
             // descriptor's file name and not its hash.
             t.entry(1).name = test::sha256Hex(t.entry(1).data).toLatin1();
         },
         PackageState::ContentInvalid, 306, {{"fileName", "a.txt"}}},
        {"single-file package: content differs",
         [&](PackageTest &t) {
             t.package.descriptor.updateMethod = "file";
             for (auto &e : t.package.entries)
                 e.name = test::sha256Hex(e.data).toLatin1();
             // The name comes from the hash of "alpha" before the content changes to "alphA", so
             // the entry is found but its hash differs.
             t.entry(0).data = "alphA";
         },
         PackageState::ContentInvalid, 308, {{"fileName", "a.txt"}}},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        startAgain();
        row.change(*this);
        // write applies the row's changes, including damage and writeArchive, to the files on
        // disk.
        ASSERT_TRUE(package.write());

        // The last argument true is the one the signature test shows turns signature checking off,
        // so the unsigned descriptor that PackageFolder writes can be read.
        UpdatePackage update(QDir(dir.path()), test::PackageFolder::descriptorName, true);
        ASSERT_NE(update.descriptor(), nullptr);
        // The capture starts after construction, so only what validateArchive logs is compared.
        test::LogCapture capture;
        EXPECT_EQ(update.validateArchive(row.skipArchiveCheck, QString()), row.expected);
        EXPECT_EQ(complaints(capture), onlyComplaint(row.logId));
        // Fields are compared only when the expected entry was logged; a missing entry has already
        // failed the comparison above.
        if (const auto logged = capture.find(row.logId)) {
            for (const auto &field : row.fields)
                EXPECT_EQ(logged->field(field.first), field.second) << field.first.toStdString();
        }
    }
}

TEST_F(PackageTest, ArchiveNameTakesTheSuffix)
{
    ASSERT_TRUE(package.write());
    // With the suffix, the check looks for package.zip.part. Without it, package.zip is missing
    // and the result is DownloadFailed.
    ASSERT_TRUE(QFile::rename(package.filePath("package.zip"), package.filePath("package.zip.part")));
    UpdatePackage update(QDir(dir.path()), test::PackageFolder::descriptorName, true);
    EXPECT_EQ(update.validateArchive(false, ".part"), PackageState::Downloaded);
    EXPECT_EQ(update.validateArchive(false, QString()), PackageState::DownloadFailed);
}

TEST_F(PackageTest, FolderCheck)
{
    struct Row
    {
        const char *what;
        // Changes the folder after every listed file was written under its
        // mapped name.
        std::function<void(PackageTest &)> change;
        bool byHash;
        bool checkExists;
        bool checkSize;
        bool checkHash;
        int expected;
        quint64 logId;
    };
    // remove(i) deletes only the copy stored under the hash name; the copy under the plain name
    // stays.
    const auto remove = [](int i) {
        return [i](PackageTest &t) { QFile::remove(t.package.filePath(t.file(i).hash)); };
    };
    // With existence not checked, a missing file reads as size 0 and fails the size check (496).
    // With only the hash checked, it fails to read (628). With nothing checked, it passes. Content
    // that differs gives 320 here, where the archive check gives 308. The hash comparison is
    // case-sensitive.
    const std::vector<Row> rows = {
        {"valid", [](PackageTest &) {}, true, true, true, true, PackageState::Downloaded, 0},
        {"valid by name", [](PackageTest &) {}, false, true, true, true, PackageState::Downloaded, 0},
        {"file missing", remove(1), true, true, true, true, PackageState::DownloadFailed, 495},
        {"file missing, existence not checked: size read as 0", remove(1), true, false, true, true,
         PackageState::DownloadFailed, 496},
        {"file missing, only the hash checked", remove(1), true, false, false, true, PackageState::DownloadFailed, 628},
        {"file missing, nothing checked", remove(1), true, false, false, false, PackageState::Downloaded, 0},
        {"size differs",
         [](PackageTest &t) { test::writeBytes(t.package.filePath(t.file(0).hash), "alpha!"); }, true, true, true,
         true, PackageState::DownloadFailed, 496},
        {"content differs, same size",
         [](PackageTest &t) { test::writeBytes(t.package.filePath(t.file(0).hash), "alphA"); }, true, true, true, true,
         PackageState::DownloadFailed, 320},
        {"content differs, hash not checked",
         [](PackageTest &t) { test::writeBytes(t.package.filePath(t.file(0).hash), "alphA"); }, true, true, true,
         false, PackageState::Downloaded, 0},
        {"hash written in upper case",
         [](PackageTest &t) {
             const QString lower = t.file(0).hash;
             t.file(0).hash = lower.toUpper();
             test::writeBytes(t.package.filePath("a.txt"), "alpha");
         },
         false, true, true, true, PackageState::DownloadFailed, 320},
        {"link file present: neither size nor content compared",
         [](PackageTest &t) {
             t.file(0).name = "linked";
             t.file(0).hash = "link";
             test::writeBytes(t.package.filePath("linked"), "anything");
         },
         false, true, true, true, PackageState::Downloaded, 0},
        {"link file missing",
         [](PackageTest &t) {
             t.file(0).name = "linked";
             t.file(0).hash = "link";
         },
         false, true, true, true, PackageState::DownloadFailed, 495},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        startAgain();
        package.descriptor.updateMethod = "file";
        package.writeArchive = false;
        // Every described file is written under both its hash and its name, so the same folder
        // serves both mappings.
        for (int i = 0; i < package.descriptor.files.size(); ++i) {
            const vrk::update::FileInfo &f = file(i);
            ASSERT_TRUE(test::writeBytes(package.filePath(f.hash), entry(i).data));
            ASSERT_TRUE(test::writeBytes(package.filePath(f.name), entry(i).data));
        }
        row.change(*this);
        ASSERT_TRUE(package.write());

        UpdatePackage update(QDir(dir.path()), test::PackageFolder::descriptorName, true);
        ASSERT_NE(update.descriptor(), nullptr);
        test::LogCapture capture;
        const UpdatePackage::Mapping mapping = row.byHash ? UpdatePackage::byHash : UpdatePackage::byName;
        EXPECT_EQ(update.validateFiles(mapping, row.checkExists, row.checkSize, row.checkHash), row.expected);
        EXPECT_EQ(complaints(capture), onlyComplaint(row.logId));
    }
}

TEST_F(PackageTest, UnreadableDescriptorFailsBothChecksAndIsLoggedOnce)
{
    // The folder is written first and its descriptor then overwritten with broken YAML. The
    // capture starts before construction because the constructor logs 474, and the test expects no
    // further complaint from either check.
    ASSERT_TRUE(package.write());
    ASSERT_TRUE(test::writeBytes(package.filePath("packagedescriptor.yml"), "archive: [unclosed\n"));
    test::LogCapture capture;
    UpdatePackage update(QDir(dir.path()), test::PackageFolder::descriptorName, true);
    EXPECT_EQ(update.descriptor(), nullptr);
    EXPECT_EQ(update.validateArchive(true, QString()), PackageState::DownloadFailed);
    EXPECT_EQ(update.validateFiles(UpdatePackage::byName, true, true, true), PackageState::DownloadFailed);
    ASSERT_EQ(complaints(capture), QVector<quint64>{474});
    // The logged path is the folder's absolute path, not the descriptor file's path.
    EXPECT_EQ(capture.find(474)->field("path"), QDir(dir.path()).absolutePath());
    EXPECT_FALSE(capture.find(474)->field("message").isEmpty());
}

// The signature flag reaches the descriptor: a signed descriptor read with
// the check validates, the same document unsigned does not read.
TEST_F(PackageTest, SignatureFlagIsHonoured)
{
    VRK_REQUIRE_SIGNING_KEY();
    ASSERT_TRUE(package.write());
    // The signed copy sits beside the unsigned descriptor, and its relative name is resolved
    // against the package folder.
    ASSERT_TRUE(test::writeSignedDescriptor(package.filePath("signed.yml"), package.descriptor.document()));

    UpdatePackage signedPackage(QDir(dir.path()), "signed.yml", false);
    ASSERT_NE(signedPackage.descriptor(), nullptr);
    EXPECT_FALSE(signedPackage.skipSignature());
    EXPECT_EQ(signedPackage.validateArchive(false, QString()), PackageState::Downloaded);

    // An absolute descriptor path is taken as it is.
    test::LogCapture capture;
    // The unsigned descriptor read with the signature checked is refused: no descriptor is made
    // and 474 is logged.
    UpdatePackage unsignedPackage(QDir(dir.path()), package.filePath("packagedescriptor.yml"), false);
    EXPECT_EQ(unsignedPackage.descriptor(), nullptr);
    EXPECT_TRUE(capture.contains(474));
}

} // namespace
