// The package table through the real dbpg module on a throwaway PostgreSQL:
// packages inserted and read back, their states, the latest folder of an
// engine at any interface version, configurations, pins, switching engines
// off and on, removal with the folder, and engines of every instance.

#include "common/log/qstring_printer.h"
#include "common/update/acceptedoffer.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagedescriptor.h"
#include "support/log_capture.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

using vrk::update::PackageDatabase;
using vrk::update::PackageDescriptor;
using vrk::update::PackageRecord;

namespace {

// Registered at static initialisation, before main runs the tests. Google Test takes ownership of
// the environment object.
auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// The kind handed to each store. The tests show that each store reads and writes only rows of its
// own kind.
constexpr int kEnginePackages = 0;
constexpr int kDatabasePackages = 1;

// Folder names in the order the records came, so tests can compare both content and order.
QStringList folders(const QList<PackageRecord> &records)
{
    QStringList out;
    for (const PackageRecord &r : records)
        out.append(r.folder);
    return out;
}

// Both stores share one base directory and one extension manager, so they belong to the same
// instance and differ only in kind.
class PackageDatabasePgTest : public test::PgDbpgFixture
{
protected:
    PackageDatabasePgTest() : PgDbpgFixture(QStringLiteral("packages")) {}

    void SetUp() override
    {
        // The base SetUp comes first, since it prepares the manager that setup() receives below.
        PgDbpgFixture::SetUp();
        // A fatal failure here ends SetUp, and Google Test then skips the test body.
        ASSERT_TRUE(scratch.isValid());
        baseDir = QDir(scratch.path());
        engines = std::make_unique<PackageDatabase>(kEnginePackages, baseDir);
        databases = std::make_unique<PackageDatabase>(kDatabasePackages, baseDir);
        engines->setup(&manager);
        databases->setup(&manager);
    }

    // The new package's folder name; empty when the insert failed.
    QString insert(PackageDatabase &db, const QString &engineId, const QString &version, int state,
                   bool generated = false)
    {
        // insertPackage answers a path; only its last component, the folder name, is kept. An
        // empty answer gives an empty name.
        return QFileInfo(db.insertPackage(baseDir, engineId, version, state, generated)).fileName();
    }

    // Writes a minimal descriptor file so PackageDescriptor can be built from it, then sets the
    // three fields updateArchive uses. Answers nullptr if the file cannot be written; callers
    // assert on that.
    std::unique_ptr<PackageDescriptor> descriptor(const QString &archive, const QString &name, const QString &type)
    {
        const QString path = scratch.filePath(QStringLiteral("packagedescriptor.yml"));
        QFile file(path);
        // write returns -1 on failure, hence the < 0 check.
        if (!file.open(QIODevice::WriteOnly) || file.write("archive:\n  name: any.zip\n") < 0)
            return nullptr;
        file.close();
        auto d = std::make_unique<PackageDescriptor>(path, true);
        d->archive.name = archive;
        d->engine.name = name;
        d->engine.type = type;
        return d;
    }

    // First row only, columns joined with '|'. PostgreSQL booleans come back as t or f, and "<no
    // row>" cannot equal any expected text, including an empty one.
    QString sql(const QString &query)
    {
        const auto rows = pg().query(dbname, query);
        return rows.isEmpty() ? QStringLiteral("<no row>") : rows.first().join(QLatin1Char('|'));
    }

