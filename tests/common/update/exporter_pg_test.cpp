/*
 * Drives whole export runs, and single export steps, of UpdateExporter against a pool filled
 * through TransferFixture. Each test then checks the export folder's listing, the exported bytes,
 * zip entries, log statements by id, and pool states. TestExporter fixes the clock and scripts the
 * answers to the free-space check. ActOnLog hooks a chosen log statement so a test can act in the
 * middle of a run, on the run's thread. snapshot and listing record folders, links included, so
 * tests can show that nothing outside the export folder changed. SetUp puts a dash in the export
 * folder's own path.
 */
#include "common/log/logoutput.h"
#include "common/update/updateexporter.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "transfer_fixture.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QSet>

#include <csignal>
#include <functional>

#include <sys/resource.h>

namespace {

using test::kDatabase;
using test::kEngine;
using test::PackageSpec;
namespace PackageState = vrk::update::PackageState;

// The run with its clock and the volume's free space under the test's control.
class TestExporter : public vrk::update::UpdateExporter
{
public:
    using UpdateExporter::UpdateExporter;

    // Each exporter built by ExportRunTest::exporter copies the fixture's now, so stamped names
    // match ts.
    qint64 now = 0;
    // Answers of the free-space question, one per call; true once used up.
    QList<bool> spaceAnswers;

protected:
    qint64 currentMSecsSinceEpoch() const override { return now; }
    // Both arguments are ignored. Answers are used in call order, so {true, true, true, false}
    // answers no only on the fourth check.
    bool hasFreeDiskSpace(qint64, const QString &) override
    {
        return spaceAnswers.isEmpty() ? true : spaceAnswers.takeFirst();
    }
};

// Acts on the run's thread when the run logs the given statement.
class ActOnLog : public Log::LogOutput
{
public:
    // Created without a parent.
    ActOnLog(quint64 id, std::function<void()> action) : Log::LogOutput(nullptr), m_id(id), m_action(std::move(action))
    {
    }
    // The action runs synchronously inside the log call, so it runs on whichever thread logs: the
    // run's thread for the run's own statements. Level, category, message and fields are ignored.
    void log(int, quint64 id, const QString &, const QString &, const Log::LogFields &) override
    {
        if (id == m_id)
            m_action();
    }
    // Plain text output is dropped; only the structured log call matters here.
    void write(int, const QString &) override {}

    // Installed beside a LogCapture made before it; both go when it ends.
    static void install(quint64 id, std::function<void()> action)
    {
        // addOutput takes the held write lock as an argument, so the lock is taken here first.
        // LevelDump lets statements of every level reach the hook.
        QWriteLocker lock(&Log::loggerLock);
        Log::Logger::instance().addOutput(lock, new ActOnLog(id, std::move(action)), Log::LevelDump, {});
    }

private:
    quint64 m_id;
    std::function<void()> m_action;
};

// A missing or unreadable file yields empty bytes, which then fails byte comparisons.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Maps each entry's name to its decompressed bytes. A file that is not a zip records a non-fatal
// failure and returns an empty map, so the caller's comparison fails as well.
QMap<QString, QByteArray> zipEntries(const QString &path)
{
    QMap<QString, QByteArray> entries;
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip)) {
        ADD_FAILURE() << "not a zip: " << path.toStdString();
        return entries;
    }
    // goToFirstFile returns false for an archive with no entries, so the loop body never runs and
    // the map stays empty.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile entry(&zip);
        EXPECT_TRUE(entry.open(QIODevice::ReadOnly));
        entries.insert(zip.getCurrentFileName(), entry.readAll());
    }
    return entries;
}

// An inner archive exists only as bytes, so it is written to a scratch path and opened from there.
QMap<QString, QByteArray> zipEntriesOf(const QByteArray &bytes, const QString &scratch)
{
    EXPECT_TRUE(test::writeBytes(scratch, bytes));
    return zipEntries(scratch);
}

// Every entry below path: links by their targets, files by their bytes.
QMap<QString, QByteArray> snapshot(const QString &path)
{
    // A file or link at the top is recorded alone. Links are recorded as "-> " plus their target,
    // never read through, so retargeting a link shows up as a change.
    QMap<QString, QByteArray> seen;
    const QFileInfo top(path);
    if (top.isSymLink() || top.isFile()) {
        seen.insert(path, top.isSymLink() ? "-> " + top.symLinkTarget().toUtf8() : readAll(path));
        return seen;
    }
    // Without QDirIterator::FollowSymlinks, linked folders are listed but not entered. Hidden and
    // System include dot files and dangling links.
    QDirIterator it(path, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QFileInfo info(entry);
        seen.insert(entry, info.isSymLink() ? "-> " + info.symLinkTarget().toUtf8()
                           : info.isDir()   ? QByteArray("dir")
                                            : readAll(entry));
    }
    return seen;
}

