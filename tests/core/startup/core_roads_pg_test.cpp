// The Core's roads through the core modes with a real PostgreSQL service and
// a real migration thread on a throwaway cluster; the components are the
// recording stand-ins.

#include "common/base/coreapplication.h"
#include "common/base/exception.h"
#include "common/base/jsonutils.h"
#include "common/crypto/passwordkey.h"
#include "common/sql/dbschemas.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/migrationthread.h"
#include "core/startup/core.h"
#include "core/startup/recording_core_parts.h"
#include "platform/postgres/machineidentity.h"
#include "support/log_capture.h"
#include "support/pg_cluster.h"
#include "support/program_run.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

using test::RecordingCoreParts;
using vrk::core::Core;
using vrk::core::CoreConfigLoader;
using vrk::core::MigrationThread;
using vrk::core::PostgresInfo;

// Log number written when a saved-settings signal is ignored; the tests look it up in the captured
// log.
constexpr quint64 kIgnoredSave = 7246;
// A first set-up runs the whole schema; generous under parallel load.
constexpr int kMigrationWaitMs = 120000;

// The one cluster shared by every test in the process, so each test works in its own database.
test::PgCluster &pg()
{
    return test::PgClusterEnvironment::cluster();
}

// Runs at static initialisation only to register the environment; gtest takes ownership of it.
const auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// The migration thread with the given programs in place of the
// installation's.
class ProgramMigrationThread : public MigrationThread
{
public:
    // Keeps the real migration logic but runs the given programs, which lets a test put a failing
    // script in place.
    ProgramMigrationThread(const vrk::AssetMap *assets, bool needUpgrade, bool firstSetup, PostgresInfo info,
                           QString migrate, QString upgrade)
        : MigrationThread(assets, needUpgrade, firstSetup, std::move(info)),
          m_migrate(std::move(migrate)),
          m_upgrade(std::move(upgrade))
    {
    }

protected:
    // The loader is ignored, so the paths hold whatever the installation's configuration says.
    QString migrateProgram(const CoreConfigLoader &) const override { return m_migrate; }
    QString upgradeProgram(const CoreConfigLoader &) const override { return m_upgrade; }

private:
    QString m_migrate;
    QString m_upgrade;
};

// Reports success, then keeps running until asked to stop (a minute at
// most), as a migration whose thread is slow to end.
class LingeringMigrationThread : public MigrationThread
{
public:
    // The base flags and empty PostgresInfo go unused, because run is replaced entirely.
    LingeringMigrationThread(const vrk::AssetMap *assets, std::atomic<bool> &ended)
        : MigrationThread(assets, false, true, PostgresInfo()), m_ended(ended)
    {
    }

protected:
    void run() override
    {
        // Success is reported before any waiting, so the Core carries on to mode 0 while the
        // thread is still alive.
        emit migration_done(true);
        // At most 6000 × 10 ms, a minute; an interruption request is seen within 10 ms.
        for (int i = 0; i < 6000 && !isInterruptionRequested(); ++i)
            msleep(10);
        m_ended = true;
    }

private:
    // Refers to the TestCore's atomic, so the TestCore must outlive the thread.
    std::atomic<bool> &m_ended;
};

class TestCore : public Core
{
public:
    TestCore(std::unique_ptr<vrk::core::CoreParts> parts, const vrk::AssetMap *assets, QString upgradeProgram,
             QString migrateProgram)
        : Core(std::move(parts)), m_assets(assets), m_upgrade(std::move(upgradeProgram)),
          m_migrate(std::move(migrateProgram))
    {
    }

    int migrationThreads() const { return m_made; }
    void lingerMigration() { m_linger = true; }
    bool lingeringEnded() const { return m_lingerEnded; }

protected:
    // Each call counts, even one that returns a lingering thread, so migrationThreads tells how
    // many migrations the Core began.
    MigrationThread *newMigrationThread(bool needUpgrade, bool firstSetup, const PostgresInfo &info) override
    {
        ++m_made;
        if (m_linger)
            return new LingeringMigrationThread(m_assets, m_lingerEnded);
        return new ProgramMigrationThread(m_assets, needUpgrade, firstSetup, info, m_migrate, m_upgrade);
    }

private:
    const vrk::AssetMap *m_assets;
    QString m_upgrade;
    QString m_migrate;
    int m_made = 0;
    bool m_linger = false;
    // Atomic because the migration thread writes it while the test thread reads it.
    std::atomic<bool> m_lingerEnded{false};
};