    // Declared before the stores, so it is destroyed after them and the directory outlives every
    // store.
    QTemporaryDir scratch;
    QDir baseDir;
    std::unique_ptr<PackageDatabase> engines;
    std::unique_ptr<PackageDatabase> databases;
};

TEST_F(PackageDatabasePgTest, InsertedPackageReadsBackThroughItsStates)
{
    // Bracketing the insert with two clock reads bounds the dTime it must record.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QString folder = insert(*engines, QStringLiteral("scanner_3_linux"), QStringLiteral("1.0"), 0);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_TRUE(QFileInfo(baseDir.filePath(folder)).isDir());

    QList<PackageRecord> records = engines->fetchPackages();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].engineId, "scanner_3_linux");
    EXPECT_EQ(records[0].version, "1.0");
    EXPECT_EQ(records[0].folder, folder);
    // With no archive name yet, the archive path is the folder with a trailing slash.
    EXPECT_EQ(records[0].arcPath, folder + QLatin1Char('/'));
    EXPECT_EQ(records[0].descPath, folder + QStringLiteral("/packagedescriptor.yml"));
    EXPECT_EQ(records[0].state, 0);
    EXPECT_GE(qint64(records[0].dTime), before);
    EXPECT_LE(qint64(records[0].dTime), after);
    EXPECT_FALSE(records[0].generated);

    const auto d = descriptor(QStringLiteral("scanner.zip"), QStringLiteral("Scanner"), QStringLiteral("av"));
    ASSERT_TRUE(d);
    // Gives the package a name, a type and an archive name, which then show in the record fetched
    // below.
    engines->updateArchive(folder, *d);
    // updateState answers true on success.
    ASSERT_TRUE(engines->updateState(folder, 3));
    EXPECT_EQ(engines->fetchPackageStateByFolder(folder), 3);
    EXPECT_EQ(engines->getEngineIdsByState(3), QStringList{QStringLiteral("scanner_3_linux")});
    // Found by its engine at any interface version.
    const PackageRecord production = engines->fetchPackageOfEngine(QStringLiteral("scanner_4_linux"), 3);
    EXPECT_EQ(production.folder, folder);
    EXPECT_EQ(production.name, "Scanner");
    EXPECT_EQ(production.type, "av");
    EXPECT_EQ(production.arcPath, folder + QStringLiteral("/scanner.zip"));
    // A non-empty archive name does not make a package generated.
    EXPECT_FALSE(production.generated);
    EXPECT_EQ(folders(engines->fetchPackagesByState(3)), QStringList{folder});
    EXPECT_TRUE(engines->fetchPackagesByState(1).isEmpty());

    // The other kind of package keeps its own rows.
    EXPECT_TRUE(databases->fetchPackages().isEmpty());
    // -1 when no row of this kind has that folder.
    EXPECT_EQ(databases->fetchPackageStateByFolder(folder), -1);
    // Answers true even though no row of its kind matches, and the engine row keeps state 3.
    EXPECT_TRUE(databases->updateState(folder, 9));
    EXPECT_EQ(engines->fetchPackageStateByFolder(folder), 3);

    engines->setErrorPackage(folder);
    // setErrorPackage puts the package in state 8.
    EXPECT_EQ(engines->fetchPackageStateByFolder(folder), 8);

    // Removed packages are left out; the rest come oldest first.
    const QString generated = insert(*engines, QStringLiteral("yara_1_any"), QStringLiteral("7"), 1, true);
    const QString removed = insert(*engines, QStringLiteral("other_1_any"), QStringLiteral("1"), 4);
    ASSERT_FALSE(generated.isEmpty());
    ASSERT_FALSE(removed.isEmpty());
    records = engines->fetchPackages();
    EXPECT_EQ(folders(records), QStringList({folder, generated}));
    ASSERT_EQ(records.size(), 2);
    EXPECT_TRUE(records[1].generated);
    // Reads 1 here after several writes, so it does not count writes one by one.
    EXPECT_EQ(engines->changed(), 1);
}

