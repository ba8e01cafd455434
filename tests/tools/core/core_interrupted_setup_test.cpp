// quorvex-core whose first set-up or upgrade is cut short at one of its
// steps (a stop signal, SIGKILL, a power cut, a program that fails): the
// next start finishes what was cut short and serves. A finished set-up
// whose database has gone missing is never given a new, empty one.
//
// Each step is reached through a gate: a stand-in for the program the core
// runs at that step (initdb, pg_ctl start, the migration or the upgrade
// program) says it has got there and waits for the test's word, so the
// stop lands at the step, whatever the machine's speed.

#include "installation.h"

#include "common/sql/dbschemas.h"
#include "platform/postgres/postgrestools.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <linux/capability.h>

namespace {

using namespace coreprogram;

static auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

// The gates of the stand-ins: a folder that the tools' account may write
// too, since initdb and pg_ctl run as that account when the test is root.
class Gates
{
public:
    Gates()
    {
        EXPECT_TRUE(m_dir.isValid());
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0777);
    }

    enum class Hold {
        Before, // at the gate before the real program runs
        After,  // the real program runs first, then the gate
    };

    // A shell stand-in for real: held at the gate of step when the test has
    // armed it and condition (a shell test on the arguments) holds; before
    // holding it runs prepare. Held at most a minute.
    QByteArray standIn(const QString &step, const QString &real, Hold hold = Hold::Before,
                       const QString &condition = QStringLiteral("true"), const QString &prepare = QString()) const
    {
        const QString gate = QStringLiteral(
                                 "if [ -e '%1/hold-%2' ] && %3; then\n"
                                 "  %4\n"
                                 "  : > '%1/at-%2'\n"
                                 "  n=0\n"
                                 "  while [ ! -e '%1/go-%2' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                                 "  [ -e '%1/fail-%2' ] && exit 1\n"
                                 "fi\n")
                                 .arg(m_dir.path(), step, condition, prepare.isEmpty() ? QStringLiteral(":") : prepare);
        const QString script = hold == Hold::Before
            ? QStringLiteral("#!/bin/sh\n%1exec '%2' \"$@\"\n").arg(gate, real)
            : QStringLiteral("#!/bin/sh\n'%2' \"$@\"\nrc=$?\n%1exit $rc\n").arg(gate, real);
        return script.toUtf8();
    }

    void arm(const QString &step)
    {
        for (const char *file : {"at-", "go-", "fail-"})
            QFile::remove(path(QLatin1String(file) + step));
        touch(QStringLiteral("hold-") + step);
    }

    bool reached(const QString &step, Installation &install)
    {
        return waitFor([&] { return QFile::exists(path(QStringLiteral("at-") + step)) || !install.running(); },
                       kStartMs)
            && QFile::exists(path(QStringLiteral("at-") + step));
    }

    // Lets the held program go on (or fail) and disarms the step.
    void release(const QString &step, bool fail = false)
    {
        QFile::remove(path(QStringLiteral("hold-") + step));
        if (fail)
            touch(QStringLiteral("fail-") + step);
        touch(QStringLiteral("go-") + step);
    }

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    void touch(const QString &name)
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }

    QTemporaryDir m_dir;
};

// How the run is cut short at the gate.
enum class Cut {
    Stop, // SIGTERM: the core stops as it should
    Kill, // SIGKILL of the core, and the held program then fails: a power cut
};

// Cuts the running core short while its program is held at step; the core's
// exit code, -1 for a kill.
int cutShort(Installation &install, Gates &gates, const QString &step, Cut cut)
{
    if (cut == Cut::Stop) {
        // The stop lands while the program is held; the program the core
        // lets finish then goes on at once.
        const qint64 pid = install.pid();
        ::kill(pid_t(pid), SIGTERM);
        gates.release(step);
        return install.waitForExit();
    }
    const int code = install.signal(SIGKILL);
    gates.release(step, true);
    return code;
}

// The core answers in its normal mode and reads its users from the database.
::testing::AssertionResult serves(Installation &install)
{
    if (!install.waitForAnswer(QStringLiteral("/admin/schema"), 403))
        return ::testing::AssertionFailure() << "no normal mode: " << install.runLog().toStdString();
    if (!waitFor([&] { return install.get(QStringLiteral("/admin/config/zone"), {"apikey: wrong"}).code == 401; },
                 kStartMs))
        return ::testing::AssertionFailure() << "users not read: " << install.runLog().toStdString();
    return ::testing::AssertionSuccess();
}

