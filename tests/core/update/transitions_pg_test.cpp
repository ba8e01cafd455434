// Package state transitions of the core update pool on real package stores:
// the rows each transition leaves, what it answers, logs and audits; an
// activation that retires the old production package with its folder, or
// changes nothing at all when the store refuses part of it.

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/update/updatevocabulary.h"
#include "support/log_capture.h"

#include "core_pool_fixture.h"

#include <QFile>

#include <functional>

namespace {

using test::CorePoolFixture;
namespace PackageState = vrk::update::PackageState;

const QString kId = QStringLiteral("scanner_3_windows");
const QString kSubject = QStringLiteral("Scanner (windows)");

// Fixture for the transition tests: each test builds package rows of kId in the real store through
// addPackages, fires a transition from the test thread and then reads rows, folders, audit rows,
// pool fields and captured logs back.
class TransitionsTest : public CorePoolFixture
{
protected:
    TransitionsTest() : CorePoolFixture(QStringLiteral("transitions")) {}

    // Short names used only to keep the case tables below readable.
    static constexpr Kind E = Kind::Engine;
    static constexpr Kind D = Kind::Database;

    // One package of kId to create. state is stored as a plain int so a case can name a state by
    // its number, and statesOf reports it back the same way.
    struct Row
    {
        Kind kind;
        int state;
    };

    // The slot of each transition, reached through its signal from this
    // thread as the agent side reaches it.
    using Transition = std::function<void(test::TestCorePool &, bool *)>;

    // Each factory wraps one signal emission as a value so case tables can hold it. The Unwritten
    // cases show that a slot may leave *ok as it found it, so callers must preset ok to a value
    // that only a write would change.
    static Transition setEngineStaging()
    {
        return [](test::TestCorePool &p, bool *ok) { emit p.setEngineStaging_signal(kId, ok); };
    }
    static Transition setDatabaseStaging()
    {
        return [](test::TestCorePool &p, bool *ok) { emit p.setDatabaseStaging_signal(kId, ok); };
    }
    static Transition activateEngine()
    {
        return [](test::TestCorePool &p, bool *ok) { emit p.activateEngine_signal(kId, ok); };
    }
    static Transition activateDatabase()
    {
        return [](test::TestCorePool &p, bool *ok) { emit p.activateDatabase_signal(kId, ok); };
    }
    static Transition rollbackEngine()
    {
        return [](test::TestCorePool &p, bool *ok) { emit p.rollbackEngineState_signal(kId, ok); };
    }
    static Transition rollbackDatabase()
    {
        return [](test::TestCorePool &p, bool *ok) { emit p.rollbackDatabaseState_signal(kId, ok); };
    }
    // permanently is passed through to the slot. In the case table, true also records the version
    // in the pool's failed versions, while false records none.
    static Transition failEngine(bool permanently)
    {
        return [permanently](test::TestCorePool &p, bool *ok) { emit p.failEngine_signal(kId, permanently, ok); };
    }
    static Transition failDatabase(bool permanently)
    {
        return [permanently](test::TestCorePool &p, bool *ok) { emit p.failDatabase_signal(kId, permanently, ok); };
    }

    // Packages of kId, the n-th with version "<n+1>.0"; their folders.
    QStringList addPackages(const QVector<Row> &packages)
    {
        // Versions follow row order, so in {{E, 3}, {E, 2}} the first row is "1.0" and the second
        // "2.0". That is why the activation and failure audits of two-row cases name version 2.0.
        QStringList folders;
        for (int i = 0; i < packages.size(); ++i) {
            PackageSpec spec;
            spec.version = QStringLiteral("%1.0").arg(i + 1);
            folders.append(addPackage(packages[i].kind, kId, packages[i].state, spec));
        }
        return folders;
    }

    // Looks each row up by its folder and joins the states in row order, so {{E, 3}, {E, 2}} after
    // an activation reads "4,3". If folders is shorter than packages, value(i) yields an empty
    // folder for the missing rows.
    QString statesOf(const QVector<Row> &packages, const QStringList &folders)
    {
        QStringList states;
        for (int i = 0; i < packages.size(); ++i)
            states.append(QString::number(stateOf(packages[i].kind, folders.value(i))));
        return states.join(QLatin1Char(','));
    }