TEST_F(PackageDatabasePgTest, LatestFolderAndUpdatesOfAnEngine)
{
    // v3 and v4 share an engine and platform at different interface versions. downloading is the
    // newest but in state 0, and windows shares the engine name on another platform.
    const QString v3 = insert(*engines, QStringLiteral("scanner_3_linux"), QStringLiteral("1.0"), 3);
    const QString v4 = insert(*engines, QStringLiteral("scanner_4_linux"), QStringLiteral("2.0"), 1);
    const QString downloading = insert(*engines, QStringLiteral("scanner_4_linux"), QStringLiteral("3.0"), 0);
    const QString windows = insert(*engines, QStringLiteral("scanner_4_windows"), QStringLiteral("4.0"), 1);
    ASSERT_FALSE(v3.isEmpty() || v4.isEmpty() || downloading.isEmpty() || windows.isEmpty());

    // With true, only the exact id matches.
    EXPECT_EQ(engines->selectLatestFolderById(QStringLiteral("scanner_3_linux"), true), v3);
    // Any interface version, same platform, live states only.
    EXPECT_EQ(engines->selectLatestFolderById(QStringLiteral("scanner_3_linux"), false), v4);
    EXPECT_EQ(engines->selectLatestFolderById(QStringLiteral("scanner_9_windows"), false), windows);
    // No package on that platform gives an empty string.
    EXPECT_EQ(engines->selectLatestFolderById(QStringLiteral("scanner_9_mac"), false), QString());
    // Brand new means no package of the engine on that platform at any interface version. The
    // databases store holds no rows, so every engine is brand new there.
    EXPECT_FALSE(engines->isBrandNew(QStringLiteral("scanner_9_linux")));
    EXPECT_TRUE(engines->isBrandNew(QStringLiteral("other_1_linux")));
    EXPECT_TRUE(databases->isBrandNew(QStringLiteral("scanner_3_linux")));

    // Picks the same package as selectLatestFolderById with false, which is v4, and leaves v3
    // alone. No match answers false.
    EXPECT_TRUE(engines->updateStateOfLatest(QStringLiteral("scanner_3_linux"), 2, false));
    EXPECT_EQ(engines->fetchPackageStateByFolder(v4), 2);
    EXPECT_EQ(engines->fetchPackageStateByFolder(v3), 3);
    EXPECT_FALSE(engines->updateStateOfLatest(QStringLiteral("scanner_9_mac"), 2, false));

    // Matches on exact id and version. The state-0 package at 3.0 does not count as downloaded.
    EXPECT_TRUE(engines->isDownloaded(QStringLiteral("scanner_3_linux"), QStringLiteral("1.0")));
    EXPECT_FALSE(engines->isDownloaded(QStringLiteral("scanner_3_linux"), QStringLiteral("2.0")));
    EXPECT_FALSE(engines->isDownloaded(QStringLiteral("scanner_4_linux"), QStringLiteral("3.0")));
    EXPECT_TRUE(engines->isUpdatable(QStringLiteral("scanner_3_linux"), QStringLiteral("5.0")));
    // A version equal to the downloaded one is not an update.
    EXPECT_FALSE(engines->isUpdatable(QStringLiteral("scanner_3_linux"), QStringLiteral("1.0")));
    // A staging package holds every further version back.
    EXPECT_FALSE(engines->isUpdatable(QStringLiteral("scanner_4_linux"), QStringLiteral("5.0")));
    engines->setErrorPackage(downloading);
    EXPECT_TRUE(engines->isUpdatable(QStringLiteral("scanner_4_windows"), QStringLiteral("5.0")));

    // Pairs of state and folder. v3 is on the same engine in state 3 and is not listed.
    const QList<QPair<int, QString>> manual = engines->fetchManualUpdatable(QStringLiteral("scanner_4_linux"));
    EXPECT_EQ(manual, (QList<QPair<int, QString>>{{2, v4}, {8, downloading}}));
}

// The first and third ids would also match if % were read as a SQL wildcard in the engine name.
TEST_F(PackageDatabasePgTest, PercentInAnEngineNameMatchesOnlyItself)
{
    const QString percent = insert(*engines, QStringLiteral("a%b_3_linux"), QStringLiteral("1"), 3);
    const QString other = insert(*engines, QStringLiteral("axxb_3_linux"), QStringLiteral("1"), 3);
    const QString shorter = insert(*engines, QStringLiteral("ab_3_linux"), QStringLiteral("1"), 3);
    ASSERT_FALSE(percent.isEmpty() || other.isEmpty() || shorter.isEmpty());
    EXPECT_EQ(engines->selectLatestFolderById(QStringLiteral("a%b_4_linux"), false), percent);
    EXPECT_EQ(engines->selectLatestFolderById(QStringLiteral("a%b_3_linux"), true), percent);
    EXPECT_EQ(engines->fetchPackageOfEngine(QStringLiteral("a%b_4_linux"), 3).folder, percent);
    // The name "a%" matches no row, not even "ab" or "a%b".
    EXPECT_EQ(engines->selectLatestFolderById(QStringLiteral("a%_4_linux"), false), QString());
}