// One more start of the installation that serves and is stopped with exit
// code 0; its log lines.
QString serveOnce(Installation &install)
{
    install.markLog();
    install.start();
    EXPECT_TRUE(serves(install));
    EXPECT_EQ(install.terminate(), 0) << install.runLog().toStdString();
    return install.runLog();
}

// --- A local cluster, made by the core ---------------------------------------

// initdb and pg_ctl of the installation's own "postgres/bin", which the
// core prefers to the system's: stand-ins held at their steps. The one of
// initdb leaves a cluster folder begun when it is held.
void installClusterTools(Installation &install, const Gates &gates)
{
    const QString bin = install.file(QStringLiteral("postgres/bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    for (const QString &folder : {install.file(QStringLiteral("postgres")), bin})
        ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                      | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                      | QFileDevice::ExeOther));
    const QString system = vrk::platform::PostgresTools::systemBinDirectory();
    ASSERT_FALSE(system.isEmpty());
    const struct
    {
        const char *tool;
        QByteArray script;
    } tools[] = {
        {"initdb", gates.standIn(QStringLiteral("initdb"), system + QStringLiteral("/initdb"), Gates::Hold::Before,
                                 QStringLiteral("[ \"$1\" = -D ]"), QStringLiteral("echo 15 > \"$2/PG_VERSION\""))},
        {"pg_ctl", gates.standIn(QStringLiteral("start"), system + QStringLiteral("/pg_ctl"), Gates::Hold::Before,
                                 QStringLiteral("[ \"$1\" = start ]"))},
    };
    for (const auto &tool : tools) {
        QFile file(bin + QLatin1Char('/') + QLatin1String(tool.tool));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(tool.script);
        file.close();
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                        | QFileDevice::ReadOther | QFileDevice::ExeOther));
    }
}

TEST(CoreInterruptedSetupTest, LocalClusterCutShortIsFinishedByTheNextStart)
{
    const struct
    {
        const char *name;
        const char *step;
        Cut cut;
    } rows[] = {
        // The record has just been written with the database's new name.
        {"SIGTERM while initdb makes the cluster", "initdb", Cut::Stop},
        {"SIGKILL while initdb makes the cluster", "initdb", Cut::Kill},
        {"SIGTERM while the cluster's server starts", "start", Cut::Stop},
        {"SIGKILL while the cluster's server starts", "start", Cut::Kill},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString step = QString::fromLatin1(row.step);
        Installation install;
        Gates gates;
        const int pgPort = test::freeLoopbackPort();
        ClusterGuard guard(install, pgPort);
        ASSERT_NO_FATAL_FAILURE(installClusterTools(install, gates));
        ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));

        gates.arm(step);
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(gates.reached(step, install)) << install.runLog().toStdString();
        const int code = cutShort(install, gates, step, row.cut);
        if (row.cut == Cut::Stop) {
            EXPECT_EQ(code, 0) << install.runLog().toStdString();
            EXPECT_FALSE(clusterRunning(install));
        }
        // What a cut initdb leaves is never taken for a cluster.
        if (step == QLatin1String("initdb")) {
            EXPECT_FALSE(QFileInfo::exists(install.clusterFolder() + QStringLiteral("/PG_VERSION")));
        }

        const QString log = serveOnce(install);
        EXPECT_TRUE(log.contains(QLatin1String("Migration successful"))) << log.toStdString();
        EXPECT_EQ(log.contains(QLatin1String("Creating postgres database cluster successful")),
                  step == QLatin1String("initdb"))
            << log.toStdString();
        EXPECT_FALSE(QFileInfo::exists(install.clusterFolder() + QStringLiteral(".new")));
        EXPECT_FALSE(clusterRunning(install));
    }
}

// Whether this process may drop CAP_DAC_OVERRIDE: it has it to drop.
bool hasDacOverride()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("CapEff:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << CAP_DAC_OVERRIDE)) != 0;
    return false;
}