class ExportRunTest : public test::TransferFixture
{
protected:
    ExportRunTest() : TransferFixture(QStringLiteral("exportrun")) {}

    void SetUp() override
    {
        TransferFixture::SetUp();
        // A "-" in the folder's own path must not name files beside it.
        exportPath = root.filePath(QStringLiteral("up-x"));
        exportDir = QDir(exportPath);
    }

    std::unique_ptr<TestExporter> exporter(bool saveUpdate, bool saveLegacyUpdate)
    {
        // Age limit of seven days in milliseconds (604800000), computed in 64 bits through the LL
        // literal. With the real current clock, nothing a run writes is old.
        auto run = std::make_unique<TestExporter>(exportPath, pool.get(), saveUpdate, saveLegacyUpdate,
                                                  7 * 24 * 3600 * 1000LL);
        run->now = now;
        return run;
    }

    // Waits up to 60 seconds. A fatal failure here ends only this helper, and the caller's later
    // checks still run.
    static void runToEnd(TestExporter &run)
    {
        run.start();
        ASSERT_TRUE(run.wait(60000)) << "export run did not end";
        EXPECT_EQ(run.failure(), nullptr);
    }

    PackageSpec spec(const QString &archiveName, const QString &type = QStringLiteral("av")) const
    {
        PackageSpec s;
        s.archiveName = archiveName;
        s.engineType = type;
        return s;
    }