TEST_F(PackageDatabasePgTest, ConfigurationsAndSchemasAreKeptPerEngine)
{
    // The stored key drops the interface version from the id, so "scanner_3_linux" is kept as
    // "scanner_linux".
    ASSERT_FALSE(insert(*engines, QStringLiteral("scanner_3_linux"), QStringLiteral("1"), 1).isEmpty());
    // The insert added a blank configuration.
    EXPECT_EQ(sql(QStringLiteral("SELECT engine_key, configuration IS NULL, schema IS NULL FROM engine.configuration")),
              "scanner_linux|t|t");
    EXPECT_EQ(engines->getConfiguration(QStringLiteral("scanner_3_linux")), QString());
    // A blank one is read once as null and stored as an empty text.
    EXPECT_EQ(sql(QStringLiteral("SELECT configuration IS NULL, configuration FROM engine.configuration")), "f|");
    // A schema still NULL reads as "invalid".
    EXPECT_EQ(engines->getSchema(QStringLiteral("scanner_3_linux")), "invalid");

    ASSERT_TRUE(engines->updateConfiguration(QStringLiteral("scanner_3_linux"), QStringLiteral("{\"level\":2}")));
    ASSERT_TRUE(
        engines->updateEngineSchema(QStringLiteral("scanner_3_linux"), QStringLiteral("{\"type\":\"object\"}")));
    // Every interface version of the engine shares them, and a later
    // package leaves them as they are.
    ASSERT_FALSE(insert(*engines, QStringLiteral("scanner_4_linux"), QStringLiteral("2"), 0).isEmpty());
    EXPECT_EQ(engines->getConfiguration(QStringLiteral("scanner_4_linux")), "{\"level\":2}");
    // Any interface version of the engine finds the shared row.
    EXPECT_EQ(engines->getSchema(QStringLiteral("scanner_9_linux")), "{\"type\":\"object\"}");
    ASSERT_TRUE(engines->updateEngineSchema(QStringLiteral("scanner_3_linux"), QString()));
    // An empty schema written reads back empty, unlike the NULL of a fresh row.
    EXPECT_EQ(engines->getSchema(QStringLiteral("scanner_3_linux")), QString());

    // Reading an engine without a row adds its blank one.
    EXPECT_EQ(engines->getConfiguration(QStringLiteral("other_1_any")), QString());
    // The key again drops the interface version, and exactly one row was added.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM engine.configuration WHERE engine_key = 'other_any'")), "1");
}

TEST_F(PackageDatabasePgTest, PinsAreKeptPerEngineAndKind)
{
    EXPECT_FALSE(engines->isPinned(QStringLiteral("scanner_3_linux")));
    EXPECT_TRUE(engines->pinEngine(QStringLiteral("scanner_3_linux"), true));
    // The pin is found by any interface version of the same engine and platform.
    EXPECT_TRUE(engines->isPinned(QStringLiteral("scanner_5_linux")));
    // Pins are kept apart by kind as well as by platform.
    EXPECT_FALSE(databases->isPinned(QStringLiteral("scanner_3_linux")));
    EXPECT_FALSE(engines->isPinned(QStringLiteral("scanner_3_windows")));
    // Unpinning also answers true.
    EXPECT_TRUE(engines->pinEngine(QStringLiteral("scanner_3_linux"), false));
    EXPECT_FALSE(engines->isPinned(QStringLiteral("scanner_3_linux")));
}

