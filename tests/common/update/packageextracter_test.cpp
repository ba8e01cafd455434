/*
 * Tests for PackageExtracter, which unpacks a zip into the folder that holds it, on its own
 * thread. Each test builds an archive in the fixture's package folder, either with ZipBuilder or
 * with QuaZip. It hands the extracter a heap QFile and a state cell, or null, runs it with start
 * and wait, and then checks succeeded(), the state cell, the captured log entries and the file
 * tree. TestExtracter replaces the free-space query with one the test controls and records every
 * size asked, under a mutex, because worker threads call it concurrently. Hostile, duplicate and
 * look-alike names, permissions, free space and archive removal each get their own test.
 */
#include "common/update/packageextracter.h"

#include "common/base/exception.h"
#include "common/update/packagestate.h"
#include "support/log_capture.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <functional>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::update::PackageExtracter;
namespace PackageState = vrk::update::PackageState;

// Free space as the test says, and a hook run each time it is asked. The
// extracter's worker threads ask at once.
class TestExtracter : public PackageExtracter
{
public:
    using PackageExtracter::PackageExtracter;

    // The maximum lets any size pass until a test lowers it. The comparison below is strict, so a
    // total equal to this value is refused.
    quint64 freeSpace = std::numeric_limits<quint64>::max();
    // When set, the size is still recorded and the hook still runs before the exception is thrown.
    // FreeSpaceMustExceedTheEntriesTotal expects the exception's message as the logged reason.
    bool queryFails = false;
    // Called with the number of the question, from 0.
    std::function<void(int)> onQuery;
    // Sizes in the order they were asked. The first test expects the archive total first and then
    // one size per entry in any order.
    QVector<quint64> asked;

protected:
    // Records the size, calls the hook with its zero-based index, then either throws or answers.
    // All of this happens under m_lock, so concurrent callers are served one at a time, and a hook
    // that blocks delays the other workers.
    bool hasFreeDiskSpace(quint64 size, const QString &) override
    {
        QMutexLocker lock(&m_lock);
        asked.push_back(size);
        if (onQuery)
            onQuery(asked.size() - 1);
        if (queryFails)
            throw vrk::Exception(QStringLiteral("Can't query free disk space"));
        // Strict comparison: a total of 300 with freeSpace 300 answers false and the extraction is
        // refused.
        return size < freeSpace;
    }

private:
    QMutex m_lock;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as an empty array, the same as an empty file. Tests that
    // need to tell the two apart check QFileInfo::isFile instead.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A short write counts as failure, not only a failed open.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Deterministic bytes for a seed. Different seeds give different contents, so equal names still
// carry different data. The i >> 11 term changes every 2048 bytes, so the content does not simply
// repeat every 256 bytes.
QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed) ^ (i >> 11));
    return data;
}

// Every path under root with its kind and content or link target; links
// are listed, never followed.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    // Keys are relative to root, such as "pkg/a", so before and after maps compare path by path.
    // The "link:", "dir" and "file:" prefixes keep a link from comparing equal to a file with the
    // same bytes.
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // The cap of 10000 entries bounds the walk, even if an extraction created far more paths than
    // expected.
    for (int i = 0; i < 10000 && it.hasNext(); ++i) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString key = QDir(root).relativeFilePath(path);
        if (info.isSymLink())
            tree.insert(key, "link:" + QFile::encodeName(info.symLinkTarget()));
        else if (info.isDir())
            tree.insert(key, "dir");
        else
            tree.insert(key, "file:" + readFile(path));
    }
    return tree;
}

// root/outside.txt beside root/pkg, which holds the descriptor and the zip.
class ExtracterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp skips the test body, so no test runs without the folder,
        // descriptor and outside file in place.
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkdir("pkg"));
        package = root.filePath("pkg");
        // The archive sits inside the package folder, and the extracter is expected to use that
        // folder as its target; the first test checks targetDirectory against it.
        archivePath = package + "/package.zip";
        // The descriptor exists so that an entry named after it must be refused rather than
        // overwrite it.
        ASSERT_TRUE(writeFile(package + "/packagedescriptor.yml", "descriptor"));
        // outside.txt is the file hostile entries aim at; snapshots of root show whether it
        // changed.
        ASSERT_TRUE(writeFile(root.filePath("outside.txt"), "keep"));
    }

    // Runs the extracter on its own thread to its end.
    void run(TestExtracter &extracter)
    {
        extracter.start();
        // Gives the thread 60 seconds. As a fatal assertion inside a helper, a timeout returns
        // only from run, so callers go on to their own checks.
        ASSERT_TRUE(extracter.wait(60000));
    }

    QTemporaryDir root;
    QString package;
    QString archivePath;
};

