// The export folder's clean-up on a running pool: stale temporaries,
// orphaned archives, damaged and complete exports, the age walk, and a
// shared folder whose links must never be followed.

#include "common/update/updateexporter.h"
#include "support/log_capture.h"
#include "transfer_fixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

#include <functional>
#include <memory>

namespace {

using test::PackageSpec;
namespace PackageState = vrk::update::PackageState;

// Age limit for every CleanupExporter, in the same milliseconds as the clock. The first cases show
// a file stamped 100 removed at now 150 (150 - 100 = 50, not below the limit) and kept at now 149.
constexpr qint64 kMaxAge = 50;
// A clock far past every stamp used here, so every file that ages at all counts as old under it.
constexpr qint64 kFarFuture = 1000000000000000LL;

// An exporter whose clock the test sets; run() does only what the test
// asks of its thread.
class CleanupExporter : public vrk::update::UpdateExporter
{
public:
    // The arguments follow the order that ExportRunTest passes them: the export folder, the pool,
    // saveUpdate on, saveLegacyUpdate off, and kMaxAge as the age limit in milliseconds. The clock
    // starts at now.
    CleanupExporter(const QString &path, vrk::update::UpdatePool *pool, qint64 now)
        : UpdateExporter(path, pool, true, false, kMaxAge), now(now)
    {
    }
    using UpdateExporter::removeOldExports;