    // Names of the folder's entries, links and hidden ones included.
    static QStringList listing(const QString &path)
    {
        // System is included because Qt lists dangling links only with that flag, and a planted
        // dangling link must show up.
        return sorted(QDir(path).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    static QStringList sorted(QStringList names)
    {
        names.sort();
        return names;
    }

    // Path of a file inside a package folder under the kind's base directory.
    QString packageFile(int kind, const QString &folder, const QString &name)
    {
        return QDir(baseDir(kind).filePath(folder)).filePath(name);
    }

    // stamped("db", ".yml") gives "db-" + ts + ".yml", the descriptor name a run stamped with the
    // fixture's clock writes.
    QString stamped(const QString &base, const QString &suffix) const
    {
        return base + QLatin1Char('-') + ts + suffix;
    }

    // Reads the pool without a blocking flush, so a test that needs a posted report polls this
    // with waitUntil.
    int exportState(int kind, const QString &engineId) const { return pool->exportedPackages(kind).value(engineId, -1); }

    static QStringList fieldNames(const test::LogEntry &entry)
    {
        QStringList names;
        for (const auto &field : entry.fields)
            names << field.first;
        return names;
    }

    static int count(const test::LogCapture &capture, quint64 id)
    {
        int n = 0;
        for (const auto &entry : capture.entries())
            n += entry.id == id ? 1 : 0;
        return n;
    }

    QString exportPath;
    QDir exportDir;
    // Real time taken once per test. Every run in a test shares it unless the test sets its own
    // clock, so stamped names can be predicted.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString ts = QString::number(now);
};

TEST_F(ExportRunTest, ExportsEngineAndDatabasePackagesUnderStampedNames)
{
    test::LogCapture capture;
    const QString engine = addEnginePackage(QStringLiteral("scanner_1_linux"), PackageState::Downloaded,
                                            spec(QStringLiteral("engine.zip")));
    const PackageSpec dbSpec = spec(QStringLiteral("db.zip"));
    const QString database = addDatabasePackage(QStringLiteral("scanner_1_linux"), PackageState::Downloaded, dbSpec);

    auto run = exporter(true, false);
    runToEnd(*run);

    // Each descriptor gets the stamped name, while each archive keeps its spec's archive name.
    EXPECT_EQ(listing(exportPath), sorted({stamped("db", ".yml"), "db.zip", stamped("engine", ".yml"),
                                                "engine.zip"}));
    EXPECT_EQ(readAll(exportDir.filePath(stamped("engine", ".yml"))),
              readAll(packageFile(kEngine, engine, "packagedescriptor.yml")));
    EXPECT_EQ(readAll(exportDir.filePath("engine.zip")), readAll(packageFile(kEngine, engine, "engine.zip")));
    EXPECT_EQ(readAll(exportDir.filePath(stamped("db", ".yml"))),
              readAll(packageFile(kDatabase, database, "packagedescriptor.yml")));
    // The database zip is rebuilt from the package's stored files. Its entries are named by the
    // SHA-256 hex of their content, matching how the stored files are named (see
    // InvalidPackageFolderIsRemoved).
    QMap<QString, QByteArray> expected;
    for (const auto &file : dbSpec.files)
        expected.insert(test::sha256Hex(file.second), file.second);
    EXPECT_EQ(zipEntries(exportDir.filePath("db.zip")), expected);

    const struct
    {
        quint64 id;
        int kind;
        QString folder;
        QString base;
    } successes[] = {{2189, kEngine, engine, "engine"}, {2190, kDatabase, database, "db"}};
    for (const auto &s : successes) {
        const auto entry = capture.find(s.id);
        ASSERT_TRUE(entry) << s.id;
        EXPECT_EQ(fieldNames(*entry),
                  QStringList({"packageDir", "descriptor", "descriptorHash", "packageName", "packageHash"}));
        const QString descriptor = exportDir.absoluteFilePath(stamped(s.base, ".yml"));
        const QString archive = exportDir.absoluteFilePath(s.base + ".zip");
        EXPECT_EQ(entry->field("packageDir"), baseDir(s.kind).absoluteFilePath(s.folder));
        EXPECT_EQ(entry->field("descriptor"), descriptor);
        EXPECT_EQ(entry->field("descriptorHash"), test::sha256Hex(readAll(descriptor)));
        EXPECT_EQ(entry->field("packageName"), archive);
        EXPECT_EQ(entry->field("packageHash"), test::sha256Hex(readAll(archive)));
    }

    // Ready reports reach the pool asynchronously, so they are polled rather than read once.
    EXPECT_TRUE(test::waitUntil([&] {
        return exportState(kEngine, "scanner_1_linux") == PackageState::Ready
            && exportState(kDatabase, "scanner_1_linux") == PackageState::Ready;
    }));
    // Exporting leaves the packages' own Downloaded state unchanged.
    EXPECT_EQ(stateOf(kEngine, engine), PackageState::Downloaded);
    EXPECT_EQ(stateOf(kDatabase, database), PackageState::Downloaded);

    // A later run finds both archives present and writes nothing new.
    const auto before = snapshot(exportPath);
    auto later = exporter(true, false);
    // One minute later, a different stamp. The unchanged snapshot shows that no new descriptor was
    // written and nothing was removed.
    later->now = now + 60000;
    runToEnd(*later);
    EXPECT_TRUE(capture.contains(807));
    EXPECT_EQ(snapshot(exportPath), before);
}

TEST_F(ExportRunTest, SkipsGeneratedUnsignedAndNonZipPackagesAndExportsTheRest)
{
    test::LogCapture capture;
    PackageSpec generated = spec(QStringLiteral("gen.zip"));
    generated.generated = true;
    const QString generatedEngine = addEnginePackage("egen_1_linux", PackageState::Downloaded, generated);
    // A ".tar" archive name, alongside generated packages, none of which should be exported.
    addEnginePackage("etar_1_linux", PackageState::Downloaded, spec("etar.tar"));
    addEnginePackage("egood_1_linux", PackageState::Downloaded, spec("egood.zip"));
    const QString generatedDb = addDatabasePackage("dgen_1_linux", PackageState::Downloaded, generated);
    const PackageSpec unsignedSpec = spec("unsigned.zip");
    const QString unsignedDb = addDatabasePackage("dunsigned_1_linux", PackageState::Downloaded, unsignedSpec);
    const test::DescriptorText text =
        describe(kDatabase, "dunsigned_1_linux", unsignedSpec, archiveOf(kDatabase, unsignedSpec));
    // Replaces the stored descriptor with its bare, unsigned document between YAML markers.
    ASSERT_TRUE(test::writeBytes(packageFile(kDatabase, unsignedDb, "packagedescriptor.yml"),
                                 "---\n" + text.document() + "...\n"));
    addDatabasePackage("dgood_1_linux", PackageState::Downloaded, spec("dgood.zip"));

    auto run = exporter(true, false);
    runToEnd(*run);

    EXPECT_EQ(listing(exportPath),
              sorted({stamped("dgood", ".yml"), "dgood.zip", stamped("egood", ".yml"), "egood.zip"}));
    const auto parseError = capture.find(814);
    ASSERT_TRUE(parseError);
    EXPECT_EQ(parseError->field("dir"), databasesDir.absoluteFilePath(unsignedDb));
    // The path field names the archive as it would appear in the export folder, which the listing
    // above shows is absent.
    EXPECT_EQ(parseError->field("path"), exportDir.absoluteFilePath("unsigned.zip"));
    // Exactly three statements with this id are expected in this run.
    EXPECT_EQ(count(capture, 7230), 3);
    // Skipped, not taken for invalid: the packages stay.
    EXPECT_FALSE(capture.contains(2194));
    EXPECT_EQ(stateOf(kEngine, generatedEngine), PackageState::Downloaded);
    EXPECT_EQ(stateOf(kDatabase, generatedDb), PackageState::Downloaded);
    EXPECT_EQ(stateOf(kDatabase, unsignedDb), PackageState::Downloaded);
}

TEST_F(ExportRunTest, BuildsLegacyPackageFromTheWrapper)
{
    const struct
    {
        bool saveUpdate;
        QStringList topLevel;
    } cases[] = {
        {false, {"VelmoraV3"}},
        {true,
         {"VelmoraV3", stamped("lin", ".yml"), "lin.zip", stamped("win", ".yml"), "win.zip", stamped("wrapper", ".yml"),
          "wrapper.zip"}},
    };
    const PackageSpec wrapper = PackageSpec::withFiles({{"v3.dll", "wrapper code"}, {"v3.cfg", "wrapper config"}});
    PackageSpec wrapperSpec = wrapper;
    wrapperSpec.archiveName = "wrapper.zip";
    addEnginePackage("v3wrapper_1_windows", PackageState::Downloaded, wrapperSpec);
    // An av database of a windows engine id; of the two databases, only this one feeds the legacy
    // package.
    const QString win = addDatabasePackage("avx_1_windows", PackageState::Downloaded, spec("win.zip"));
    addDatabasePackage("lin_1_linux", PackageState::Downloaded, spec("lin.zip"));
    const QByteArray winDescriptor = readAll(packageFile(kDatabase, win, "packagedescriptor.yml"));
    QMap<QString, QByteArray> winEntries;
    for (const auto &file : spec("win.zip").files)
        winEntries.insert(test::sha256Hex(file.second), file.second);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.saveUpdate ? "saveUpdate on" : "saveUpdate off");
        // Each case starts from an export folder that does not exist yet.
        ASSERT_TRUE(QDir(exportPath).removeRecursively());
        auto run = exporter(c.saveUpdate, true);
        runToEnd(*run);

        EXPECT_EQ(listing(exportPath), sorted(c.topLevel));
        // The legacy zip is named after the windows database's archive base name, "win", with the
        // run's stamp.
        const QString legacyName = "VelmoraV3_win-" + ts + ".zip";
        const QString legacyDir = exportDir.filePath("VelmoraV3");
        ASSERT_EQ(listing(legacyDir), QStringList({legacyName}));
        const auto entries = zipEntries(QDir(legacyDir).filePath(legacyName));
        // The legacy zip holds the wrapper's files, the stamped descriptor and the database zip,
        // so its four entries mix both packages.
        EXPECT_EQ(sorted(entries.keys()), sorted({stamped("win", ".yml"), "v3.cfg", "v3.dll", "win.zip"}));
        EXPECT_EQ(entries.value("v3.dll"), QByteArray("wrapper code"));
        EXPECT_EQ(entries.value(stamped("win", ".yml")), winDescriptor);
        // The database zip inside the legacy zip holds the same hash-named entries as a top-level
        // export would.
        EXPECT_EQ(zipEntriesOf(entries.value("win.zip"), root.filePath("inner.zip")), winEntries);
    }
}