TEST_F(ExtracterTest, WritesEveryEntryAndRemovesTheArchive)
{
    test::ZipBuilder zip;
    zip.add("1f2e", "first");
    zip.add("empty", "");
    // Larger than one read, compressed.
    auto large = test::ZipBuilder::entry("large", pattern(3 * 1024 * 1024 + 5, 1));
    large.deflate = true;
    zip.add(large);
    ASSERT_TRUE(zip.write(archivePath));

    test::LogCapture capture;
    int state = PackageState::Downloaded;
    TestExtracter extracter(new QFile(archivePath), &state);
    run(extracter);

    EXPECT_TRUE(extracter.succeeded()) << capture.joined().toStdString();
    // The cell supplied by the test is expected at TemporarilyFailed even after a successful
    // extraction.
    EXPECT_EQ(state, PackageState::TemporarilyFailed);
    EXPECT_EQ(extracter.state(), &state);
    // The cell belongs to the test, so the extracter must not claim it.
    EXPECT_FALSE(extracter.ownsState());
    // After success the extracter is expected to hold no archive any more.
    EXPECT_EQ(extracter.archive(), nullptr);
    EXPECT_EQ(extracter.targetDirectory(), QFileInfo(package).absoluteFilePath());
    EXPECT_FALSE(QFile::exists(archivePath));
    EXPECT_EQ(readFile(package + "/1f2e"), "first");
    EXPECT_TRUE(QFileInfo(package + "/empty").isFile());
    EXPECT_EQ(readFile(package + "/large"), large.data);
    // The total first, then each entry in any order.
    ASSERT_EQ(extracter.asked.size(), 4);
    // Total of the three entries: 5 bytes of "first", 0 for "empty", and the large entry's size.
    EXPECT_EQ(extracter.asked.front(), quint64(5 + large.data.size()));
    QVector<quint64> entrySizes = extracter.asked.mid(1);
    // Workers ask for their entries concurrently, so the per-entry sizes are sorted before
    // comparing.
    std::sort(entrySizes.begin(), entrySizes.end());
    EXPECT_EQ(entrySizes, (QVector<quint64>{0, 5, quint64(large.data.size())}));

    // Entries may be written in any order, each between the opening and
    // the closing lines.
    QVector<quint64> ids;
    for (const test::LogEntry &e : capture.entries())
        ids.push_back(e.id);
    // Nine entries: 607 once, then 608 and 609 three times each in any order, then 610 and 612 at
    // the end. The count of 608 and the three 609 targets below pin down the middle.
    ASSERT_EQ(ids.size(), 9);
    EXPECT_EQ(ids.front(), 607u);
    EXPECT_EQ(ids.mid(7), (QVector<quint64>{610, 612}));
    EXPECT_EQ(ids.count(608), 3);
    QStringList targets;
    for (const test::LogEntry &e : capture.entries()) {
        if (e.id == 609)
            targets.push_back(e.field("dstFile.fileName()"));
    }
    targets.sort();
    EXPECT_EQ(targets, (QStringList{package + "/1f2e", package + "/empty", package + "/large"}));
    // The closing entry names the archive that was extracted.
    EXPECT_EQ(capture.find(612)->field("zipFile->fileName()"), archivePath);
}