    // The failed versions the pool holds, as "engine=<v>" and "database=<v>".
    QString failedVersions()
    {
        // Read on the pool's thread through onPool. Engine entries come before database entries,
        // each written as "kind:id=version", for example "engine:scanner_3_windows=2.0". A pool
        // holding none gives "", which most cases expect.
        QStringList out;
        onPool([&] {
            for (auto it = pool->engineFailedVersions.cbegin(); it != pool->engineFailedVersions.cend(); ++it)
                out.append(QStringLiteral("engine:%1=%2").arg(it.key(), it.value()));
            for (auto it = pool->databaseFailedVersions.cbegin(); it != pool->databaseFailedVersions.cend(); ++it)
                out.append(QStringLiteral("database:%1=%2").arg(it.key(), it.value()));
        });
        return out.join(QLatin1Char(';'));
    }

    // Audit rows as "subject|kind|code|message"; category and user checked
    // on the way.
    QStringList audits()
    {
        // Keeps columns 1 to 4 joined by '|'. Columns 0 and 5 must hold "update" and "localhost"
        // for every row, and a failing row is still returned so the caller's comparison also
        // reports it.
        QStringList out;
        for (const QStringList &row : auditRows()) {
            EXPECT_EQ(row.value(0), "update");
            EXPECT_EQ(row.value(5), "localhost");
            out.append(QStringList({row.value(1), row.value(2), row.value(3), row.value(4)}).join(QLatin1Char('|')));
        }
        return out;
    }

    void clearTables()
    {
        // Deletes every package row and every audit row in one statement. The pool's failed
        // versions are then cleared on its own thread so that no case sees another case's entries;
        // the pool's stats are left as they are.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DELETE FROM engine.package; DELETE FROM auditlog.log")));
        onPool([&] {
            pool->engineFailedVersions.clear();
            pool->databaseFailedVersions.clear();
        });
    }