TEST_F(ExportRunTest, WithoutWrapperNoLegacyPackageIsBuilt)
{
    test::LogCapture capture;
    addDatabasePackage("avx_1_windows", PackageState::Downloaded, spec("one.zip"));
    addDatabasePackage("avy_1_windows", PackageState::Downloaded, spec("two.zip"));

    auto run = exporter(true, true);
    runToEnd(*run);

    // With no wrapper registered, this statement appears once, and the legacy folder is created
    // but left empty.
    EXPECT_EQ(count(capture, 854), 1);
    EXPECT_EQ(listing(exportDir.filePath("VelmoraV3")), QStringList());
    EXPECT_EQ(listing(exportPath), sorted({stamped("one", ".yml"), "one.zip", stamped("two", ".yml"), "two.zip",
                                                "VelmoraV3"}));
}

TEST_F(ExportRunTest, EarlierDescriptorKeepsItsNameWhenOnlyTheArchiveIsMissing)
{
    test::LogCapture capture;
    const QString database = addDatabasePackage("scanner_1_linux", PackageState::Downloaded, spec("db.zip"));
    ASSERT_TRUE(exportDir.mkpath("."));
    const QByteArray descriptor = readAll(packageFile(kDatabase, database, "packagedescriptor.yml"));
    // A descriptor with the same bytes, as an earlier export would have left it, under an older
    // stamp.
    ASSERT_TRUE(test::writeBytes(exportDir.filePath("db-1000.yml"), descriptor));
    // Links are no earlier export, whatever their names.
    ASSERT_TRUE(test::writeBytes(root.filePath("elsewhere.yml"), "not ours"));
    // A link named with a later stamp than 1000; it must neither be picked as the earlier
    // descriptor nor written through.
    ASSERT_TRUE(QFile::link(root.filePath("elsewhere.yml"), exportDir.filePath("db-9999999999999.yml")));

    // The run's own first clean-up would take the lone descriptor for a
    // damaged export, so the step is driven directly.
    auto run = exporter(true, false);
    run->exportDatabasePackage(exportDir, ts);

    // Only the archive is added; the run writes no descriptor under ts because "db-1000.yml"
    // already covers the package.
    EXPECT_EQ(listing(exportPath), sorted({"db-1000.yml", "db-9999999999999.yml", "db.zip"}));
    EXPECT_EQ(readAll(exportDir.filePath("db-1000.yml")), descriptor);
    EXPECT_EQ(readAll(root.filePath("elsewhere.yml")), QByteArray("not ours"));
    const auto success = capture.find(2190);
    ASSERT_TRUE(success);
    EXPECT_EQ(success->field("descriptor"), exportDir.absoluteFilePath("db-1000.yml"));
    // The default spec's two files become the zip's two entries.
    EXPECT_EQ(zipEntries(exportDir.filePath("db.zip")).size(), 2);
}