// An archive as the system's own zip writer makes it (data descriptors,
// extra fields, default compression).
TEST_F(ExtracterTest, ReadsWhatQuaZipWrites)
{
    // 50000 lines make each entry about 650 KB, so QuaZip's own compression and descriptors are
    // exercised at some size.
    const QByteArray text = QByteArray("line of text\n").repeated(50000);
    {
        QuaZip zip(archivePath);
        ASSERT_TRUE(zip.open(QuaZip::mdCreate));
        for (const char *name : {"a", "b"}) {
            QuaZipFile entry(&zip);
            ASSERT_TRUE(entry.open(QIODevice::WriteOnly, QuaZipNewInfo(name)));
            // Each entry gets the text plus its one-letter name, so a swapped or truncated entry
            // shows up.
            ASSERT_EQ(entry.write(text + name), text.size() + 1);
            entry.close();
            ASSERT_EQ(entry.getZipError(), UNZ_OK);
        }
        zip.close();
    }
    // With a null cell the extracter makes its own; the test deletes it at the end because
    // ownsState reports the extracter made it.
    TestExtracter extracter(new QFile(archivePath), nullptr);
    run(extracter);
    ASSERT_TRUE(extracter.succeeded());
    EXPECT_EQ(readFile(package + "/a"), text + "a");
    EXPECT_EQ(readFile(package + "/b"), text + "b");
    delete extracter.state();
}

TEST_F(ExtracterTest, NullStateCellIsCreatedAtTemporarilyFailed)
{
    test::ZipBuilder zip;
    zip.add("a", "x");
    ASSERT_TRUE(zip.write(archivePath));
    TestExtracter extracter(new QFile(archivePath), nullptr);
    run(extracter);
    ASSERT_NE(extracter.state(), nullptr);
    EXPECT_EQ(*extracter.state(), PackageState::TemporarilyFailed);
    // The cell was created by the extracter, so ownsState is true and the test frees it below.
    EXPECT_TRUE(extracter.ownsState());
    EXPECT_TRUE(extracter.succeeded());
    delete extracter.state();
}

TEST_F(ExtracterTest, PermissionsAreMaskedAndKeepOwnerRead)
{
    // umask has no read-only form, so it is set and immediately restored to learn the current
    // mask.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // Expected modes: permission bits are kept within 0755, owner read is added, so 0200 becomes
    // 0600, and set-id bits are dropped. An entry with no permission bits gets 0666 masked by the
    // umask, for example 0644 under umask 022.
    const struct
    {
        const char *name;
        quint32 mode;
        mode_t expected;
    } cases[] = {
        {"executable", 0100755, 0755},
        {"all-bits", 0100777, 0755},
        {"private", 0100600, 0600},
        {"write-only", 0100200, 0600},
        {"set-id", 0106755, 0755},
        {"no-permissions", 0100000, 0666 & ~mask},
        {"no-type-either", 0, 0666 & ~mask},
    };
    test::ZipBuilder zip;
    for (const auto &c : cases)
        zip.add(c.name, c.name, c.mode);
    ASSERT_TRUE(zip.write(archivePath));
    TestExtracter extracter(new QFile(archivePath), nullptr);
    run(extracter);
    ASSERT_TRUE(extracter.succeeded());
    delete extracter.state();
    for (const auto &c : cases) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(package + "/" + c.name).constData(), &st), 0) << c.name;
        // 07777 keeps permission and special bits and drops the file type, so set-id bits left on
        // the file would show.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
        EXPECT_EQ(readFile(package + "/" + c.name), c.name);
    }
}