// A first start of a root that lacks CAP_DAC_OVERRIDE (a container's or a
// service unit's choice), without which root may not enter the tools'
// account's folders, says so in its ERROR line and begins no cluster; the
// next start, with it, makes the cluster and serves.
TEST(CoreInterruptedSetupTest, FirstStartWithoutTheCapabilityItNeedsNamesItAndTheNextServes)
{
    if (::geteuid() != 0 || !hasDacOverride())
        GTEST_SKIP() << "needs root with CAP_DAC_OVERRIDE to take away";
    Installation install;
    const int pgPort = test::freeLoopbackPort();
    ClusterGuard guard(install, pgPort);
    ASSERT_NO_FATAL_FAILURE(install.writeLocalConnectionFile(pgPort));

    QProcess first;
    first.setWorkingDirectory(install.path());
    first.setStandardOutputFile(QProcess::nullDevice());
    first.start(QStringLiteral("setpriv"), {QStringLiteral("--bounding-set"), QStringLiteral("-dac_override"),
                                            QStringLiteral("--inh-caps"), QStringLiteral("-dac_override"),
                                            install.file(QStringLiteral("quorvex-core"))});
    if (!first.waitForStarted(30000))
        GTEST_SKIP() << "needs setpriv(1): " << first.errorString().toStdString();
    ASSERT_TRUE(first.waitForFinished(kStopMs));
    EXPECT_EQ(first.exitCode(), 1);
    const QString err = QString::fromUtf8(first.readAllStandardError());
    EXPECT_TRUE(err.startsWith(QLatin1String("ERROR: "))) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("this process runs as root without CAP_DAC_OVERRIDE"))) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(install.clusterFolder()));
    EXPECT_FALSE(QFileInfo::exists(install.clusterFolder() + QStringLiteral(".new")));
    EXPECT_FALSE(QFileInfo::exists(install.file(QStringLiteral("data/pg_data.creating"))));

    const QString log = serveOnce(install);
    EXPECT_TRUE(log.contains(QLatin1String("Creating postgres database cluster successful"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("Migration successful"))) << log.toStdString();
    EXPECT_FALSE(clusterRunning(install));
}

// --- The migration and the upgrade, on the test's own server -----------------

QString migrateProgram()
{
    return QStringLiteral(MIGRATE_DB_PROGRAM);
}

QString upgradeProgram()
{
    return QStringLiteral(UPGRADE_DB_PROGRAM);
}

QByteArray plainStandIn(const QString &real)
{
    return QStringLiteral("#!/bin/sh\nexec '%1' \"$@\"\n").arg(real).toUtf8();
}

bool hasTable(const QString &database, const QString &table)
{
    return pg().query(database, QStringLiteral("SELECT to_regclass('%1') IS NOT NULL").arg(table)).value(0).value(0)
        == QLatin1String("t");
}

TEST(CoreInterruptedSetupTest, MigrationCutShortIsRunAgainByTheNextStart)
{
    const struct
    {
        const char *name;
        Gates::Hold hold;
        Cut cut;
        // Done to the database while the program is held.
        const char *meanwhile;
    } rows[] = {
        {"SIGTERM as the migration starts", Gates::Hold::Before, Cut::Stop, nullptr},
        {"SIGKILL as the migration starts", Gates::Hold::Before, Cut::Kill, nullptr},
        // Its steps are transactions: cut between two of them, the last ones
        // are not there.
        {"SIGKILL with the migration half done", Gates::Hold::After, Cut::Kill, "DROP SCHEMA utils CASCADE"},
        {"SIGKILL once the migration program has ended", Gates::Hold::After, Cut::Kill, nullptr},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString dbname = QStringLiteral("cut_migration_%1").arg(++n);
        Installation install;
        Gates gates;
        ASSERT_NO_FATAL_FAILURE(install.replaceTool(QStringLiteral("quorvex-migrate-db"),
                                                    gates.standIn(QStringLiteral("migrate"), migrateProgram(), row.hold)));
        ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, true, QStringLiteral("cut%1").arg(n)));

        gates.arm(QStringLiteral("migrate"));
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(gates.reached(QStringLiteral("migrate"), install)) << install.runLog().toStdString();
        if (row.meanwhile) {
            ASSERT_TRUE(pg().exec(dbname, QString::fromLatin1(row.meanwhile))) << pg().lastError().toStdString();
        }
        const int code = cutShort(install, gates, QStringLiteral("migrate"), row.cut);
        if (row.cut == Cut::Stop) {
            EXPECT_EQ(code, 0) << install.runLog().toStdString();
        }

        const QString log = serveOnce(install);
        EXPECT_TRUE(log.contains(QLatin1String("Migration successful"))) << log.toStdString();
        EXPECT_TRUE(hasTable(dbname, QStringLiteral("utils.instance")));

        // The set-up is finished: the start after it migrates nothing.
        const QString later = serveOnce(install);
        EXPECT_FALSE(later.contains(QLatin1String("Starting migration database"))) << later.toStdString();
    }
}