TEST_F(ExportRunTest, ArchiveGoesWhenItsDescriptorCannotTakeItsName)
{
    test::LogCapture capture;
    addEnginePackage("scanner_1_linux", PackageState::Downloaded, spec("engine.zip"));
    addDatabasePackage("scanner_1_linux", PackageState::Downloaded, spec("db.zip"));
    const QStringList inTheWay{stamped("db", ".yml"), stamped("engine", ".yml")};
    // Directories occupy both stamped descriptor names, so neither descriptor can be moved into
    // place.
    for (const QString &name : inTheWay)
        ASSERT_TRUE(exportDir.mkpath(name));

    auto run = exporter(true, false);
    run->exportEnginePackage(exportDir, ts);
    run->exportDatabasePackage(exportDir, ts);
    EXPECT_TRUE(capture.contains(808));
    EXPECT_TRUE(capture.contains(812));
    // Each archive is removed when its descriptor fails, leaving only the blocking directories.
    EXPECT_EQ(listing(exportPath), inTheWay);

    // Nothing left behind keeps the next run from exporting them.
    for (const QString &name : inTheWay)
        ASSERT_TRUE(exportDir.rmdir(name));
    auto next = exporter(true, false);
    // With the names free, the same ts succeeds, so neither archive was left behind to be taken
    // for a finished export.
    next->exportEnginePackage(exportDir, ts);
    next->exportDatabasePackage(exportDir, ts);
    EXPECT_EQ(listing(exportPath), sorted({stamped("db", ".yml"), "db.zip", stamped("engine", ".yml"), "engine.zip"}));
}