// Every row fails with log 613 and its reason, keeps the archive and the
// state at 5, and changes nothing outside the package folder.
TEST_F(ExtracterTest, HostileArchivesFailWithoutLeavingTheFolder)
{
    const QString outside = root.filePath("outside.txt");
    // 20000 bytes, so the checksum, length and corruption cases fail only after some data has been
    // written.
    const QByteArray text = QByteArray("some text\n").repeated(2000);
    const auto entry = [](const QByteArray &name, const QByteArray &data) {
        return test::ZipBuilder::entry(name, data);
    };
    // One hostile archive per row, with an optional folder setup and the entries allowed to
    // remain.
    struct Row
    {
        const char *what;
        std::function<void(test::ZipBuilder &)> build;
        // The reason of log 613 starts with it; "%1" stands for the package
        // folder.
        QString reason;
        // Plants something in the package folder first.
        std::function<void(const QString &)> plant = {};
        // Names the package folder may hold afterwards besides the zip and
        // the descriptor: entries written before the failing one.
        QStringList written = {};
    };
    const QString badName = QStringLiteral("Invalid file name in archive; filename='");
    const QString special = QStringLiteral("Not a plain file in archive; filename='");
    const QString cannotWrite = QStringLiteral("File could not be opened for writing; filename='%1/");
    const QString damaged = QStringLiteral("Error during reading of file in archive; filename='");
    // The NUL row passes an explicit length of 22 so the byte after "ok" stays in the name. Both
    // refused folder rows use names other than "sub", so only the planted row has a real folder.
    const std::vector<Row> rows = {
        {"parent folder", [&](test::ZipBuilder &z) { z.add("ok", "x"); z.add("../escaped.txt", "evil"); }, badName},
        {"dots inside a name", [&](test::ZipBuilder &z) { z.add("a/../../outside.txt", "evil"); }, badName},
        {"absolute", [&](test::ZipBuilder &z) { z.add(QFile::encodeName(outside), "evil"); }, badName},
        {"backslash", [&](test::ZipBuilder &z) { z.add("..\\outside.txt", "evil"); }, badName},
        {"backslash alone", [&](test::ZipBuilder &z) { z.add("a\\b", "evil"); }, badName},
        {"NUL", [&](test::ZipBuilder &z) { z.add(QByteArray("ok\0/../../outside.txt", 22), "evil"); }, badName},
        {"link", [&](test::ZipBuilder &z) { z.add("link", QFile::encodeName(outside), 0120777); }, special},
        {"folder by mode", [&](test::ZipBuilder &z) { z.add("folder", "", 040755); }, special},
        {"folder by name", [&](test::ZipBuilder &z) { z.add("folder/", ""); }, special},
        {"FIFO", [&](test::ZipBuilder &z) { z.add("fifo", "", 010644); }, special},
        {"device", [&](test::ZipBuilder &z) { z.add("device", "", 020644); }, special},
        {"enciphered",
         [&](test::ZipBuilder &z) {
             auto e = entry("secret", "data");
             // Bit 0 of the zip general-purpose flags marks an encrypted entry.
             e.flags = 1;
             z.add(e);
         },
         "Enciphered file in archive; filename='secret'"},
        {"the descriptor", [&](test::ZipBuilder &z) { z.add("packagedescriptor.yml", "evil"); },
         cannotWrite + "packagedescriptor.yml'"},
        {"the archive itself", [&](test::ZipBuilder &z) { z.add("package.zip", "evil"); },
         cannotWrite + "package.zip'"},
        {"duplicate name",
         [&](test::ZipBuilder &z) {
             z.add("twice", "first");
             z.add("twice", "second");
         },
         "Duplicate file name in archive; filename='twice', clashes_with='twice'"},
        {"link planted in the folder", [&](test::ZipBuilder &z) { z.add("planted", "evil"); },
         cannotWrite + "planted'",
         [&](const QString &folder) { QFile::link(outside, folder + "/planted"); }},
        {"dangling link planted in the folder", [&](test::ZipBuilder &z) { z.add("dangling", "evil"); },
         cannotWrite + "dangling'",
         [&](const QString &folder) { QFile::link(root.filePath("new.txt"), folder + "/dangling"); }},
        {"name with a folder part", [&](test::ZipBuilder &z) { z.add("sub/file", "x"); }, cannotWrite + "sub/file'",
         [&](const QString &folder) { QDir(folder).mkdir("sub"); }},
        {"wrong checksum",
         [&](test::ZipBuilder &z) {
             auto e = entry("crc", text);
             // The content is intact but the recorded checksum disagrees, so the file is created
             // before the mismatch is found, and "crc" is listed as written.
             e.crc = 1234;
             z.add(e);
         },
         damaged + "crc'", {}, {"crc"}},
        {"stream shorter than recorded",
         [&](test::ZipBuilder &z) {
             auto e = entry("short", text);
             e.deflate = true;
             // One byte more than the stream really holds, so inflating ends early.
             e.recordedSize = quint32(text.size() + 1);
             z.add(e);
         },
         damaged + "short'", {}, {"short"}},
        {"damaged stream",
         [&](test::ZipBuilder &z) {
             auto e = entry("damaged", text);
             e.deflate = true;
             QByteArray stored = test::ZipBuilder::rawDeflate(text);
             // Sixteen 0xff bytes in the middle of the deflated stream corrupt it after the first
             // half has inflated.
             for (int i = stored.size() / 2; i < stored.size() / 2 + 16; ++i)
                 stored[i] = char(0xff);
             e.storedOverride = stored;
             z.add(e);
         },
         damaged + "damaged'", {}, {"damaged"}},
        {"extra field claimed past the end",
         [&](test::ZipBuilder &z) {
             z.add("ok", "x");
             auto e = entry("far", "x");
             // An extra field length running past the end of the file makes opening fail. The
             // reason starts with the open failure, and even "ok" is not written.
             e.claimedExtra = 0xffff;
             z.add(e);
         },
         "Archive could not be opened; archive_name='"},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a fresh package folder, so files from an earlier row cannot affect
        // the next one.
        QDir(package).removeRecursively();
        QDir(root.path()).mkdir("pkg");
        ASSERT_TRUE(writeFile(package + "/packagedescriptor.yml", "descriptor"));
        // Planting happens before the snapshot, so the planted link or folder is part of the
        // expected state.
        if (row.plant)
            row.plant(package);
        test::ZipBuilder zip;
        row.build(zip);
        ASSERT_TRUE(zip.write(archivePath));
        // The archive bytes are kept to prove a failed run neither removes nor alters the archive.
        const QByteArray archiveBytes = readFile(archivePath);
        QMap<QString, QByteArray> before = snapshot(root.path());

        test::LogCapture capture;
        int state = PackageState::Downloaded;
        TestExtracter extracter(new QFile(archivePath), &state);
        run(extracter);

        EXPECT_FALSE(extracter.succeeded());
        EXPECT_EQ(state, PackageState::TemporarilyFailed);
        EXPECT_EQ(readFile(archivePath), archiveBytes);
        const auto failure = capture.find(613);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->level, Log::LevelWarning);
        // "%1" is replaced by the package path; only the cannot-write reasons use it.
        EXPECT_TRUE(failure->field("reason").startsWith(QString(row.reason).replace("%1", package)))
            << failure->field("reason").toStdString();
        // On failure the closing entry that names the archive must not be logged.
        EXPECT_FALSE(capture.contains(612));

        // Outside the package folder nothing changed; inside, only entries
        // before the failing one were written.
        QMap<QString, QByteArray> after = snapshot(root.path());
        // Keys carry the "pkg/" prefix because the snapshot is relative to root. Removing the
        // allowed entries leaves any other change visible.
        for (const QString &name : row.written)
            after.remove("pkg/" + name);
        EXPECT_EQ(after, before);
    }
}