    // Public, so a test can move the clock between calls: LogLines cleans up at 0, then ages at
    // kFarFuture.
    qint64 now;
    // Called on the exporter's own thread by work(). When unset, start() runs a thread that does
    // nothing.
    std::function<void(CleanupExporter &)> job;

protected:
    // Every age decision reads this value instead of the wall clock, so the results depend only on
    // now.
    qint64 currentMSecsSinceEpoch() const override { return now; }
    // Replacing the run means start() performs only the job. InterruptionStopsTheWalks uses this
    // to request interruption from the thread that then walks the folder.
    void work() override
    {
        if (job)
            job(*this);
    }
};

// The entry itself, a link included, dangling or not.
bool present(const QString &path)
{
    // lstat, not stat: a link counts as present in its own right. A removed link reads as absent
    // even when its target still exists, and a dangling link reads as present.
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// An unreadable or missing file yields empty bytes, so a comparison with the expected content
// fails rather than crashing.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Built on TransferFixture under the name "cleanup". Of that fixture, these tests use root, pool,
// addEnginePackage, archiveOf and describe.
class ExportFolderCleanup : public test::TransferFixture
{
protected:
    ExportFolderCleanup() : TransferFixture(QStringLiteral("cleanup")) {}

    // A fresh folder under the test's root; its absolute path.
    QString folder(const QString &name)
    {
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_TRUE(QDir(root.path()).mkpath(name));
        return QDir(root.path()).absoluteFilePath(name);
    }

    // Creates missing parent folders first, so nested names such as the legacy subfolder's files
    // can be written in one call. A fatal assertion here leaves only this helper, not the calling
    // test.
    static void put(const QString &path, const QByteArray &bytes = "x")
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ASSERT_TRUE(test::writeBytes(path, bytes));
    }

    static void link(const QString &target, const QString &path)
    {
        ASSERT_TRUE(QFile::link(target, path)) << path.toStdString();
    }

    // An export as the exporter leaves it: the signed descriptor under
    // descriptorName and the zip under the package's archive name. With
    // dropEntry the zip lacks the descriptor's last file.
    void writeExport(const QString &dir, int kind, const QString &engineId, const PackageSpec &spec,
                     const QString &descriptorName, bool dropEntry = false, bool sign = true)
    {
        // The descriptor is built from the full spec's archive. With dropEntry, the zip actually
        // written therefore no longer matches what the descriptor records.
        const QByteArray archive = archiveOf(kind, spec);
        PackageSpec packed = spec;
        if (dropEntry)
            packed.files.removeLast();
        put(QDir(dir).filePath(spec.archiveName), archiveOf(kind, packed));
        const QByteArray document = describe(kind, engineId, spec, archive).document();
        const QString descriptor = QDir(dir).filePath(descriptorName);
        // The unsigned branch writes the bare document between YAML start and end markers. Cleanup
        // must treat such an export as damaged, as the "unsigned descriptor" row shows.
        if (sign)
            ASSERT_TRUE(test::writeSignedDescriptor(descriptor, document));
        else
            put(descriptor, "---\n" + document + "...\n");
    }

    // The clock defaults to 0, at which no stamped file is old under kMaxAge, so only cleanup
    // rules act.
    std::unique_ptr<CleanupExporter> exporterFor(const QString &path, qint64 now = 0)
    {
        return std::make_unique<CleanupExporter>(path, pool.get(), now);
    }

    // Ready reports are posted to the pool; a blocking call behind them
    // returns once they have landed.
    int exportState(int kind, const QString &engineId)
    {
        pool->packageRecords();
        // -1 means the pool holds no export record for that engine id and kind.
        return pool->exportedPackages(kind).value(engineId, -1);
    }
};

TEST_F(ExportFolderCleanup, OldFilesGoByTheStampInTheirName)
{
    struct Case
    {
        const char *what;
        QStringList files;
        qint64 now;
        QStringList removed;
    };
    // A legacy export sits in the legacy subfolder, with its stamp after the last dash of the
    // name.
    const QString legacy = QStringLiteral("VelmoraV3/VelmoraV3_w-100.zip");
    // Worked rows: "a-b-100.yml" takes its stamp from after the last dash, so its archive is
    // "a-b.zip" and "a.zip" stays. "b.yml" has stamp 0 and is old at now 50, yet "b.zip" stays.
    // "c-.yml" has an empty stamp and never ages, even at kFarFuture. A legacy ".in_progress"
    // leftover goes at now 50 without a numeric stamp. Hidden names are skipped, even in the
    // subfolder.
    const Case cases[] = {
        {"old enough: goes with its archive", {"a-100.yml", "a.zip"}, 150, {"a-100.yml", "a.zip"}},
        {"one millisecond short: kept", {"a-100.yml", "a.zip"}, 149, {}},
        {"stamp after the last dash", {"a-b-100.yml", "a-b.zip", "a.zip"}, 150, {"a-b-100.yml", "a-b.zip"}},
        {"no dash: stamp 0", {"b.yml", "b.zip"}, kMaxAge, {"b.yml"}},
        {"empty stamp: never by age", {"c-.yml", "c.zip"}, kFarFuture, {}},
        {"legacy ages by its stamp", {legacy}, 150, {legacy}},
        {"legacy kept while young", {legacy}, 149, {}},
        {"legacy leftover has no numeric stamp", {legacy + ".in_progress"}, kMaxAge, {legacy + ".in_progress"}},
        {"other names never age", {"x-1.zip", "notes.txt", "VelmoraV3/readme-1.txt"}, kFarFuture, {}},
        {"hidden files left out", {".h-1.yml", "sub/.VelmoraV3_h-1.zip"}, kFarFuture, {}},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own folder, so one row's files cannot be taken as another row's
        // companions.
        const QDir dir(folder(QStringLiteral("age%1").arg(row++)));
        for (const QString &file : c.files)
            put(dir.filePath(file));
        // Only the age walk runs here; cleanupExportFolder's rules play no part in these rows.
        exporterFor(dir.path(), c.now)->removeOldExports();
        for (const QString &file : c.files)
            EXPECT_EQ(present(dir.filePath(file)), !c.removed.contains(file)) << file.toStdString();
    }
}

TEST_F(ExportFolderCleanup, LeftoversGoAtTopLevelFirstAndByAgeBelow)
{
    const QDir dir(folder(QStringLiteral("leftovers")));
    // Top-level temporaries of both an archive and a descriptor; neither name carries an age that
    // matters to cleanupExportFolder.
    const QStringList top{"p.zip.in_progress", "p-5.yml.in_progress"};
    const QString nested = QStringLiteral("VelmoraV3/VelmoraV3_p-5.zip.in_progress");
    for (const QString &file : top + QStringList{nested})
        put(dir.filePath(file));
    // A directory with the temporary suffix, which cleanup must leave alone because only files are
    // leftovers.
    ASSERT_TRUE(dir.mkdir(QStringLiteral("folder.in_progress")));

    // now equals kMaxAge, so the nested leftover is old for the later age walk, as in the
    // legacy-leftover row above.
    auto exporter = exporterFor(dir.path(), kMaxAge);
    exporter->cleanupExportFolder();
    for (const QString &file : top)
        EXPECT_FALSE(present(dir.filePath(file))) << file.toStdString();
    // cleanupExportFolder looks at the top level only; the nested temporary waits for the age
    // walk.
    EXPECT_TRUE(present(dir.filePath(nested)));
    EXPECT_TRUE(present(dir.filePath(QStringLiteral("folder.in_progress"))));

    exporter->removeOldExports();
    EXPECT_FALSE(present(dir.filePath(nested)));
}

TEST_F(ExportFolderCleanup, OrphanArchivesOfKnownEnginesGo)
{
    // Registers scanner_1_linux as a known engine, so archives named after it can be orphans.
    addEnginePackage(QStringLiteral("scanner_1_linux"), PackageState::Production);
    struct Case
    {
        const char *what;
        QString archive;
        QString descriptor; // a complete export beside it, when set
        bool removed;
    };
    // The engine id is the archive name up to its last dash: "scanner_1_linux-2.zip" gives
    // "scanner_1_linux". A descriptor named "scanner_1_linux-2-77.yml" names
    // "scanner_1_linux-2.zip" as its archive, so that archive is not an orphan. Brackets are
    // matched literally, not as a pattern.
    const Case cases[] = {
        {"known engine, no descriptor", "scanner_1_linux-2.zip", {}, true},
        {"unknown engine", "other_1_linux-2.zip", {}, false},
        {"no dash: the whole name is no engine id", "scanner_1_linux.zip", {}, false},
        {"its descriptor beside it", "scanner_1_linux-2.zip", "scanner_1_linux-2-77.yml", false},
        {"wildcard characters in the name stand for themselves", "scanner_1_linux-[2].zip",
         "scanner_1_linux-[2]-77.yml", false},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QDir dir(folder(QStringLiteral("orphans%1").arg(row++)));
        if (c.descriptor.isEmpty()) {
            put(dir.filePath(c.archive));
        } else {
            PackageSpec spec;
            spec.archiveName = c.archive;
            // writeExport writes a signed descriptor and a matching zip, a complete export that
            // cleanup keeps whole.
            writeExport(dir.path(), test::kEngine, QStringLiteral("scanner_1_linux"), spec, c.descriptor);
        }
        exporterFor(dir.path())->cleanupExportFolder();
        EXPECT_EQ(present(dir.filePath(c.archive)), !c.removed);
        if (!c.descriptor.isEmpty()) {
            // A complete export keeps its descriptor as well as its archive.
            EXPECT_TRUE(present(dir.filePath(c.descriptor)));
        }
    }
}

TEST_F(ExportFolderCleanup, CompleteExportsAreReadyDamagedOnesGo)
{
    struct Case
    {
        const char *what;
        int kind;
        bool dropEntry;
        bool sign;
        bool ready;
    };
    const Case cases[] = {
        {"complete database package", test::kDatabase, false, true, true},
        {"database package missing an entry", test::kDatabase, true, true, false},
        {"complete engine package", test::kEngine, false, true, true},
        {"engine package missing an entry", test::kEngine, true, true, false},
        {"unsigned descriptor", test::kEngine, false, false, false},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString base = QStringLiteral("row%1").arg(row);
        // A distinct engine id per row, so one row's ready report cannot satisfy another row's
        // check.
        const QString engineId = QStringLiteral("row%1_1_linux").arg(row);
        const QDir dir(folder(base));
        ++row;
        const PackageSpec spec = PackageSpec::withFiles(
            {{"a.dat", "first file\n"}, {"b.dat", QByteArray(5000, 'b')}, {"c.dat", "third\n"}});
        PackageSpec named = spec;
        named.archiveName = base + ".zip";
        const QString descriptor = base + "-1000.yml";
        writeExport(dir.path(), c.kind, engineId, named, descriptor, c.dropEntry, c.sign);

        // Captures only this row's cleanup, so the log statement found below belongs to it.
        test::LogCapture capture;
        exporterFor(dir.path())->cleanupExportFolder();
        // A ready report must land under the descriptor's kind only, never under the other kind.
        const int other = c.kind == test::kEngine ? test::kDatabase : test::kEngine;
        EXPECT_EQ(exportState(c.kind, engineId), c.ready ? PackageState::Ready : -1);
        EXPECT_EQ(exportState(other, engineId), -1);
        // A damaged export loses both its descriptor and its archive; a complete one keeps both
        // and is reported Ready.
        EXPECT_EQ(present(dir.filePath(descriptor)), c.ready);
        EXPECT_EQ(present(dir.filePath(named.archiveName)), c.ready);
        const auto corrupt = capture.find(894);
        ASSERT_EQ(corrupt.has_value(), !c.ready);
        if (corrupt) {
            // The field holds the descriptor's file name, not its path.
            EXPECT_EQ(corrupt->field(QStringLiteral("packageDescriptor")), descriptor);
        }
    }
}

TEST_F(ExportFolderCleanup, DashInTheFolderPathNamesNoCompanion)
{
    const QDir rootDir(root.path());
    // "up.zip" sits beside "up-x", where a split of the folder path at its dash would point.
    const QString beside = rootDir.filePath(QStringLiteral("up.zip"));
    put(beside, "another program's file");
    const QDir dir(folder(QStringLiteral("up-x")));
    auto exporter = exporterFor(dir.path(), kFarFuture);

    // With no dash, "old.yml" has stamp 0, so it is old at kFarFuture; removing it must not reach
    // "up.zip".
    put(dir.filePath(QStringLiteral("old.yml")));
    exporter->removeOldExports();
    EXPECT_FALSE(present(dir.filePath(QStringLiteral("old.yml"))));

    // A lone descriptor with content "x" is damaged, and cleanup removes it without touching
    // "up.zip".
    put(dir.filePath(QStringLiteral("damaged.yml")));
    exporter->cleanupExportFolder();
    EXPECT_FALSE(present(dir.filePath(QStringLiteral("damaged.yml"))));

    EXPECT_EQ(contentOf(beside), QByteArray("another program's file"));
}

TEST_F(ExportFolderCleanup, LinksAreNeverFollowedOrRead)
{
    addEnginePackage(QStringLiteral("scanner_1_linux"), PackageState::Production);
    const QDir outside(folder(QStringLiteral("outside")));
    const QDir dir(folder(QStringLiteral("shared")));
    const QString victim = outside.filePath(QStringLiteral("victim.txt"));
    put(victim, "keep me");

    // Each link points at something that would pass as a complete export if
    // it were read: a ready report shows that it was.
    PackageSpec linkedDescriptor;
    linkedDescriptor.archiveName = QStringLiteral("linked.zip");
    writeExport(outside.path(), test::kEngine, QStringLiteral("linkeddesc_1_linux"), linkedDescriptor,
                QStringLiteral("pkg-5.yml"));
    // The archive is copied in as a real file, so only the descriptor is reached through a link,
    // "x.yml".
    ASSERT_TRUE(QFile::copy(outside.filePath(QStringLiteral("linked.zip")), dir.filePath(QStringLiteral("linked.zip"))));
    link(outside.filePath(QStringLiteral("pkg-5.yml")), dir.filePath(QStringLiteral("x.yml")));

    PackageSpec linkedArchive;
    linkedArchive.archiveName = QStringLiteral("arc.zip");
    writeExport(outside.path(), test::kEngine, QStringLiteral("linkedarc_1_linux"), linkedArchive,
                QStringLiteral("unused-1.yml"));
    // The reverse: the descriptor is a real copy, and its archive "arc.zip" is a link.
    ASSERT_TRUE(QFile::copy(outside.filePath(QStringLiteral("unused-1.yml")), dir.filePath(QStringLiteral("y-5.yml"))));
    link(outside.filePath(QStringLiteral("arc.zip")), dir.filePath(QStringLiteral("arc.zip")));

    // Named as a leftover and as an orphan archive of a known engine. Removing either must unlink
    // the entry only, never write or delete "victim.txt".
    link(victim, dir.filePath(QStringLiteral("left.zip.in_progress")));
    link(victim, dir.filePath(QStringLiteral("scanner_1_linux-3.zip")));
    ASSERT_TRUE(dir.mkdir(QStringLiteral("VelmoraV3")));
    const QString oldLegacy = outside.filePath(QStringLiteral("VelmoraV3_old-1.zip"));
    put(oldLegacy);
    // Inside a real legacy folder, an entry stamped 1 is a link to an old file elsewhere; the test
    // expects the link itself to stay.
    link(oldLegacy, dir.filePath(QStringLiteral("VelmoraV3/VelmoraV3_old-1.zip")));

    // "VelmoraV3" itself a link to a folder elsewhere.
    const QDir linkedFolder(folder(QStringLiteral("elsewhere")));
    const QString elsewhereOld = linkedFolder.filePath(QStringLiteral("VelmoraV3_far-1.zip"));
    put(elsewhereOld);
    const QDir second(folder(QStringLiteral("shared2")));
    // The whole legacy folder of a second export folder is a link; the age walk on that folder
    // must not enter it.
    link(linkedFolder.path(), second.filePath(QStringLiteral("VelmoraV3")));

    // Bytes taken before the runs, to prove later that neither linked target was rewritten.
    const QByteArray descriptorBytes = contentOf(outside.filePath(QStringLiteral("pkg-5.yml")));
    const QByteArray archiveBytes = contentOf(outside.filePath(QStringLiteral("arc.zip")));
    auto exporter = exporterFor(dir.path(), kFarFuture);
    exporter->cleanupExportFolder();
    exporter->removeOldExports();
    exporterFor(second.path(), kFarFuture)->removeOldExports();

    // No ready report for either engine id: reading through the links would have found complete
    // exports and reported them.
    EXPECT_EQ(exportState(test::kEngine, QStringLiteral("linkeddesc_1_linux")), -1);
    EXPECT_EQ(exportState(test::kEngine, QStringLiteral("linkedarc_1_linux")), -1);
    // Top-level links are removed as entries, whatever they point to.
    for (const char *gone : {"x.yml", "y-5.yml", "left.zip.in_progress", "scanner_1_linux-3.zip"})
        EXPECT_FALSE(present(dir.filePath(QString::fromLatin1(gone)))) << gone;
    EXPECT_TRUE(present(dir.filePath(QStringLiteral("VelmoraV3/VelmoraV3_old-1.zip"))));
    // The linked legacy folder itself stays, and the old file behind it (checked below) stays too.
    EXPECT_TRUE(QFileInfo(second.filePath(QStringLiteral("VelmoraV3"))).isSymLink());

    EXPECT_EQ(contentOf(victim), QByteArray("keep me"));
    EXPECT_EQ(contentOf(outside.filePath(QStringLiteral("pkg-5.yml"))), descriptorBytes);
    EXPECT_EQ(contentOf(outside.filePath(QStringLiteral("arc.zip"))), archiveBytes);
    EXPECT_TRUE(present(oldLegacy));
    EXPECT_TRUE(present(elsewhereOld));
}

TEST_F(ExportFolderCleanup, InterruptionStopsTheWalks)
{
    addEnginePackage(QStringLiteral("scanner_1_linux"), PackageState::Production);
    const QDir dir(folder(QStringLiteral("interrupted")));
    // An orphan archive, a lone descriptor and an old legacy file: each would go in a walk that is
    // not interrupted.
    const QStringList kept{"scanner_1_linux-9.zip", "damaged-5.yml", "VelmoraV3/VelmoraV3_old-1.zip"};
    for (const QString &file : kept)
        put(dir.filePath(file));
    put(dir.filePath(QStringLiteral("p.zip.in_progress")));

    auto exporter = exporterFor(dir.path(), kFarFuture);
    // The interruption is requested on the exporter's own thread before either walk, so the walks
    // see it from their first entry.
    exporter->job = [](CleanupExporter &self) {
        self.requestInterruption();
        self.cleanupExportFolder();
        self.removeOldExports();
    };
    exporter->start();
    ASSERT_TRUE(exporter->wait(30000));
    // The top-level temporary still goes, even though both walks stop before removing anything
    // else.
    EXPECT_FALSE(present(dir.filePath(QStringLiteral("p.zip.in_progress"))));
    for (const QString &file : kept)
        EXPECT_TRUE(present(dir.filePath(file))) << file.toStdString();

    // Not interrupted, the same folder is emptied.
    exporter->cleanupExportFolder();
    exporter->removeOldExports();
    for (const QString &file : kept)
        EXPECT_FALSE(present(dir.filePath(file))) << file.toStdString();
}

TEST_F(ExportFolderCleanup, LogLines)
{
    const QDir dir(folder(QStringLiteral("logged")));
    put(dir.filePath(QStringLiteral("l.zip.in_progress")));
    // A lone descriptor, which cleanup treats as damaged.
    put(dir.filePath(QStringLiteral("bad-5.yml")));

    test::LogCapture capture;
    // Clock 0 during cleanup, so no file is old yet.
    auto exporter = exporterFor(dir.path(), 0);
    exporter->cleanupExportFolder();
    const QString oldPath = dir.filePath(QStringLiteral("old-7.yml"));
    put(oldPath);
    // The clock moves only now, so "old-7.yml" is checked by age after cleanup has already run.
    exporter->now = kFarFuture;
    exporter->removeOldExports();

    struct Expected
    {
        quint64 id;
        int level;
        const char *message;
        QList<QPair<QString, QString>> fields;
    };
    // Each expected statement: its id, level, exact message, and fields in order. The damaged
    // export logs its file name at info level and its full path at debug level.
    const Expected expected[] = {
        {893, Log::LevelDebug, "Remove leftover exported package file", {{"removeableFile", "l.zip.in_progress"}}},
        {894, Log::LevelInfo, "Remove corrupt exported package", {{"packageDescriptor", "bad-5.yml"}}},
        {896, Log::LevelDebug, "Removing package", {{"path", dir.filePath(QStringLiteral("bad-5.yml"))}}},
        {895, Log::LevelDebug, "Checking package if old", {{"path", oldPath}, {"fileName", "old-7.yml"}}},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.id);
        const auto line = capture.find(e.id);
        ASSERT_TRUE(line.has_value()) << capture.joined().toStdString();
        EXPECT_EQ(line->level, e.level);
        EXPECT_EQ(line->category, QStringLiteral("common.update"));
        EXPECT_EQ(line->message, QString::fromLatin1(e.message));
        // Field count and order are compared exactly, so an extra or reordered field fails.
        ASSERT_EQ(line->fields.size(), e.fields.size());
        for (int i = 0; i < e.fields.size(); ++i) {
            EXPECT_EQ(line->fields[i].first, e.fields[i].first);
            EXPECT_EQ(line->fields[i].second, e.fields[i].second);
        }
    }
}

} // namespace