TEST_F(ExportRunTest, InterruptionDuringAnArchiveLeavesNoZip)
{
    test::LogCapture capture;
    QByteArray big(3 * 1024 * 1024, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((quint32(i) * 7919u) >> 3);
    // One file: the stop must come between its blocks, not after it.
    addDatabasePackage("scanner_1_linux", PackageState::Downloaded, PackageSpec::withFiles({{"a.bin", big}}));
    auto run = exporter(true, false);
    TestExporter *thread = run.get();
    // The hook requests interruption on the run's thread when statement 817 is logged, while the
    // archive is still being written.
    ActOnLog::install(817, [thread] { thread->requestInterruption(); });
    runToEnd(*run);

    QList<quint64> ids;
    for (const auto &entry : capture.entries())
        if (entry.id == 872 || entry.id == 821 || entry.id == 822)
            ids << entry.id;
    // Of the three ids, 872 comes first, then 821, and 822 never appears.
    EXPECT_EQ(ids, QList<quint64>({872, 821}));
    EXPECT_TRUE(capture.contains(813));
    // The interrupted archive leaves no zip and no temporary file behind.
    EXPECT_EQ(listing(exportPath), QStringList());
}

TEST_F(ExportRunTest, TooLittleSpaceEndsThatKindOfExport)
{
    const struct
    {
        const char *name;
        bool saveUpdate;
        bool saveLegacyUpdate;
        QList<bool> answers;
        quint64 id;
        QStringList expected;
    } cases[] = {
        {"engines", true, false, {false}, 948, {stamped("d1", ".yml"), "d1.zip", stamped("d2", ".yml"), "d2.zip"}},
        {"databases", true, false, {true, true, true, false}, 949,
         {stamped("e1", ".yml"), "e1.zip", stamped("e2", ".yml"), "e2.zip", stamped("wrapper", ".yml"),
          "wrapper.zip"}},
        // Without saveUpdate the files made for the legacy package go too.
        {"legacy", false, true, {true, false}, 950, {"VelmoraV3"}},
    };
    addEnginePackage("e1_1_linux", PackageState::Downloaded, spec("e1.zip"));
    addEnginePackage("e2_1_linux", PackageState::Downloaded, spec("e2.zip"));
    addDatabasePackage("d1_1_windows", PackageState::Downloaded, spec("d1.zip"));
    addDatabasePackage("d2_1_windows", PackageState::Downloaded, spec("d2.zip"));
    // Wrapper last, so the engine rows keep their order for the first cases.
    PackageSpec wrapper = spec("wrapper.zip");
    addEnginePackage("v3wrapper_1_windows", PackageState::Downloaded, wrapper);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an export folder that does not exist yet.
        ASSERT_TRUE(QDir(exportPath).removeRecursively());
        test::LogCapture capture;
        auto run = exporter(c.saveUpdate, c.saveLegacyUpdate);
        run->spaceAnswers = c.answers;
        runToEnd(*run);
        // The statement for the kind that ran out of space appears exactly once, and exporting of
        // that kind stops.
        EXPECT_EQ(count(capture, c.id), 1);
        EXPECT_EQ(listing(exportPath), sorted(c.expected));
        if (c.saveLegacyUpdate) {
            EXPECT_EQ(listing(exportDir.filePath("VelmoraV3")), QStringList());
        }
    }
}

TEST_F(ExportRunTest, InvalidPackageFolderIsRemoved)
{
    test::LogCapture capture;
    const QString badEngine = addEnginePackage("ebad_1_linux", PackageState::Downloaded, spec("ebad.zip"));
    // The stored engine archive is no longer a zip.
    ASSERT_TRUE(test::writeBytes(packageFile(kEngine, badEngine, "ebad.zip"), "no zip at all"));
    const PackageSpec dbSpec = spec("dbad.zip");
    const QString badDb = addDatabasePackage("dbad_1_linux", PackageState::Downloaded, dbSpec);
    // A stored database file is named by its content's hash; changing its bytes makes the name and
    // content disagree.
    ASSERT_TRUE(test::writeBytes(packageFile(kDatabase, badDb, test::sha256Hex(dbSpec.files[0].second)), "changed"));
    addDatabasePackage("dgood_1_linux", PackageState::Downloaded, spec("dgood.zip"));

    auto run = exporter(true, false);
    runToEnd(*run);

    QSet<QString> removed;
    // Each invalid package folder logs statement 2194 once, carrying its absolute folder path.
    for (const auto &entry : capture.entries())
        if (entry.id == 2194)
            removed.insert(entry.field("packageDir"));
    EXPECT_EQ(removed, QSet<QString>({enginesDir.absoluteFilePath(badEngine), databasesDir.absoluteFilePath(badDb)}));
    // The pool drops both records asynchronously, so their disappearance is polled.
    EXPECT_TRUE(test::waitUntil([&] { return stateOf(kEngine, badEngine) == -1 && stateOf(kDatabase, badDb) == -1; }));
    EXPECT_EQ(listing(exportPath), sorted({stamped("dgood", ".yml"), "dgood.zip"}));
}