TEST_F(PackageDatabasePgTest, ToggleSwitchesTheEnginesLivePackages)
{
    // Two packages of one engine at different interface versions, one still downloading, plus a
    // package of another engine and one of the other kind, to show which rows the toggle touches.
    const QString production = insert(*engines, QStringLiteral("scanner_3_linux"), QStringLiteral("1"), 3);
    const QString downloaded = insert(*engines, QStringLiteral("scanner_4_linux"), QStringLiteral("2"), 1);
    const QString downloading = insert(*engines, QStringLiteral("scanner_4_linux"), QStringLiteral("3"), 0);
    const QString otherEngine = insert(*engines, QStringLiteral("other_1_linux"), QStringLiteral("1"), 3);
    const QString otherKind = insert(*databases, QStringLiteral("scanner_3_linux"), QStringLiteral("1"), 3);
    const auto states = [&] {
        return QStringList{QString::number(engines->fetchPackageStateByFolder(production)),
                           QString::number(engines->fetchPackageStateByFolder(downloaded)),
                           QString::number(engines->fetchPackageStateByFolder(downloading)),
                           QString::number(engines->fetchPackageStateByFolder(otherEngine)),
                           QString::number(databases->fetchPackageStateByFolder(otherKind))}
            .join(QLatin1Char(','));
    };

    // Clears the change mark so changed() reflects only the toggle.
    engines->takeChanged();
    EXPECT_TRUE(engines->toggleEngineOnOff(QStringLiteral("scanner_3_linux"), 9));
    // The production and downloaded packages move to 9. The state-0 package, the other engine and
    // the other kind keep their states.
    EXPECT_EQ(states(), "9,9,0,3,3");
    EXPECT_EQ(engines->changed(), 1);
    // Any interface version of the engine reports the engine as disabled.
    EXPECT_TRUE(engines->isEngineDisabled(QStringLiteral("scanner_4_linux")));
    EXPECT_FALSE(engines->isEngineDisabled(QStringLiteral("other_1_linux")));

    EXPECT_TRUE(engines->toggleEngineOnOff(QStringLiteral("scanner_3_linux"), 1));
    // Switching on sets state 1 on both packages, so the production package does not get its
    // former state 3 back.
    EXPECT_EQ(states(), "1,1,0,3,3");
    // An engine with no package answers false.
    EXPECT_FALSE(engines->toggleEngineOnOff(QStringLiteral("absent_1_linux"), 9));
}

TEST_F(PackageDatabasePgTest, RemoveDeletesTheRowAndItsFolder)
{
    const QString kept = insert(*engines, QStringLiteral("scanner_3_linux"), QStringLiteral("1"), 1);
    const QString folder = insert(*engines, QStringLiteral("scanner_3_linux"), QStringLiteral("2"), 1);
    ASSERT_FALSE(kept.isEmpty() || folder.isEmpty());
    // A file inside the folder, so removal must take a folder that is not empty.
    QFile content(baseDir.filePath(folder + QStringLiteral("/scanner.zip")));
    ASSERT_TRUE(content.open(QIODevice::WriteOnly));
    content.close();

    // The other kind has no such row: nothing goes.
    databases->removePackage(folder);
    EXPECT_TRUE(QFileInfo(content.fileName()).exists());

    test::LogCapture capture;
    engines->takeChanged();
    engines->removePackage(folder);
    EXPECT_FALSE(QFileInfo::exists(baseDir.filePath(folder)));
    EXPECT_TRUE(QFileInfo(baseDir.filePath(kept)).isDir());
    // The row is gone as well as the folder, so the state reads -1.
    EXPECT_EQ(engines->fetchPackageStateByFolder(folder), -1);
    EXPECT_EQ(folders(engines->fetchPackages()), QStringList{kept});
    EXPECT_EQ(engines->changed(), 1);
    EXPECT_FALSE(capture.contains(4344));
}