TEST(CoreInterruptedSetupTest, FailedMigrationIsRunAgainAndAMissingDatabaseIsNeverMadeAnew)
{
    const QString dbname = QStringLiteral("failed_migration");
    Installation install;
    ASSERT_NO_FATAL_FAILURE(install.replaceTool(QStringLiteral("quorvex-migrate-db"),
                                                "#!/bin/sh\necho 'no schema today' >&2\nexit 1\n"));
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, true));
    Installation::Outcome run = install.runAnother(kStartMs);
    EXPECT_EQ(run.exitCode, 1) << install.runLog().toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("The database migration failed; the next start runs it again")))
        << run.err.toStdString();

    ASSERT_NO_FATAL_FAILURE(install.replaceTool(QStringLiteral("quorvex-migrate-db"), plainStandIn(migrateProgram())));
    const QString log = serveOnce(install);
    EXPECT_TRUE(log.contains(QLatin1String("Migration successful"))) << log.toStdString();

    // The database of a finished set-up gone: the start stops naming it and
    // its server, and makes none in its place.
    ASSERT_TRUE(pg().exec(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE %1").arg(dbname)))
        << pg().lastError().toStdString();
    install.markLog();
    run = install.runAnother(kStartMs);
    EXPECT_EQ(run.exitCode, 1) << install.runLog().toStdString();
    EXPECT_TRUE(run.err.startsWith(QLatin1String("ERROR: "))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("database \"%1\" does not exist").arg(dbname))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("port %1").arg(pg().port()))) << run.err.toStdString();
    EXPECT_FALSE(install.runLog().contains(QLatin1String("Starting migration database")))
        << install.runLog().toStdString();
    EXPECT_EQ(pg().query(QStringLiteral("postgres"),
                         QStringLiteral("SELECT count(*) FROM pg_database WHERE datname = '%1'").arg(dbname))
                  .value(0)
                  .value(0),
              QStringLiteral("0"));
}

TEST(CoreInterruptedSetupTest, UpgradeCutShortIsRunAgainByTheNextStart)
{
    const QString dbname = QStringLiteral("cut_upgrade");
    Installation install;
    Gates gates;
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, true));
    ASSERT_NO_FATAL_FAILURE(install.start());
    ASSERT_TRUE(serves(install));
    ASSERT_EQ(install.terminate(), 0) << install.runLog().toStdString();

    // Found by the schema check alone (no "is_need_db_upgrade" in the
    // record) and failed: the record keeps asking for it, so the next start
    // runs it again instead of refusing on the failed upgrade's status.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("UPDATE scan.schema_version SET version = version - 1")))
        << pg().lastError().toStdString();
    ASSERT_NO_FATAL_FAILURE(install.writeConnectionFile(dbname, false));
    ASSERT_NO_FATAL_FAILURE(
        install.replaceTool(QStringLiteral("quorvex-upgrade-db-v2"), "#!/bin/sh\necho 'step failed' >&2\nexit 1\n"));
    install.markLog();
    Installation::Outcome run = install.runAnother(kStartMs);
    EXPECT_EQ(run.exitCode, 1) << install.runLog().toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("Something went wrong with the upgrade process"))) << run.err.toStdString();

    const struct
    {
        const char *name;
        Cut cut;
    } rows[] = {
        {"SIGTERM while the upgrade runs", Cut::Stop},
        {"SIGKILL while the upgrade runs", Cut::Kill},
    };
    ASSERT_NO_FATAL_FAILURE(install.replaceTool(QStringLiteral("quorvex-upgrade-db-v2"),
                                                gates.standIn(QStringLiteral("upgrade"), upgradeProgram())));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        gates.arm(QStringLiteral("upgrade"));
        install.markLog();
        ASSERT_NO_FATAL_FAILURE(install.start());
        ASSERT_TRUE(gates.reached(QStringLiteral("upgrade"), install)) << install.runLog().toStdString();
        const int code = cutShort(install, gates, QStringLiteral("upgrade"), row.cut);
        if (row.cut == Cut::Stop) {
            EXPECT_EQ(code, 0) << install.runLog().toStdString();
            EXPECT_FALSE(hasErrorLine(install.runLog())) << install.runLog().toStdString();
        }
    }

    const QString log = serveOnce(install);
    EXPECT_TRUE(log.contains(QLatin1String("Starting upgrade database"))) << log.toStdString();
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT version FROM scan.schema_version")).value(0).value(0),
              QString::number(vrk::sql::schemaVersion::scan));

    // Done: the next start upgrades nothing.
    const QString later = serveOnce(install);
    EXPECT_FALSE(later.contains(QLatin1String("Starting upgrade database"))) << later.toStdString();
}

} // namespace