TEST_F(ExportRunTest, HostileExportFolderTouchesNothingOutside)
{
    const QString legacyName = "VelmoraV3/VelmoraV3_db-" + ts + ".zip";
    // The final names a run with both saves on would write, the legacy zip included.
    const QStringList finalNames{stamped("engine", ".yml"), "engine.zip", stamped("db", ".yml"), "db.zip", legacyName};
    QStringList temporaryNames;
    for (const QString &name : finalNames)
        temporaryNames << name + ".in_progress";
    const struct
    {
        const char *name;
        // Links planted in the export folder, each to a file outside that
        // exists or not.
        QStringList links;
        bool legacyFolderIsLink;
        // "VelmoraV3" turned into a link once the run has checked it.
        bool legacyFolderSwapped;
        // The export steps alone, as the run takes them after its first
        // clean-up (which removes some of the links itself).
        bool stepsOnly;
        // Written as plain files in the export folder.
        QStringList exported;
    } cases[] = {
        {"links at the final names", finalNames, false, false, true, {stamped("wrapper", ".yml"), "wrapper.zip"}},
        {"links at the temporary names", temporaryNames, false, false, true,
         {stamped("db", ".yml"), "db.zip", stamped("engine", ".yml"), "engine.zip", stamped("wrapper", ".yml"),
          "wrapper.zip", legacyName}},
        {"whole run, links at the final names", finalNames, false, false, false, {}},
        {"whole run, links at the temporary names", temporaryNames, false, false, false, {}},
        {"whole run, legacy folder is a link", {}, true, false, false, {}},
        {"whole run, legacy folder becomes a link", {}, false, true, false, {stamped("db", ".yml"), "db.zip"}},
    };
    addEnginePackage("scanner_1_linux", PackageState::Downloaded, spec("engine.zip"));
    addEnginePackage("v3wrapper_1_windows", PackageState::Downloaded, spec("wrapper.zip"));
    addDatabasePackage("avx_1_windows", PackageState::Downloaded, spec("db.zip"));

    const QString outside = root.filePath("outside");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(exportPath).removeRecursively());
        ASSERT_TRUE(QDir(outside).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(outside));
        ASSERT_TRUE(exportDir.mkpath("."));
        // Beside the export folder, named as its path up to the "-".
        ASSERT_TRUE(test::writeBytes(root.filePath("up.zip"), "beside"));
        for (int i = 0; i < c.links.size(); ++i) {
            // Even-numbered targets exist and odd ones do not, so both live and dangling links are
            // covered.
            const QString target = QDir(outside).filePath(QString::number(i));
            if (i % 2 == 0) {
                ASSERT_TRUE(test::writeBytes(target, "outside " + QByteArray::number(i)));
            }
            // Creates the link's parent first, so the link in the legacy folder can be made.
            ASSERT_TRUE(exportDir.mkpath(QFileInfo(c.links[i]).path()));
            ASSERT_TRUE(QFile::link(target, exportDir.filePath(c.links[i]))) << c.links[i].toStdString();
        }
        if (c.legacyFolderIsLink) {
            ASSERT_TRUE(QFile::link(outside, exportDir.filePath("VelmoraV3")));
        }
        const auto outsideBefore = snapshot(outside);

        test::LogCapture capture;
        if (c.legacyFolderSwapped) {
            const QString legacyFolder = exportDir.filePath("VelmoraV3");
            // On statement 810, the checked legacy folder is swapped for a link to outside, to
            // test that the run notices a change after its check.
            ActOnLog::install(810, [legacyFolder, outside] {
                QDir().rmdir(legacyFolder);
                QFile::link(outside, legacyFolder);
            });
        }
        auto run = exporter(true, true);
        if (c.stepsOnly) {
            run->exportEnginePackage(exportDir, ts);
            run->exportDatabasePackage(exportDir, ts);
        } else {
            runToEnd(*run);
        }

        // Whatever the run did, nothing under "outside" changed, and the file beside the dashed
        // folder path kept its bytes.
        EXPECT_EQ(snapshot(outside), outsideBefore);
        EXPECT_EQ(readAll(root.filePath("up.zip")), QByteArray("beside"));
        for (const QString &name : c.exported) {
            const QFileInfo info(exportDir.filePath(name));
            // Every expected export is a regular file, not a link left in place.
            EXPECT_TRUE(info.isFile() && !info.isSymLink()) << name.toStdString();
        }
        // 802 appears only when the legacy folder was a link from the start, and 843 only when it
        // became one during the run.
        EXPECT_EQ(capture.contains(802), c.legacyFolderIsLink);
        EXPECT_EQ(capture.contains(843), c.legacyFolderSwapped);
        if (c.legacyFolderIsLink) {
            // With a linked legacy folder, the run leaves the export folder holding only that
            // link.
            EXPECT_EQ(listing(exportPath), QStringList({"VelmoraV3"}));
        }
    }
}