TEST_F(PackageDatabasePgTest, EngineNamesComeFromEveryInstance)
{
    // A second manager set up as another instance, with its own store over the same base
    // directory.
    vrk::Extension::ExtensionManager otherManager;
    setupInstance(otherManager, QStringLiteral("second"));
    PackageDatabase otherEngines(kEnginePackages, baseDir);
    otherEngines.setup(&otherManager);
    ASSERT_NE(otherEngines.instanceId(), engines->instanceId());

    // The list includes two packages of one engine, one package in another instance, one in state
    // 4, and one of the database kind.
    const struct
    {
        PackageDatabase *db;
        const char *id;
        const char *name;
        int state;
    } packages[] = {
        {engines.get(), "scanner_3_linux", "Scanner", 3},
        {engines.get(), "scanner_3_linux", "Scanner", 1},
        {&otherEngines, "other_1_linux", "Other", 1},
        {engines.get(), "gone_1_linux", "Gone", 4},
        {databases.get(), "dbonly_1_linux", "Database only", 1},
    };
    // Each package gets a descriptor so its record carries a name.
    for (const auto &p : packages) {
        const QString folder = insert(*p.db, QString::fromLatin1(p.id), QStringLiteral("1"), p.state);
        ASSERT_FALSE(folder.isEmpty()) << p.id;
        const auto d = descriptor(QStringLiteral("a.zip"), QString::fromLatin1(p.name), QStringLiteral("av"));
        ASSERT_TRUE(d);
        p.db->updateArchive(folder, *d);
    }

    QStringList names;
    for (const PackageRecord &r : engines->fetchGlobalAVNames())
        names.append(r.name + QLatin1Char('=') + r.engineId);
    // Sorted, since the check does not rely on the order of the rows.
    std::sort(names.begin(), names.end());
    // Scanner appears once despite two packages. Gone, in state 4, and the database-kind package
    // are left out.
    EXPECT_EQ(names, QStringList({QStringLiteral("Other=other_1_linux"), QStringLiteral("Scanner=scanner_3_linux")}));
    // The instance's own reads see only its packages.
    EXPECT_EQ(otherEngines.fetchPackages().size(), 1);
}