    // Absolute path of a package folder under the base folder of its kind; used to check on disk
    // whether a folder was removed or kept.
    QString packagePath(Kind kind, const QString &folder) { return baseDir(kind).absoluteFilePath(folder); }
};

TEST_F(TransitionsTest, EachTransitionMovesItsPackage)
{
    // Unwritten marks transitions that must not touch *ok at all, which is checked from both
    // starting values.
    enum class Ok { False, True, Unwritten };
    // before lists the rows of kId with their starting states. after lists their expected states
    // in the same order. logs lists the ids from lines that must appear, and every other id in
    // lines must be absent.
    const struct
    {
        const char *name;
        TransitionsTest::Transition transition;
        // Adds a disabled engine package behind the rows, which stays so.
        bool disabled;
        QVector<TransitionsTest::Row> before;
        const char *after;
        Ok ok;
        QList<quint64> logs;
        QStringList audit;
        // The pool's failed versions afterwards.
        const char *failed;
    } cases[] = {
        {"engine to staging", setEngineStaging(), false, {{E, 1}}, "2", Ok::True, {}, {}, ""},
        {"engine to staging, none downloaded", setEngineStaging(), false, {{E, 3}}, "3", Ok::False, {288}, {}, ""},
        {"engine to staging, disabled engine", setEngineStaging(), true, {{E, 1}}, "2", Ok::True, {}, {}, ""},
        {"database to staging", setDatabaseStaging(), false, {{D, 1}}, "2", Ok::True, {}, {}, ""},
        {"database to staging, none downloaded", setDatabaseStaging(), false, {{D, 2}}, "2", Ok::False, {414}, {},
         ""},

        {"engine activated over production", activateEngine(), false, {{E, 3}, {E, 2}}, "4,3", Ok::True, {},
         {"Scanner (windows)|engine|0|Activated version 2.0"}, ""},
        {"first engine activated", activateEngine(), false, {{E, 2}}, "3", Ok::True, {},
         {"Scanner (windows)|engine|0|Activated version 1.0"}, ""},
        {"engine activated, none in staging", activateEngine(), false, {{E, 3}, {E, 1}}, "3,1", Ok::False, {286}, {},
         ""},
        {"engine activated, disabled engine", activateEngine(), true, {{E, 3}, {E, 2}}, "3,2", Ok::Unwritten, {}, {},
         ""},
        {"database activated over production", activateDatabase(), false, {{D, 3}, {D, 2}}, "4,3", Ok::True, {},
         {"Scanner (windows)|database|0|Activated version 2.0"}, ""},
        {"database activated, none in staging", activateDatabase(), false, {{D, 3}}, "3", Ok::False, {412}, {}, ""},
        {"database activated, disabled engine rolls back", activateDatabase(), true, {{D, 3}, {D, 2}}, "3,1",
         Ok::True, {}, {}, ""},
        {"database activated, disabled engine, none in staging", activateDatabase(), true, {{D, 3}}, "3", Ok::False,
         {471}, {}, ""},
        {"database activated for a permanently failed engine", activateDatabase(), false, {{E, 6}, {D, 2}}, "1,3",
         Ok::True, {987}, {"Scanner (windows)|database|0|Activated version 2.0"}, ""},
        {"permanently failed engine reset without staging database", activateDatabase(), false, {{E, 6}, {D, 3}},
         "1,3", Ok::False, {987, 412}, {}, ""},

        {"engine rolled back", rollbackEngine(), false, {{E, 2}}, "1", Ok::True, {}, {}, ""},
        {"engine rolled back, none in staging", rollbackEngine(), false, {{E, 1}}, "1", Ok::False, {470}, {}, ""},
        {"engine rolled back, disabled engine", rollbackEngine(), true, {{E, 2}}, "2", Ok::Unwritten, {}, {}, ""},
        {"database rolled back", rollbackDatabase(), false, {{D, 2}}, "1", Ok::True, {}, {}, ""},
        {"database rolled back, none in staging", rollbackDatabase(), false, {{D, 3}}, "3", Ok::False, {471}, {}, ""},
        {"database rolled back, disabled engine", rollbackDatabase(), true, {{D, 2}}, "1", Ok::True, {}, {}, ""},

        {"engine failed for now", failEngine(false), false, {{E, 3}, {E, 2}}, "3,5", Ok::True, {},
         {"Scanner (windows)|engine|2|Activation failed, version 2.0"}, ""},
        {"engine failed for good", failEngine(true), false, {{E, 3}, {E, 2}}, "3,6", Ok::True, {},
         {"Scanner (windows)|engine|2|Activation failed, version 2.0"}, "engine:scanner_3_windows=2.0"},
        {"engine failed, none in staging", failEngine(true), false, {{E, 1}}, "1", Ok::False, {287}, {}, ""},
        {"engine failed, disabled engine", failEngine(true), true, {{E, 2}}, "2", Ok::Unwritten, {}, {}, ""},
        {"database failed for now", failDatabase(false), false, {{D, 2}}, "5", Ok::True, {},
         {"Scanner (windows)|database|1|Activation failed, version 1.0"}, ""},
        {"database failed for good", failDatabase(true), false, {{D, 2}}, "6", Ok::True, {},
         {"Scanner (windows)|database|1|Activation failed, version 1.0"}, "database:scanner_3_windows=1.0"},
        {"database failed, none in staging", failDatabase(true), false, {{D, 1}}, "1", Ok::False, {413}, {}, ""},
        {"database failed, disabled engine rolls back", failDatabase(true), true, {{D, 2}}, "1", Ok::True, {}, {},
         ""},
    };
    // Every log id any case may produce, with the level and message it must carry. Each case
    // checks each entry: present with exactly these values, or absent.
    const struct
    {
        quint64 id;
        int level;
        const char *message;
    } lines[] = {
        {286, Log::LevelInfo, "No engine with given id in staging stage to activate"},
        {287, Log::LevelInfo, "No engine with given id in staging stage to set to failed"},
        {288, Log::LevelInfo, "No engine with given id in downloaded state to staging"},
        {412, Log::LevelInfo, "No database with given id in staging stage to activate"},
        {413, Log::LevelInfo, "No database with given id in staging stage to set to failed"},
        {414, Log::LevelInfo, "No database with given id in downloaded state to staging"},
        {470, Log::LevelInfo, "No engine with given id in staging stage to set to downloaded"},
        {471, Log::LevelInfo, "No database with given id in staging stage to set to downloaded"},
        {987, Log::LevelDebug, "New database is activated for permanently failed engine, reset state to downloaded"},
    };
    for (const auto &c : cases) {
        clearTables();
        QVector<Row> rows = c.before;
        // The disabled engine row is appended after the case's rows, so its state is the last one
        // that statesOf reports.
        if (c.disabled)
            rows.append({E, PackageState::Disabled});
        const QStringList folders = addPackages(rows);
        // The disabled row's state reads as 9 both before and after, so ",9" is appended to the
        // case's expected states.
        const QString after = QString::fromLatin1(c.after) + (c.disabled ? QStringLiteral(",9") : QString());

        test::LogCapture capture;
        // An unwritten answer keeps either starting value.
        const QList<bool> starts = c.ok == Ok::Unwritten ? QList<bool>{true, false} : QList<bool>{c.ok == Ok::False};
        for (const bool start : starts) {
            bool ok = start;
            c.transition(*pool, &ok);
            if (c.ok == Ok::Unwritten)
                EXPECT_EQ(ok, start) << c.name;
            else
                EXPECT_EQ(ok, c.ok == Ok::True) << c.name;
        }

        // Checked once after all runs, so for Unwritten cases the second run must not have moved
        // anything either.
        EXPECT_EQ(statesOf(rows, folders), after) << c.name;
        EXPECT_EQ(audits(), c.audit) << c.name;
        EXPECT_EQ(failedVersions(), c.failed) << c.name;
        for (const auto &line : lines) {
            const auto got = capture.find(line.id);
            // Presence must match c.logs exactly; an unexpected id fails the case just as a
            // missing one does.
            EXPECT_EQ(got.has_value(), c.logs.contains(line.id)) << c.name << ": " << line.id;
            if (!got)
                continue;
            EXPECT_EQ(got->level, line.level) << c.name;
            EXPECT_EQ(got->category, "core.update") << c.name;
            EXPECT_EQ(got->message, line.message) << c.name;
            // Each of these lines carries the package id as its only field.
            EXPECT_EQ(got->fields, Log::LogFields({{"id", kId}})) << c.name;
        }
    }
}

TEST_F(TransitionsTest, ActivationRetiresTheOldPackageWithItsFolder)
{
    const struct
    {
        Kind kind;
        TransitionsTest::Transition transition;
        const char *audit;
    } cases[] = {
        {E, activateEngine(), "Scanner (windows)|engine|0|Activated version 2.0"},
        {D, activateDatabase(), "Scanner (windows)|database|0|Activated version 2.0"},
    };
    for (const auto &c : cases) {
        clearTables();
        // Production first, so folders[0] is the package to retire and folders[1] the one to
        // promote.
        const QVector<Row> rows{{c.kind, PackageState::Production}, {c.kind, PackageState::Staging}};
        const QStringList folders = addPackages(rows);
        // Path of the retired package's descriptor, read before and after the activation through
        // the same lookup.
        const QString oldDescriptor = packagePath(c.kind, folders[0]) + QStringLiteral("/packagedescriptor.yml");
        // Cached, as the pool's readers leave it.
        ASSERT_EQ(vrk::update::descriptorFor(oldDescriptor, false)->packageVersion, "1.0");

        test::LogCapture capture;
        bool ok = false;
        c.transition(*pool, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(statesOf(rows, folders), "4,3");
        // The retired package's folder is removed from disk, while the promoted package's folder
        // stays.
        EXPECT_FALSE(QFileInfo::exists(packagePath(c.kind, folders[0])));
        EXPECT_TRUE(QFileInfo(packagePath(c.kind, folders[1])).isDir());
        // Forgotten with its folder: it is read again, and it is gone.
        EXPECT_THROW(vrk::update::descriptorFor(oldDescriptor, false), vrk::Exception);
        EXPECT_EQ(audits(), QStringList{QString::fromLatin1(c.audit)});
        // These are the warnings for a failed folder removal, as
        // RetiredFolderIsDeletedOnlyInsideItsPackageFolder shows; a removal that succeeds must log
        // neither.
        EXPECT_FALSE(capture.contains(1792));
        EXPECT_FALSE(capture.contains(1793));
    }
}

TEST_F(TransitionsTest, ActivationDropsTheStatisticsOfItsKindAndEngine)
{
    const QString other = QStringLiteral("other_1_windows");
    // Gives both kId and another id an entry in all four pool maps, so the test can tell dropping
    // only kId apart from clearing a whole map.
    const auto seed = [&] {
        onPool([&] {
            for (const QString &id : {kId, other}) {
                pool->engineStats[id][QStringLiteral("1.0")] = {2, 1};
                pool->databaseStats[id][QStringLiteral("1.0")] = {1, 0};
                pool->engineFailedVersions[id] = QStringLiteral("0.9");
                pool->databaseFailedVersions[id] = QStringLiteral("0.8");
            }
        });
    };
    // The ids left in the engine counts, engine failed versions, database
    // counts and database failed versions.
    const auto left = [&] {
        QStringList out;
        onPool([&] {
            out << pool->engineStats.keys().join(QLatin1Char('+'))
                << pool->engineFailedVersions.keys().join(QLatin1Char('+'))
                << pool->databaseStats.keys().join(QLatin1Char('+'))
                << pool->databaseFailedVersions.keys().join(QLatin1Char('+'));
        });
        return out.join(QLatin1Char(','));
    };
    // Keys come sorted.
    const QString both = other + QLatin1Char('+') + kId;
    // Engine activation must drop kId from the engine counts and engine failed versions only,
    // leaving both ids in the database maps; database activation does the reverse.
    const struct
    {
        Kind kind;
        TransitionsTest::Transition transition;
        QString left;
    } cases[] = {
        {E, activateEngine(), QStringList({other, other, both, both}).join(QLatin1Char(','))},
        {D, activateDatabase(), QStringList({both, both, other, other}).join(QLatin1Char(','))},
    };
    for (const auto &c : cases) {
        clearTables();
        // Seeded after clearTables, which would otherwise empty the failed versions again.
        seed();
        // A single staging package with no production row, so the activation has nothing to
        // retire.
        addPackages({{c.kind, PackageState::Staging}});
        bool ok = false;
        c.transition(*pool, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(left(), c.left);
    }
}

TEST_F(TransitionsTest, RefusedStoreChangeLeavesPackagesFoldersAndRecords)
{
    // The trigger refuses any change to the row of the folder it names.
    const struct
    {
        const char *name;
        TransitionsTest::Transition transition;
        QVector<TransitionsTest::Row> rows;
        // With index 1 in the promotion case, only the staging row's update is refused. Yet
        // statesOf must still equal before, so the production row's retirement is undone too and
        // nothing is left half done.
        int refused; // index of the row whose change fails
    } cases[] = {
        {"engine activation, retire refused", activateEngine(), {{E, 3}, {E, 2}}, 0},
        {"engine activation, promotion refused", activateEngine(), {{E, 3}, {E, 2}}, 1},
        {"database activation, retire refused", activateDatabase(), {{D, 3}, {D, 2}}, 0},
        {"engine failure", failEngine(true), {{E, 2}}, 0},
        {"database failure", failDatabase(true), {{D, 2}}, 0},
        {"engine to staging", setEngineStaging(), {{E, 1}}, 0},
        {"engine rollback", rollbackEngine(), {{E, 2}}, 0},
    };
    for (const auto &c : cases) {
        clearTables();
        const QStringList folders = addPackages(c.rows);
        const QString before = statesOf(c.rows, folders);
        // The trigger aborts any UPDATE of the row whose old folder is the chosen one; the folder
        // text is spliced into the SQL.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("CREATE FUNCTION engine.refuse() RETURNS trigger LANGUAGE "
                                                     "plpgsql AS $$ BEGIN IF OLD.folder = '%1' THEN RAISE "
                                                     "EXCEPTION 'refused'; END IF; RETURN NEW; END $$;"
                                                     "CREATE TRIGGER refuse BEFORE UPDATE ON engine.package FOR "
                                                     "EACH ROW EXECUTE FUNCTION engine.refuse()")
                                          .arg(folders[c.refused])))
            << c.name;
        // Seeded so the test can show that a refused transition keeps the counts: one kId entry in
        // each map, two in all.
        onPool([&] {
            pool->engineStats[kId][QStringLiteral("1.0")] = {1, 0};
            pool->databaseStats[kId][QStringLiteral("1.0")] = {1, 0};
        });

        // Starts true, so the expected false must actually be written by the slot.
        bool ok = true;
        c.transition(*pool, &ok);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(statesOf(c.rows, folders), before) << c.name;
        // Every package folder must still be on disk, including the one an accepted activation
        // would have removed.
        for (int i = 0; i < c.rows.size(); ++i)
            EXPECT_TRUE(QFileInfo(packagePath(c.rows[i].kind, folders[i])).isDir()) << c.name << " " << i;
        EXPECT_EQ(audits(), QStringList()) << c.name;
        EXPECT_EQ(failedVersions(), "") << c.name;
        int stats = 0;
        onPool([&] { stats = pool->engineStats.size() + pool->databaseStats.size(); });
        EXPECT_EQ(stats, 2) << c.name;
        // Dropped at the end of each case, because the next case's CREATE FUNCTION would fail
        // while engine.refuse still exists.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DROP TRIGGER refuse ON engine.package;"
                                                     "DROP FUNCTION engine.refuse()")))
            << c.name;
    }
}