TEST_F(ExportRunTest, ArchiveIsNeitherAddedToNorFilledThroughLinks)
{
    const QString outsideZip = root.filePath("elsewhere.zip");
    const QString outsideFile = root.filePath("elsewhere.txt");
    test::ZipBuilder zip;
    zip.add("kept", "kept entry");
    ASSERT_TRUE(zip.write(outsideZip));
    ASSERT_TRUE(test::writeBytes(outsideFile, "secret"));
    ASSERT_TRUE(exportDir.mkpath("."));
    const QString plain = root.filePath("plain.txt");
    ASSERT_TRUE(test::writeBytes(plain, "plain"));
    // A zip outside, reached through a link inside the export folder, and a text file reached the
    // same way.
    ASSERT_TRUE(QFile::link(outsideZip, exportDir.filePath("linked.zip")));
    ASSERT_TRUE(QFile::link(outsideFile, exportDir.filePath("source.txt")));

    const struct
    {
        const char *name;
        QString zipPath;
        QString source;
        quint64 id;
    } cases[] = {
        {"the zip is a link", exportDir.filePath("linked.zip"), plain, 816},
        {"a file to add is a link", exportDir.filePath("new.zip"), exportDir.filePath("source.txt"), 818},
    };
    const QByteArray zipBefore = readAll(outsideZip);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture capture;
        auto run = exporter(true, false);
        EXPECT_FALSE(run->createDatabaseArchive({c.source}, c.zipPath));
        EXPECT_TRUE(capture.contains(c.id));
        EXPECT_EQ(readAll(outsideZip), zipBefore);
        EXPECT_EQ(readAll(outsideFile), QByteArray("secret"));
        // Neither attempt creates a file, and both planted links stay as they were.
        EXPECT_EQ(listing(exportPath), QStringList({"linked.zip", "source.txt"}));
    }
}

// A volume that takes every byte but the zip's last: its end record, the
// final write of the run. Files are capped for this process alone.
TEST_F(ExportRunTest, ArchiveCutShortOnDiskIsAFailure)
{
    QByteArray data(256 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 2654435761u) >> 13);
    const QString source = root.filePath("data.bin");
    ASSERT_TRUE(test::writeBytes(source, data));
    ASSERT_TRUE(exportDir.mkpath("."));
    auto run = exporter(true, false);
    const QString whole = exportDir.filePath("whole.zip");
    // A complete build of the same source gives the size a full archive takes.
    ASSERT_TRUE(run->createDatabaseArchive({source}, whole));
    const qint64 size = QFileInfo(whole).size();

    test::LogCapture capture;
    const QString cut = exportDir.filePath("cut.zip");
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Past the file size limit, the process would receive SIGXFSZ, whose default action ends it.
    // Ignoring the signal turns that into a failed write instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit capped = saved;
    // One byte short of the full archive, so only the final write of the zip's end record fails.
    capped.rlim_cur = rlim_t(size - 1);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    const bool built = run->createDatabaseArchive({source}, cut);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the signal handler are restored straight after the build, before any check can
    // fail and leave them in place.
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(built);
    EXPECT_TRUE(capture.contains(821));
    EXPECT_FALSE(capture.contains(822));
    // A failed build removes its partial zip.
    EXPECT_FALSE(QFileInfo::exists(cut));
}

TEST(ExportRunRules, WindowsAvPackage)
{
    const struct
    {
        const char *type;
        const char *engineId;
        bool expected;
    } cases[] = {
        {"av", "avx_1_windows", true},          {"av", "avx_1_Windows", false}, {"AV", "avx_1_windows", false},
        {"scanner", "avx_1_windows", false},    {"av", "avx_1_linux", false},   {"av", "avx_1_windows_x", false},
    };
    for (const auto &c : cases) {
        vrk::update::Package record;
        record.type = c.type;
        record.engineId = c.engineId;
        EXPECT_EQ(vrk::update::UpdateExporter::isWindowsAvPackage(record), c.expected) << c.type << " " << c.engineId;
    }
}

} // namespace