TEST_F(PackageDatabasePgTest, ActivationMovesBothPackagesOrNeither)
{
    // Each case: the staging and production packages' states before, the
    // folders named (production "" for none), and after it the answer and
    // the states of those two and of the other kind's package.
    enum Named { StagingAndProduction, StagingOnly, StagingTwice, ProductionAsStaging };
    const struct
    {
        const char *name;
        int staging;
        int production;
        Named named;
        // Made on the table for this case only; %1 is the production folder.
        const char *trigger;
        bool promoted;
        QString answer; // rows as "folder:state" with s and p for the folders
        QString after;  // staging, production, other kind
        bool fails;
    } cases[] = {
        {"both move", 2, 3, StagingAndProduction, nullptr, true, "s:3,p:4", "3,4,3", false},
        {"first package of the engine", 2, 3, StagingOnly, nullptr, true, "s:3", "3,3,3", false},
        {"production named but not in production", 2, 1, StagingAndProduction, nullptr, false, "", "2,1,3", false},
        {"staging not in staging", 1, 3, StagingAndProduction, nullptr, false, "", "1,3,3", false},
        {"one folder for both", 2, 3, StagingTwice, nullptr, false, "", "2,3,3", false},
        {"production folder as staging", 2, 3, ProductionAsStaging, nullptr, false, "", "2,3,3", false},
        {"retire refused by an error", 2, 3, StagingAndProduction,
         "BEGIN IF OLD.folder = '%1' THEN RAISE EXCEPTION 'kept'; END IF; RETURN NEW; END", false, "", "2,3,3",
         true},
        {"retire silently skipped", 2, 3, StagingAndProduction,
         "BEGIN IF OLD.folder = '%1' THEN RETURN NULL; END IF; RETURN NEW; END", false, "", "2,3,3", true},
    };
    for (const auto &c : cases) {
        // Each case starts from an empty table, removing rows of both kinds.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DELETE FROM engine.package"))) << c.name;
        // Staging and production are interface versions 4 and 3 of one engine.
        const QString staging = insert(*engines, QStringLiteral("scanner_4_linux"), QStringLiteral("2"), c.staging);
        const QString production = insert(*engines, QStringLiteral("scanner_3_linux"), QStringLiteral("1"),
                                          c.production);
        // A row of the other kind for the same engine in state 3, which activation must never
        // touch.
        const QString otherKind = insert(*databases, QStringLiteral("scanner_3_linux"), QStringLiteral("1"), 3);
        ASSERT_FALSE(staging.isEmpty() || production.isEmpty() || otherKind.isEmpty()) << c.name;
        if (c.trigger) {
            // The inner arg puts the production folder into the trigger body first, then the outer
            // arg puts the body into the function.
            ASSERT_TRUE(pg().exec(dbname, QStringLiteral("CREATE FUNCTION engine.refuse() RETURNS trigger "
                                                         "LANGUAGE plpgsql AS $$ %1 $$")
                                              .arg(QString::fromLatin1(c.trigger).arg(production))))
                << c.name;
            ASSERT_TRUE(pg().exec(dbname, QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON engine.package "
                                                         "FOR EACH ROW EXECUTE FUNCTION engine.refuse()")))
                << c.name;
        }
        // Chooses which folders are passed in, to cover a missing production folder, one folder
        // given twice, and the folders given in the wrong roles.
        const QString namedStaging = c.named == ProductionAsStaging ? production : staging;
        const QString namedProduction = c.named == StagingOnly     ? QString()
                                        : c.named == StagingTwice ? staging
                                                                  : production;

        QVariant result;
        QString error;
        // Arguments in the order the module takes them: instance, kind 0 for engines, staging
        // folder, production folder (empty for none).
        const QVariantList arguments{QVariant::fromValue(engines->instanceId()), QVariant::fromValue(quint8(0)),
                                     namedStaging, namedProduction};
        // The module call fails only in the trigger cases. A refused activation otherwise succeeds
        // with no rows.
        EXPECT_EQ(engines->runCommand(QStringLiteral("engine.activatePackage"), arguments, result, error), !c.fails)
            << c.name;
        QStringList answer;
        for (const QVariant &row : result.toList()) {
            const QVariantList columns = row.toList();
            const QString folder = columns.value(0).toString();
            answer.append(QStringLiteral("%1:%2")
                              .arg(folder == staging ? QStringLiteral("s") : folder == production ? QStringLiteral("p")
                                                                                                  : folder)
                              .arg(columns.value(1).toInt()));
        }
        EXPECT_EQ(answer.join(QLatin1Char(',')), c.answer) << c.name;

        // Through the store: the same command again answers only whether
        // the staging package was promoted, and a change marks the table.
        if (!c.answer.isEmpty()) {
            // Puts both packages back in their starting states so the store's call below meets the
            // same rows.
            ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE engine.package SET state = %1 WHERE folder = '%2';"
                                                         "UPDATE engine.package SET state = %3 WHERE folder = '%4'")
                                              .arg(c.staging)
                                              .arg(staging)
                                              .arg(c.production)
                                              .arg(production)))
                << c.name;
        }
        engines->takeChanged();
        test::LogCapture capture;
        // The store's call answers only whether staging was promoted.
        EXPECT_EQ(engines->activatePackage(namedStaging, namedProduction), c.promoted) << c.name;
        EXPECT_EQ(engines->changed(), c.promoted ? 1 : 0) << c.name;
        // The store logs code 252 exactly when the module call fails.
        EXPECT_EQ(capture.contains(252), c.fails) << c.name;
        // On any refusal, including a retire the trigger silently skipped, both packages keep
        // their states. So the staging package moves only when production moves too.
        EXPECT_EQ(QStringList({QString::number(engines->fetchPackageStateByFolder(staging)),
                               QString::number(engines->fetchPackageStateByFolder(production)),
                               QString::number(databases->fetchPackageStateByFolder(otherKind))})
                      .join(QLatin1Char(',')),
                  c.after)
            << c.name;
        if (c.trigger) {
            // CASCADE drops the trigger along with the function, so the next case can create both
            // again.
            ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DROP FUNCTION engine.refuse() CASCADE"))) << c.name;
        }
    }
}