// The defaults describe an installation set up before, with no upgrade pending and a good upgrade
// status: the direct road.
struct Record
{
    bool firstSetup = false;
    bool needUpgrade = false;
    bool upgradeStatus = true;
};

class CoreRoadsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0711);
        QDir().mkpath(dataFolder());
        // A fixed identifier for every test; TearDown passes nullopt to lift it again.
        vrk::platform::replaceMachineIdentifier(QStringLiteral("ABCDEFGHIJKLMNOP"));
        test::writeProductSettings(m_dir.path(), dataFolder());
        // Reads the ini file that writeProductSettings just wrote; m_settings later gives the key
        // and connection-information file paths.
        QSettings source(m_dir.filePath(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Korvan\\Velmora")),
                         QSettings::IniFormat);
        m_settings = std::make_unique<CoreConfigLoader>(source);
    }

    void TearDown() override
    {
        m_core.reset();
        vrk::platform::replaceMachineIdentifier(std::nullopt);
    }

    // The Core over recording parts; upgradeProgram replaces the upgrade
    // program of its migrations.
    void makeCore(const QString &upgradeProgram = QStringLiteral(UPGRADE_DB_PROGRAM),
                  const QString &migrateProgram = QStringLiteral(MIGRATE_DB_PROGRAM))
    {
        auto owned = std::make_unique<RecordingCoreParts>();
        m_parts = owned.get();
        m_parts->setSettings(m_settings.get());
        // Taken before the move, since owned is empty afterwards.
        const vrk::AssetMap *assets = &owned->assets();
        m_core = std::make_unique<TestCore>(std::move(owned), assets, upgradeProgram, migrateProgram);
        // Recording the signal in the parts' log lets tests place it among the other operations,
        // as the check after initModuleDone_signal does.
        QObject::connect(m_core.get(), &Core::initModuleDone_signal,
                         [this] { m_parts->record(QStringLiteral("initModuleDone_signal")); });
    }

    QString dataFolder() const { return m_dir.filePath(QStringLiteral("data")); }

    // A new database name; the migration program creates it.
    static QString freshDatabase()
    {
        // The counter lives for the whole process, so no two tests share a database on the shared
        // cluster.
        static int counter = 0;
        return QStringLiteral("roads_%1").arg(++counter);
    }

    // The connection-information file, written as the installer does. The
    // database of an installation set up before is there, every schema at
    // this build's version, as such a start's schema check reads it.
    void writeRecord(const QString &dbname, const Record &record)
    {
        // Only a non-first-setup record gets a prepared database, and only when the name is new;
        // on first set-up the migration program creates it.
        if (!record.firstSetup && pg().query(QStringLiteral("postgres"),
                                             QStringLiteral("SELECT 1 FROM pg_database WHERE datname = '%1'").arg(dbname))
                                      .isEmpty()) {
            ASSERT_TRUE(pg().createDatabase(dbname)) << pg().lastError().toStdString();
            QString schemas;
            // Each schema of version above 0 gets a schema_version table holding that version, so
            // the start's schema check finds nothing to do.
            for (const vrk::sql::DbSchema &schema : vrk::sql::kDbSchemas)
                if (schema.version > 0)
                    schemas += QStringLiteral("CREATE SCHEMA %1; CREATE TABLE %1.schema_version (version integer);"
                                              " INSERT INTO %1.schema_version VALUES (%2);")
                                   .arg(QLatin1String(schema.name))
                                   .arg(schema.version);
            ASSERT_TRUE(pg().exec(dbname, schemas)) << pg().lastError().toStdString();
        }
        // Each arg fills the lowest remaining placeholders: the port fills %1, then user, password
        // and dbname fill %2 to %4, then the three flags fill %5 to %7 as true or false.
        const QString json =
            QStringLiteral(R"({"host":"127.0.0.1","port":%1,"user":"%2","password":"%3","type":"remote",)"
                           R"("dbname":"%4","instance_name":"inst01",)"
                           R"("private_password":"0123456789abcdef0123456789abcdef",)"
                           R"("postgres_first_setup":%5,"is_need_db_upgrade":%6,"upgrade_v2_status":%7})")
                .arg(pg().port())
                .arg(pg().user(), pg().password(), dbname)
                .arg(record.firstSetup ? "true" : "false", record.needUpgrade ? "true" : "false",
                     record.upgradeStatus ? "true" : "false");
        // The program takes the directory as its argument and the JSON on standard input; closing
        // the write channel ends that input so it can finish.
        QProcess tool;
        tool.start(QStringLiteral(POSTGRES_INFO_PROGRAM), {m_dir.path()});
        ASSERT_TRUE(tool.waitForStarted());
        tool.write(json.toUtf8());
        tool.closeWriteChannel();
        ASSERT_TRUE(tool.waitForFinished(30000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    // Decrypts the file with the key file named in the settings; an unopenable file gives an empty
    // map, so lookups give invalid variants that compare unequal to QVariant(true).
    QVariantMap readRecord() const
    {
        vrk::PasswordKey key;
        key.setKeyFile(m_settings->postgresKeyFilePath());
        QFile file(m_settings->postgresInfoFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return vrk::jsonToVariantMap(key.decrypt(file.readAll()));
    }

    // A program that fails at once, in place of the upgrade program.
    QString failingProgram()
    {
        const QString path = m_dir.filePath(QStringLiteral("failing-upgrade"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Writes to standard error and exits with 1, which is the failure the migration thread
        // sees.
        file.write("#!/bin/sh\necho 'upgrade refused' >&2\nexit 1\n");
        file.close();
        // Owner execute permission lets the migration thread run the script directly through its
        // shebang line.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // Emits the saved-settings signal from another thread, as the REST
    // handler does.
    void emitSaved(int times = 1)
    {
        vrk::GlobalAsset *asset = &m_parts->globalAsset();
        // Emitting from a separate thread matches the REST handler; join waits only for the
        // emissions, and what the Core does in response is observed by polling afterwards.
        std::thread([asset, times] {
            for (int i = 0; i < times; ++i)
                emit asset->savePgConfigurationDone_signal(true);
        }).join();
    }

    bool waitForStart(int msecs = 30000)
    {
        // componentO is the last step of a completed start, so its first record marks the end of
        // it.
        return test::waitUntil([this] { return m_parts->count(QStringLiteral("componentO")) > 0; }, msecs);
    }

    QStringList schemasOf(const QString &dbname)
    {
        QStringList names;
        for (const QStringList &row :
             pg().query(dbname, QStringLiteral("SELECT schema_name FROM information_schema.schemata")))
            names << row.value(0);
        return names;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<CoreConfigLoader> m_settings;
    RecordingCoreParts *m_parts = nullptr;
    std::unique_ptr<TestCore> m_core;
};

TEST_F(CoreRoadsTest, DirectRoadStartsEverythingWithTheFrontEnd)
{
    const QString db = freshDatabase();
    writeRecord(db, {});
    makeCore();

    // With a default record there is no set-up and no upgrade, so the Core goes straight to mode 0
    // without a migration thread or restricted paths.
    m_core->initPostgresService();
    m_core->initMigrationMode_slot();

    EXPECT_EQ(m_core->coreMode(), 0);
    EXPECT_EQ(m_core->migrationThreads(), 0);
    EXPECT_EQ(m_parts->count(QStringLiteral("setRestrictedUrls")), 0);
    EXPECT_EQ(m_parts->databaseInfo().value(QStringLiteral("dbname")).toString(), db);
    EXPECT_EQ(m_parts->names().last(), QStringLiteral("componentO"));
    // The front end starts with the listed threads.
    const QString frontEnd = QStringLiteral("frontEnd");
    // running lists what was running when each operation was recorded: the front end is up by
    // initModuleDone_signal but not yet during componentR.
    EXPECT_TRUE(m_parts->operation(QStringLiteral("initModuleDone_signal")).running.contains(frontEnd));
    EXPECT_FALSE(m_parts->operation(QStringLiteral("componentR")).running.contains(frontEnd));
    EXPECT_EQ(readRecord().value(QStringLiteral("upgrade_v2_status")), QVariant(true));

    m_core->stop();
    // Stop must bring down every part that the start brought up.
    EXPECT_TRUE(m_parts->running().isEmpty());
}

TEST_F(CoreRoadsTest, FirstSetupMigratesInModeOneThenStarts)
{
    const QString db = freshDatabase();
    Record record;
    record.firstSetup = true;
    writeRecord(db, record);
    makeCore();

    m_core->initPostgresService();
    m_core->initMigrationMode_slot();

    // First set-up holds the Core in mode 1, with only mode 1's paths open, while one migration
    // runs.
    EXPECT_EQ(m_core->coreMode(), 1);
    EXPECT_EQ(m_parts->restrictedUrls(), Core::allowedPaths(1));
    EXPECT_EQ(m_core->migrationThreads(), 1);
    EXPECT_EQ(m_parts->names().last(), QStringLiteral("setRestrictedUrls"));
    // The front end and the listed threads serve the migration.
    EXPECT_TRUE(test::waitUntil([this] { return m_parts->running().contains(QStringLiteral("frontEnd")); }));

    // The longer wait covers a first migration of the whole schema.
    ASSERT_TRUE(waitForStart(kMigrationWaitMs)) << m_parts->names().join(',').toStdString();
    EXPECT_EQ(m_core->coreMode(), 0);
    EXPECT_EQ(m_parts->operation(QStringLiteral("setupDatabaseModules")).coreMode, 0);
    EXPECT_TRUE(m_parts->restrictedUrls().isEmpty());
    const QStringList ran = m_parts->names();
    // The reload comes right after initModuleDone_signal, one index later, with no other operation
    // between.
    EXPECT_EQ(ran.indexOf(QStringLiteral("reloadConfigAndResetRestrictedUrl")),
              ran.indexOf(QStringLiteral("initModuleDone_signal")) + 1);
    // The migration program, not writeRecord, created this database and its setup schema.
    EXPECT_TRUE(schemasOf(db).contains(QStringLiteral("setup"))) << schemasOf(db).join(',').toStdString();
    const QVariantMap stored = readRecord();
    EXPECT_EQ(stored.value(QStringLiteral("upgrade_v2_status")), QVariant(true));
    // After a successful set-up the stored record no longer asks for an upgrade.
    EXPECT_EQ(stored.value(QStringLiteral("is_need_db_upgrade")), QVariant(false));
}

TEST_F(CoreRoadsTest, MigrationThreadStillRunningIsKeptUntilStop)
{
    Record record;
    record.firstSetup = true;
    writeRecord(freshDatabase(), record);
    makeCore();
    m_core->lingerMigration();

    m_core->initPostgresService();
    m_core->initMigrationMode_slot();
    ASSERT_TRUE(waitForStart()) << m_parts->names().join(',').toStdString();
    EXPECT_EQ(m_core->coreMode(), 0);
    // The start has finished while the migration thread is still running.
    EXPECT_FALSE(m_core->lingeringEnded());

    m_core->stop();
    // Checked straight after stop with no waiting, so stop must interrupt the thread and wait for
    // it to end.
    EXPECT_TRUE(m_core->lingeringEnded());
}

TEST_F(CoreRoadsTest, UpgradeStatusFalseStopsBeforeAnyModeChange)
{
    Record record;
    record.upgradeStatus = false;
    writeRecord(freshDatabase(), record);
    makeCore();
    // Mode 2 first, so the check below can show that the refused start changed neither the mode
    // nor the parts.
    m_core->initNoDBMode_slot();
    // Counted after mode 2 is set up, so any operation the refused start performed would raise the
    // count.
    const int before = m_parts->operations().size();

    try {
        m_core->initMigrationMode_slot(true);
        ADD_FAILURE() << "no exception";
    } catch (const vrk::Exception &e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Cannot start the service, something went wrong with the upgrade process"));
    }

    EXPECT_EQ(m_core->coreMode(), 2);
    EXPECT_EQ(m_core->migrationThreads(), 0);
    EXPECT_EQ(m_parts->operations().size(), before);
}

TEST_F(CoreRoadsTest, FailedUpgradeStoresItsStatusAndFailsTheStart)
{
    Record record;
    record.needUpgrade = true;
    writeRecord(freshDatabase(), record);
    makeCore(failingProgram());
    auto *app = qobject_cast<vrk::CoreApplication *>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    const QString expected = QStringLiteral("Something went wrong with the upgrade process");
    // The application object is shared by the whole run, so the message must not already be left
    // there by an earlier test.
    ASSERT_NE(app->lastFailure(), expected);

    m_core->initPostgresService();
    m_core->initMigrationMode_slot();
    // The upgrade runs in mode 1 before the failure arrives.
    EXPECT_EQ(m_core->coreMode(), 1);

    // The exception leaves the queued slot into the application object.
    ASSERT_TRUE(test::waitUntil([&] { return app->lastFailure() == expected; }, kMigrationWaitMs));
    EXPECT_EQ(m_core->coreMode(), 0);
    // The failed upgrade is written back to the record as upgrade_v2_status false.
    EXPECT_EQ(readRecord().value(QStringLiteral("upgrade_v2_status")), QVariant(false));
    EXPECT_EQ(m_parts->count(QStringLiteral("setupDatabaseModules")), 0);
}

// The upgrade status stays: a start refused by it would never run the
// migration again.
TEST_F(CoreRoadsTest, FailedMigrationFailsTheStartAndKeepsTheUpgradeStatus)
{
    Record record;
    record.firstSetup = true;
    writeRecord(freshDatabase(), record);
    // The upgrade program is the normal one; only the migration fails.
    makeCore(QStringLiteral(UPGRADE_DB_PROGRAM), failingProgram());
    auto *app = qobject_cast<vrk::CoreApplication *>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    const QString expected = QStringLiteral("The database migration failed; the next start runs it again");

    m_core->initPostgresService();
    m_core->initMigrationMode_slot();
    ASSERT_TRUE(test::waitUntil([&] { return app->lastFailure() == expected; }, kMigrationWaitMs))
        << app->lastFailure().toStdString();
    EXPECT_EQ(m_core->coreMode(), 0);
    // Unlike a failed upgrade, the status stays true, so the next start is not refused.
    EXPECT_EQ(readRecord().value(QStringLiteral("upgrade_v2_status")), QVariant(true));
    EXPECT_EQ(m_parts->count(QStringLiteral("setupDatabaseModules")), 0);
}

// The marks of the set-up are its record of what was done: one that cannot
// be written fails the start rather than leave the next start to go by a
// record that says otherwise.
TEST_F(CoreRoadsTest, RecordThatCannotBeWrittenAfterTheSetUpFailsTheStart)
{
    Record record;
    record.firstSetup = true;
    writeRecord(freshDatabase(), record);
    // The record's path comes from the settings, the same place the Core writes it.
    const QString recordPath = m_settings->postgresInfoFilePath();
    const QString program = m_dir.filePath(QStringLiteral("migrate-then-block-the-record"));
    {
        QFile file(program);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The script passes on the migration's exit status, and only after a successful migration
        // replaces the record file with a directory of the same name, so the write that follows
        // fails.
        file.write(QStringLiteral("#!/bin/sh\n'%1' || exit $?\nrm -f '%2' && mkdir '%2'\n")
                       .arg(QStringLiteral(MIGRATE_DB_PROGRAM), recordPath)
                       .toUtf8());
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    makeCore(QStringLiteral(UPGRADE_DB_PROGRAM), program);
    auto *app = qobject_cast<vrk::CoreApplication *>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    // The expected message includes the record's full path.
    const QString expected = QStringLiteral("Could not write the connection information file %1").arg(recordPath);

    m_core->initPostgresService();
    m_core->initMigrationMode_slot();
    ASSERT_TRUE(test::waitUntil([&] { return app->lastFailure() == expected; }, kMigrationWaitMs))
        << app->lastFailure().toStdString();
    EXPECT_EQ(m_parts->count(QStringLiteral("setupDatabaseModules")), 0);
}

TEST_F(CoreRoadsTest, SavedSettingsLeadFromModeTwoStraightToModeZero)
{
    const QString db = freshDatabase();
    makeCore();
    // Captures messages from info level up, which includes the warning checked below.
    test::LogCapture capture(Log::LevelInfo);
    m_core->initNoDBMode_slot();
    EXPECT_EQ(m_core->coreMode(), 2);
    EXPECT_EQ(m_parts->restrictedUrls(), Core::allowedPaths(2));
    // Written after mode 2 is up, as an installer saving its settings would.
    writeRecord(db, {});

    emitSaved();
    ASSERT_TRUE(waitForStart()) << m_parts->names().join(',').toStdString();
    EXPECT_EQ(m_core->coreMode(), 0);
    // The one call is mode 2's own; going straight to mode 0 adds none, and no reload happens.
    EXPECT_EQ(m_parts->count(QStringLiteral("setRestrictedUrls")), 1);
    EXPECT_EQ(m_parts->count(QStringLiteral("reloadConfig")), 0);
    EXPECT_TRUE(m_parts->restrictedUrls().isEmpty());
    EXPECT_EQ(m_parts->databaseInfo().value(QStringLiteral("dbname")).toString(), db);
    // The first save is acted on, not ignored.
    EXPECT_FALSE(capture.contains(kIgnoredSave));

    // In mode 0 a save would pull the database service from under the
    // running components.
    emitSaved();
    EXPECT_TRUE(test::waitUntil([&] { return capture.contains(kIgnoredSave); }));
    EXPECT_EQ(capture.find(kIgnoredSave)->level, Log::LevelWarning);
    // The ignored save did not set up the database modules a second time.
    EXPECT_EQ(m_parts->count(QStringLiteral("setupDatabaseModules")), 1);
    EXPECT_EQ(m_core->coreMode(), 0);
}

TEST_F(CoreRoadsTest, SavedSettingsWithFirstSetupMigrateOnceThroughModeOne)
{
    const QString db = freshDatabase();
    makeCore();
    test::LogCapture capture(Log::LevelInfo);
    m_core->initNoDBMode_slot();
    Record record;
    record.firstSetup = true;
    writeRecord(db, record);

    // The second arrives while the first one's migration runs.
    emitSaved(2);
    ASSERT_TRUE(waitForStart(kMigrationWaitMs)) << m_parts->names().join(',').toStdString();

    // Only one migration began, and the second save was logged as ignored.
    EXPECT_EQ(m_core->migrationThreads(), 1);
    EXPECT_TRUE(capture.contains(kIgnoredSave));
    EXPECT_EQ(m_parts->count(QStringLiteral("setupDatabaseModules")), 1);
    EXPECT_EQ(m_core->coreMode(), 0);
    // Mode 1's paths reached the running front end by a reload.
    const QVector<test::RecordedOperation> ops = m_parts->operations();
    QStringList frontEndCalls;
    // Keeps only the front-end calls, each tagged with the mode it ran in.
    for (const test::RecordedOperation &op : ops)
        if (op.name.startsWith(QLatin1String("setRestricted")) || op.name.startsWith(QLatin1String("reload")))
            frontEndCalls << QStringLiteral("%1@%2").arg(op.name).arg(op.coreMode);
    // For example, "reloadConfig@1" is the reload that sent mode 1's paths to the front end, which
    // was already running in mode 2.
    EXPECT_EQ(frontEndCalls, (QStringList{"setRestrictedUrls@2", "setRestrictedUrls@1", "reloadConfig@1",
                                          "reloadConfigAndResetRestrictedUrl@0"}));
    EXPECT_TRUE(schemasOf(db).contains(QStringLiteral("setup")));
}

} // namespace