// Entries that would land on one path, or one inside the other as a
// folder, among many: whichever worker came first, one of them would be left
// in the folder. The directory tells, so nothing is written and no entry is
// even looked at.
TEST_F(ExtracterTest, NamesLandingOnOnePathAreRefusedBeforeAnythingIsWritten)
{
    // Forty 16 KB entries, alternately stored and deflated, surround the clashing pair so several
    // workers would be busy at once.
    constexpr int kOthers = 40;
    // firstAt and secondAt are positions in the final list. For example, firstAt 0 and secondAt 41
    // put the first entry at the front and the second after all 40 others.
    const struct
    {
        const char *what;
        QByteArray first;
        QByteArray second;
        // Where the two go among the others, as indices into the whole list.
        int firstAt;
        int secondAt;
    } cases[] = {
        {"same name, both first", "twice", "twice", 0, 1},
        {"same name, first and last", "twice", "twice", 0, kOthers + 1},
        {"same name, side by side in the middle", "twice", "twice", kOthers / 2, kOthers / 2 + 1},
        {"same name, apart in the middle", "twice", "twice", 7, kOthers - 7},
        {"same name, both last", "twice", "twice", kOthers, kOthers + 1},
        {"same name as one of the others", "other-13", "other-13", -1, kOthers},
        {"doubled separator", "a/b", "a//b", 3, kOthers / 2},
        {"leading dot part", "a/b", "./a/b", kOthers / 2, kOthers + 1},
        {"dot part inside", "a/./b", "a/b", 0, kOthers + 1},
        {"file, then a folder of that name", "a", "a/b", 0, kOthers / 2},
        {"folder, then a file of that name", "a/b/c", "a/b", kOthers / 2, kOthers + 1},
        {"file, then a folder of that name by another spelling", "a", ".//a/b", kOthers, kOthers + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(package).removeRecursively();
        ASSERT_TRUE(QDir(root.path()).mkdir("pkg"));
        ASSERT_TRUE(writeFile(package + "/packagedescriptor.yml", "descriptor"));

        // Large enough that the workers would be busy with them at once.
        std::vector<test::ZipBuilder::Entry> entries;
        for (int i = 0; i < kOthers; ++i) {
            auto e = test::ZipBuilder::entry("other-" + QByteArray::number(i), pattern(16 * 1024, i));
            e.deflate = i % 2 == 1;
            entries.push_back(e);
        }
        // -1 puts the first of the two nowhere: the clash is with an other.
        if (c.firstAt >= 0)
            entries.insert(entries.begin() + c.firstAt, test::ZipBuilder::entry(c.first, pattern(1000, 101)));
        entries.insert(entries.begin() + c.secondAt, test::ZipBuilder::entry(c.second, pattern(1000, 102)));
        // Confirms the second insert landed where intended, after the first insert shifted the
        // list.
        ASSERT_EQ(entries[size_t(c.secondAt)].name, c.second);
        test::ZipBuilder zip;
        for (const auto &e : entries)
            zip.add(e);
        ASSERT_TRUE(zip.write(archivePath));
        const QByteArray archiveBytes = readFile(archivePath);
        const QMap<QString, QByteArray> before = snapshot(root.path());

        test::LogCapture capture;
        int state = PackageState::Downloaded;
        TestExtracter extracter(new QFile(archivePath), &state);
        run(extracter);

        EXPECT_FALSE(extracter.succeeded());
        EXPECT_EQ(state, PackageState::TemporarilyFailed);
        const auto failure = capture.find(613);
        ASSERT_TRUE(failure);
        // The reason names the later entry as filename and the earlier one as clashes_with, using
        // the spellings as written in the archive.
        EXPECT_EQ(failure->field("reason").toStdString(),
                  QStringLiteral("Duplicate file name in archive; filename='%1', clashes_with='%2', archive_name='%3'")
                      .arg(QString::fromUtf8(c.second), QString::fromUtf8(c.first), archivePath)
                      .toStdString());
        // Refused while reading the directory: neither the free space nor
        // any entry's attributes were asked for.
        EXPECT_TRUE(extracter.asked.isEmpty());
        // Neither per-entry log id appears, so no entry was opened before the refusal.
        EXPECT_FALSE(capture.contains(608));
        EXPECT_FALSE(capture.contains(609));
        EXPECT_EQ(readFile(archivePath), archiveBytes);
        // The whole tree under root, including the package folder, is unchanged.
        EXPECT_EQ(snapshot(root.path()), before);
    }
}

// Names the file system keeps apart are not taken for one: Linux tells
// case, and a name that merely starts like another is no folder of it.
TEST_F(ExtracterTest, NamesThatOnlyLookAlikeAreAllWritten)
{
    // Each name differs from "a" only by case or by what follows it. None has a separator, so none
    // is a folder of another.
    const QByteArrayList names = {"a", "A", "a.txt", "a!", "ab", "a b", "b", "B"};
    test::ZipBuilder zip;
    for (const QByteArray &name : names)
        zip.add(name, "content of " + name);
    ASSERT_TRUE(zip.write(archivePath));
    test::LogCapture capture;
    TestExtracter extracter(new QFile(archivePath), nullptr);
    run(extracter);
    delete extracter.state();
    ASSERT_TRUE(extracter.succeeded()) << capture.joined().toStdString();
    for (const QByteArray &name : names)
        EXPECT_EQ(readFile(package + "/" + QString::fromUtf8(name)), "content of " + name) << name.constData();
}

TEST_F(ExtracterTest, ArchiveThatIsNoZipFails)
{
    // Plain text with no zip structure at all, so opening fails, the reason names the archive, and
    // the archive is kept.
    ASSERT_TRUE(writeFile(archivePath, "not a zip at all"));
    test::LogCapture capture;
    TestExtracter extracter(new QFile(archivePath), nullptr);
    run(extracter);
    EXPECT_FALSE(extracter.succeeded());
    EXPECT_EQ(*extracter.state(), PackageState::TemporarilyFailed);
    delete extracter.state();
    ASSERT_TRUE(capture.find(613));
    EXPECT_EQ(capture.find(613)->field("reason"), "Archive could not be opened; archive_name='" + archivePath + "'");
    EXPECT_TRUE(QFile::exists(archivePath));
}

TEST_F(ExtracterTest, ArchiveWithoutEntriesSucceedsAndIsRemoved)
{
    // With and without a comment after the end record.
    for (const QByteArray &comment : {QByteArray(), QByteArray("note")}) {
        QByteArray bytes = test::ZipBuilder().build();
        // Byte 20 is set to the comment's size, 0 or 4 here, before the comment is appended.
        bytes[20] = char(comment.size());
        ASSERT_TRUE(writeFile(archivePath, bytes + comment));
        TestExtracter extracter(new QFile(archivePath), nullptr);
        run(extracter);
        EXPECT_TRUE(extracter.succeeded());
        EXPECT_FALSE(QFile::exists(archivePath));
        delete extracter.state();
    }
}

TEST_F(ExtracterTest, FreeSpaceMustExceedTheEntriesTotal)
{
    // Entries of 100 and 200 bytes total 300. The per-entry sizes fit under 250, but the total
    // does not, so the total check alone must refuse.
    const struct
    {
        const char *what;
        quint64 freeSpace;
        bool queryFails;
        bool succeeds;
    } cases[] = {
        {"total one byte below the free space", 301, false, true},
        {"total exactly the free space", 300, false, false},
        {"each entry fits, the total does not", 250, false, false},
        {"free space unreadable", 1 << 20, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(package).removeRecursively();
        // The folder is recreated without a descriptor, so after a refusal only package.zip may
        // remain among its files.
        QDir(root.path()).mkdir("pkg");
        test::ZipBuilder zip;
        zip.add("a", QByteArray(100, 'a'));
        zip.add("b", QByteArray(200, 'b'));
        ASSERT_TRUE(zip.write(archivePath));
        test::LogCapture capture;
        TestExtracter extracter(new QFile(archivePath), nullptr);
        extracter.freeSpace = c.freeSpace;
        extracter.queryFails = c.queryFails;
        run(extracter);
        delete extracter.state();
        EXPECT_EQ(extracter.succeeded(), c.succeeds);
        EXPECT_EQ(QFile::exists(archivePath), !c.succeeds);
        if (c.succeeds)
            continue;
        // Refused before anything was written.
        EXPECT_EQ(QDir(package).entryList(QDir::Files), QStringList{"package.zip"});
        ASSERT_TRUE(capture.find(613));
        // A failed query logs the exception's text; a plain refusal logs the fixed
        // not-enough-space reason.
        EXPECT_EQ(capture.find(613)->field("reason"), c.queryFails ? "Can't query free disk space"
                                                                    : "Not enough free disk space to apply update package");
    }
}

TEST_F(ExtracterTest, ArchiveThatCannotBeRemovedStillSucceeds)
{
    test::ZipBuilder zip;
    zip.add("a", "x");
    ASSERT_TRUE(zip.write(archivePath));
    test::LogCapture capture;
    TestExtracter extracter(new QFile(archivePath), nullptr);
    // Once the entry is being written, a non-empty folder takes the
    // archive's name.
    extracter.onQuery = [&](int question) {
        if (question != 1)
            return;
        QFile::rename(archivePath, root.filePath("moved.zip"));
        QDir(package).mkpath("package.zip/inside");
    };
    run(extracter);
    delete extracter.state();
    EXPECT_TRUE(extracter.succeeded());
    EXPECT_EQ(readFile(package + "/a"), "x");
    // Failure to remove the archive is logged as a warning, but the extraction still succeeds, and
    // the closing entry 612 is not logged.
    ASSERT_TRUE(capture.find(611));
    EXPECT_EQ(capture.find(611)->level, Log::LevelWarning);
    EXPECT_FALSE(capture.contains(612));
}

} // namespace