TEST_F(PackageDatabasePgTest, ModuleRefusesAMalformedStateSet)
{
    ASSERT_FALSE(insert(*engines, QStringLiteral("scanner_3_linux"), QStringLiteral("1"), 3).isEmpty());
    // Each set is sent as the text argument of the module's toggle command.
    const QString sets[] = {QStringLiteral("3,9"), QStringLiteral("3, x"), QStringLiteral("{3}")};
    for (const QString &set : sets) {
        QVariant result;
        QString error;
        // Arguments: instance, kind 0, state set, engine key as stored, and the new state 9.
        const QVariantList arguments{QVariant::fromValue(engines->instanceId()), QVariant::fromValue(quint8(0)), set,
                                     QStringLiteral("scanner_linux"), QVariant::fromValue(quint8(9))};
        EXPECT_FALSE(engines->runCommand(QStringLiteral("engine.toggleEngineOnOff"), arguments, result, error))
            << set.toStdString();
    }
    // No refused call changed the engine's packages.
    EXPECT_FALSE(engines->isEngineDisabled(QStringLiteral("scanner_3_linux")));
}

// The accepted offer of an update source only ever rises; each answer is the
// row as it stands, whatever was offered.
TEST_F(PackageDatabasePgTest, AcceptedOfferOfASourceOnlyRises)
{
    using vrk::update::AcceptedOffer;
    // 64-character values of three different fills, standing for three documents' hashes.
    const QByteArray a(64, 'a'), b(64, 'b'), c(64, 'c');
    const QString source = QStringLiteral("https://updates.invalid/metadescriptor.yml");
    // Each step gives the source and offer passed in, and the row expected to stand afterwards.
    const struct
    {
        const char *what;
        QString source;
        AcceptedOffer offer;
        AcceptedOffer stored;
    } steps[] = {
        {"first offer", source, {5, a}, {5, a}},
        {"lower serial", source, {4, b}, {5, a}},
        {"same serial, other document", source, {5, b}, {5, a}},
        {"same offer again", source, {5, a}, {5, a}},
        {"higher serial", source, {6, c}, {6, c}},
        {"another source starts on its own", source + QStringLiteral("?mirror=2"), {1, b}, {1, b}},
        {"serial 0", QStringLiteral("https://other.invalid/"), {0, c}, {0, c}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        AcceptedOffer stored;
        QString error;
        // Fills stored with the row as it stands after the call, whether or not the offer was
        // taken.
        ASSERT_TRUE(AcceptedOffer::record(*engines, step.source, step.offer, &stored, &error)) << error.toStdString();
        // A lower serial, or the same serial with another hash, leaves the stored row as it was.
        // Only a higher serial replaces it.
        EXPECT_EQ(stored.serial, step.stored.serial);
        EXPECT_EQ(stored.contentHash, step.stored.contentHash);
    }
    // The table keeps 6 with a hash that starts with c for the first source. The query-string
    // variant is a separate source with its own row.
    EXPECT_EQ(sql(QStringLiteral("SELECT serial || ' ' || left(sha256, 1) FROM engine.accepted_offer "
                                 "WHERE source = '%1'").arg(source)),
              QStringLiteral("6 c"));

    // Not a digest: refused by the table, reported, nothing stored.
    AcceptedOffer stored;
    QString error;
    // A hash that is not 64 hex characters is refused, and the error text names the source.
    EXPECT_FALSE(AcceptedOffer::record(*engines, source, {7, "not hex"}, &stored, &error));
    EXPECT_TRUE(error.contains(source)) << error.toStdString();
}

} // namespace