TEST_F(TransitionsTest, RetiredFolderIsDeletedOnlyInsideItsPackageFolder)
{
    // A row naming a folder outside the package folder: the activation is
    // stored, nothing outside goes, and the failed deletion is logged.
    const struct
    {
        Kind kind;
        TransitionsTest::Transition transition;
        quint64 logId;
        const char *message;
    } cases[] = {
        {E, activateEngine(), 1792, "Removing package folder failed"},
        {D, activateDatabase(), 1793, "Removing database folder failed"},
    };
    // A folder with content outside the package folders; it must survive the activation.
    const QString victim = root.filePath(QStringLiteral("victim"));
    ASSERT_TRUE(QDir().mkpath(victim + QStringLiteral("/sub")));
    // Stored as the production row's folder, this relative name points one level above the kind's
    // base folder.
    const QString named = QStringLiteral("../victim");
    for (const auto &c : cases) {
        clearTables();
        const QVector<Row> rows{{c.kind, PackageState::Production}, {c.kind, PackageState::Staging}};
        const QStringList folders = addPackages(rows);
        // Rewrites the production row's folder, which is folders[0], for either kind, since both
        // kinds' rows live in engine.package.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE engine.package SET folder = '%1' WHERE folder = '%2'")
                                          .arg(named, folders[0])));

        test::LogCapture capture;
        bool ok = false;
        c.transition(*pool, &ok);
        EXPECT_TRUE(ok);
        // The row is looked up by its new folder name; the store change goes through even though
        // the folder removal fails.
        EXPECT_EQ(stateOf(c.kind, named), PackageState::Removed);
        EXPECT_EQ(stateOf(c.kind, folders[1]), PackageState::Production);
        EXPECT_TRUE(QFileInfo(victim + QStringLiteral("/sub")).isDir());
        const auto line = capture.find(c.logId);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, Log::LevelWarning);
        EXPECT_EQ(line->category, "core.update");
        EXPECT_EQ(line->message, c.message);
        // The logged folder is the base folder joined with the name as stored, without resolving
        // "..".
        EXPECT_EQ(line->fields, Log::LogFields({{"folder", baseDir(c.kind).absoluteFilePath(named)}}));
    }
}

// Calls the pool method directly on its thread instead of through a signal. Only the production
// row is retired; the downloaded package keeps its row and its folder.
TEST_F(TransitionsTest, RetiringByEngineIdRemovesTheProductionPackage)
{
    const QVector<Row> rows{{E, PackageState::Production}, {E, PackageState::Downloaded}};
    const QStringList folders = addPackages(rows);
    onPool([&] { pool->retireProductionEngine(kId); });
    EXPECT_EQ(statesOf(rows, folders), "4,1");
    EXPECT_FALSE(QFileInfo::exists(packagePath(E, folders[0])));
    EXPECT_TRUE(QFileInfo(packagePath(E, folders[1])).isDir());

    // Without a production package nothing changes.
    onPool([&] { pool->retireProductionEngine(kId); });
    EXPECT_EQ(statesOf(rows, folders), "4,1");
    EXPECT_TRUE(QFileInfo(packagePath(E, folders[1])).isDir());
}

} // namespace
