// The migration thread against fake migration and upgrade programs: small
// shell scripts written into a private program folder.

#include "common/base/assetregistry.h"
#include "common/base/globalasset.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/migrationthread.h"
#include "support/log_capture.h"
#include "support/process_probe.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

using vrk::GlobalAsset;
using vrk::MigrationProgress;
using vrk::core::CoreConfigLoader;
using vrk::core::MigrationThread;

namespace {

// Runs the programs of a given folder instead of the installation's.
class ProgramThread : public MigrationThread
{
public:
    // The thread is built with a default PostgresInfo. Only the two program paths differ from a
    // production thread: they are redirected into the test's private folder.
    ProgramThread(const vrk::AssetMap *assets, bool needUpgrade, bool firstSetup, QString programDir)
        : MigrationThread(assets, needUpgrade, firstSetup, vrk::core::PostgresInfo()),
          m_programDir(std::move(programDir))
    {
    }

protected:
    QString migrateProgram(const CoreConfigLoader &) const override
    {
        // The returned path ignores the loaded config entirely. Leaving this file absent is how
        // the missing-program cases are produced.
        return m_programDir + QStringLiteral("/quorvex-migrate-db");
    }
    QString upgradeProgram(const CoreConfigLoader &) const override
    {
        return m_programDir + QStringLiteral("/quorvex-upgrade-db-v2");
    }

private:
    QString m_programDir;
};

// An unreadable or missing file comes back as an empty array rather than an error. Comparisons
// against expected content then fail plainly, with nothing thrown.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The parent folders are created first, so nested paths like updates/db/... work on an empty data
// directory.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // ASSERT_TRUE returns only from this helper, not from the calling test. The caller keeps
    // running after a failed open, with the failure recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    // The file is opened with Truncate, so rewriting a path with shorter content leaves no old
    // bytes behind.
    file.write(content);
}

// The ten files the backup moves, relative to the data directory (storage
// folders at their defaults).
const char *const kSqliteFiles[] = {
    "auditlog.sqlite",        "cloud.db.sqlite",     "config.db.sqlite",
    "updates/db/databasesdb.sqlite", "dlp/dlp.db.sqlite", "updates/av/enginesdb.sqlite",
    "quarantine/quarantine.db.sqlite", "quorvex.db.sqlite", "sanitized/sanitize.db.sqlite",
    "statinfo.db.sqlite",
};

class MigrationThreadTest : public ::testing::Test
{
protected:
    // Each test gets its own temporary root holding the program, install and data folders, plus
    // settings.ini. This keeps runs from seeing each other's logs, backups or markers.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_programDir = m_root.filePath(QStringLiteral("program"));
        m_installDir = m_root.filePath(QStringLiteral("install"));
        m_dataDir = m_root.filePath(QStringLiteral("data"));
        for (const QString &dir : {m_programDir, m_installDir, m_dataDir})
            ASSERT_TRUE(QDir().mkpath(dir));
        writeSettings(m_dataDir);
        // Both the global asset and the config loader are registered into m_assets, which the
        // thread receives in its constructor and reads them from.
        vrk::registerAsset(m_assets, &m_asset);
        vrk::registerAsset(m_assets, m_settings.get());
    }

    void writeSettings(const QString &dataDir)
    {
        const QString path = m_root.filePath(QStringLiteral("settings.ini"));
        // The settings file names the installation folder and the data directory. The tests take
        // the logs folder, the log paths and the backup folder from the latter, under data/logs
        // and data/old_db.
        writeFile(path, QStringLiteral("[General]\nInstallationFolder=%1\n"
                                       "[internal]\ndata_directory=%2\n"
                                       "[global]\nrestaddress=127.0.0.1\nrestport=8008\n")
                            .arg(m_installDir, dataDir)
                            .toUtf8());
        // The QSettings source is a local that goes out of scope when this returns, while the
        // loader built from it is kept.
        QSettings source(path, QSettings::IniFormat);
        m_settings = std::make_unique<CoreConfigLoader>(source);
    }

    QString logsDir() const { return m_dataDir + QStringLiteral("/logs"); }
    QString progressPath() const { return logsDir() + QStringLiteral("/migration_percent.log"); }
    QString marker(const char *name) const { return m_root.filePath(QString::fromLatin1(name)); }

    // A "#!/bin/sh" line is put in front of the body, and the file is made owner-only read, write
    // and execute, so the thread can start it directly by path.
    void writeProgram(const char *name, const QString &body)
    {
        const QString path = m_programDir + QLatin1Char('/') + QString::fromLatin1(name);
        writeFile(path, ("#!/bin/sh\n" + body).toUtf8());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // A migration program that records how it was started, writes the given
    // progress file and ends with some output on both channels.
    void writeMigration(const QString &progressJson)
    {
        // The script prints its working directory and argument count to stdout and writes the
        // given JSON as the progress file. Because the heredoc delimiter is quoted, the shell
        // expands nothing inside the JSON. A line on stderr lets tests check that both channels
        // reach the log.
        writeProgram("quorvex-migrate-db",
                     QStringLiteral("echo \"cwd=$(pwd) args=$#\"\n"
                                    "cat > '%1' <<'EOF'\n%2\nEOF\n"
                                    "echo 'migration note' >&2\n")
                         .arg(progressPath(), progressJson));
    }

    void writeUpgrade(int exitCode, const QString &errorText)
    {
        // The marker file shows the program was started at all. "upgrading" goes to stdout first,
        // so the log begins with it. The error text is printed to stderr with no newline added, so
        // a case can state exactly what the log ends with.
        writeProgram("quorvex-upgrade-db-v2", QStringLiteral("touch '%1'\necho upgrading\nprintf '%2' >&2\nexit %3\n")
                                                  .arg(marker("upgrade-ran"), errorText)
                                                  .arg(exitCode));
    }

    void createSqliteFiles()
    {
        // Each file's content is "old " plus its relative path. A file found later in old_db can
        // thus be traced to where it came from.
        for (const char *file : kSqliteFiles)
            writeFile(m_dataDir + QLatin1Char('/') + QLatin1String(file), QByteArray("old ") + file);
        // The write-ahead file and the sandbox database are not in kSqliteFiles. The progress test
        // shows they are moved together with the listed files.
        writeFile(m_dataDir + QStringLiteral("/config.db.sqlite-wal"), "wal");
        writeFile(m_dataDir + QStringLiteral("/sandbox.db.sqlite"), "sandbox");
    }

    struct Run
    {
        // There is one entry per migration_done emission, so a vector of one value proves the
        // signal went out exactly once.
        QVector<bool> done;
        // What migrationFailed() said as each signal went out: the core reads
        // it in the signal's slot.
        QVector<bool> failedAtSignal;
        // What failureHint() said as each signal went out.
        QStringList hintAtSignal;
        bool finished = false;
        QString backupFolder;
        QString migrationLog;
        QString upgradeLog;
    };

    // This runs one full thread lifetime against the current program folder. The flags pick the
    // steps: needUpgrade asks for the upgrade and firstSetup for the migration, as the tests
    // calling with (false, true) and (true, false) show.
    Run run(bool needUpgrade, bool firstSetup, unsigned long waitMs = 30000)
    {
        ProgramThread thread(&m_assets, needUpgrade, firstSetup, m_programDir);
        Run result;
        QMutex mutex;
        // A functor connected without a context object runs directly in the emitting worker
        // thread. That is why the mutex is needed and why migrationFailed and failureHint are read
        // at the moment of the signal.
        QObject::connect(&thread, &MigrationThread::migration_done, [&](bool ok) {
            QMutexLocker lock(&mutex);
            result.done << ok;
            result.failedAtSignal << thread.migrationFailed();
            result.hintAtSignal << thread.failureHint();
        });
        thread.start();
        // finished stays false if the thread is still running after waitMs. Every test asserts on
        // it before trusting the rest of the result.
        result.finished = thread.wait(waitMs);
        // The paths are read only after the wait, once the worker has stopped writing them.
        result.backupFolder = thread.backupFolderPath();
        result.migrationLog = thread.migrationLogPath();
        result.upgradeLog = thread.upgradeLogPath();
        return result;
    }

    QTemporaryDir m_root;
    QString m_programDir;
    QString m_installDir;
    QString m_dataDir;
    std::unique_ptr<CoreConfigLoader> m_settings;
    GlobalAsset m_asset;
    vrk::AssetMap m_assets;
};

// Each row ties a percentage in the progress file to everything it decides: the stored state, the
// db name shown, whether the files are moved, the id logged and the signal's value.
struct ProgressCase
{
    const char *name;
    int percentage;
    int state;
    const char *dbName;
    bool filesMoved;
    quint64 logId;
    bool ok; // what migration_done says
};

class MigrationProgressTest : public MigrationThreadTest, public ::testing::WithParamInterface<ProgressCase>
{
};

TEST_P(MigrationProgressTest, PercentageDecidesTheOutcomeAndTheBackup)
{
    const ProgressCase &c = GetParam();
    createSqliteFiles();
    writeMigration(QStringLiteral("{\"percentage\":%1,\"db_name\":\"config\",\"stage\":\"migrating\","
                                  "\"start_time\":11,\"end_time\":22,\"remaining_time\":33,"
                                  "\"total_records\":5000000000,\"migrated_records\":44,\"confirmed\":false}")
                       .arg(c.percentage));
    test::LogCapture capture;

    // Only the migration step is run, with no upgrade.
    const Run r = run(false, true);

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.done, QVector<bool>{c.ok});
    const MigrationProgress status = m_asset.migrationStatus();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.percentage, uint(c.percentage));
    EXPECT_EQ(status.dbName, QString::fromLatin1(c.dbName));
    EXPECT_EQ(status.stage, QStringLiteral("migrating"));
    EXPECT_EQ(status.startTime, 11);
    EXPECT_EQ(status.endTime, 22);
    EXPECT_EQ(status.remainingTime, 33);
    EXPECT_EQ(status.totalRecords, Q_INT64_C(5000000000));
    EXPECT_EQ(status.migratedRecords, 44);
    EXPECT_FALSE(status.confirmed);
    EXPECT_TRUE(capture.contains(c.logId));

    // Started in the installation folder without arguments; both output
    // channels end up in the migration log.
    EXPECT_EQ(r.migrationLog, m_settings->migrationLogPath());
    const QByteArray log = readAll(r.migrationLog);
    // args=0 and the installation folder as the working directory show how the program was
    // launched, since the script echoed both before doing anything else.
    EXPECT_TRUE(log.contains(QStringLiteral("cwd=%1 args=0").arg(m_installDir).toUtf8())) << log.constData();
    EXPECT_TRUE(log.contains("migration note")) << log.constData();

    // When the run succeeds, the database files are moved flat into data/old_db by file name
    // alone. For example, updates/av/enginesdb.sqlite becomes old_db/enginesdb.sqlite.
    const QString backup = m_dataDir + QStringLiteral("/old_db");
    for (const char *file : kSqliteFiles) {
        const QString source = m_dataDir + QLatin1Char('/') + QLatin1String(file);
        const QString moved = backup + QLatin1Char('/') + QFileInfo(source).fileName();
        EXPECT_EQ(QFile::exists(moved), c.filesMoved) << file;
        EXPECT_EQ(QFile::exists(source), !c.filesMoved) << file;
    }
    EXPECT_EQ(QFile::exists(backup + QStringLiteral("/config.db.sqlite-wal")), c.filesMoved);
    EXPECT_EQ(QFile::exists(m_dataDir + QStringLiteral("/sandbox.db.sqlite")), !c.filesMoved);
    // The backup path is reported only when the move happened, and is empty otherwise.
    EXPECT_EQ(r.backupFolder, c.filesMoved ? QDir(backup).absolutePath() : QString());
}

// At 100 percent the run gives state 3, the db name replaced by "ALL", moved files, log 4019 and a
// true signal. At 80 percent it gives state 2, the file's own db name, files left in place, log
// 4020 and a false signal.
INSTANTIATE_TEST_SUITE_P(Outcomes, MigrationProgressTest,
                         ::testing::Values(ProgressCase{"Complete", 100, 3, "ALL", true, 4019, true},
                                           ProgressCase{"Partial", 80, 2, "config", false, 4020, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MigrationThreadTest, MissingMigrationProgramFailsAndKeepsTheOldFiles)
{
    createSqliteFiles();
    // A progress file of an earlier, successful run must not count.
    writeFile(progressPath(), R"({"percentage":100,"stage":"done"})");
    test::LogCapture capture;

    // With no program in the folder, the stale progress file left by an earlier run must not
    // count: the result is the failure log 4020 and not 4019.
    const Run r = run(false, true);

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.done, QVector<bool>{false});
    EXPECT_TRUE(capture.contains(4013));
    EXPECT_TRUE(capture.contains(4020));
    EXPECT_FALSE(capture.contains(4019));
    // Whoever reads why the core stopped learns what was missing, and where.
    const QString hint = QStringLiteral("quorvex-migrate-db was not found: the core looks for it beside its own"
                                        " program, as %1/quorvex-migrate-db")
                             .arg(m_programDir);
    // The hint gives the full path where the program was looked for, built from the program folder
    // that the overridden migrateProgram returns.
    EXPECT_EQ(r.hintAtSignal, QStringList{hint});
    EXPECT_EQ(m_asset.migrationStatus().state, int(MigrationProgress::Failed));
    // A failed migration creates no old_db and leaves every database where it was.
    EXPECT_FALSE(QDir(m_dataDir + QStringLiteral("/old_db")).exists());
    EXPECT_TRUE(QFile::exists(m_dataDir + QStringLiteral("/quorvex.db.sqlite")));
    EXPECT_TRUE(QFile::exists(m_dataDir + QStringLiteral("/sandbox.db.sqlite")));
}

TEST_F(MigrationThreadTest, FailedMigrationEndsTheRunBeforeTheUpgrade)
{
    writeMigration(QStringLiteral("{\"percentage\":80}"));
    writeUpgrade(0, QString());

    // Both steps are asked for, but a migration stuck at 80 percent ends the run after one false
    // signal.
    const Run r = run(true, true);

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.done, QVector<bool>{false});
    // migrationFailed was already true when the signal fired, so a slot reading it at that moment
    // sees the failure.
    EXPECT_EQ(r.failedAtSignal, QVector<bool>{true});
    // The program's own last words, and the log that holds all it wrote.
    EXPECT_EQ(r.hintAtSignal, QStringList{QStringLiteral("quorvex-migrate-db said: migration note; see %1")
                                              .arg(m_settings->migrationLogPath())});
    EXPECT_EQ(m_asset.migrationStatus().state, int(MigrationProgress::Failed));
    // The upgrade script would have touched this marker, so its absence shows it never started.
    // The upgrade status also stays at its initial 0.
    EXPECT_FALSE(QFile::exists(marker("upgrade-ran")));
    EXPECT_EQ(m_asset.upgradeStatus().state, 0);
}

// Each row pairs how the upgrade program behaves (present or not, exit code, stderr text) with the
// signal, the state, the log's last bytes, the log id and the hint expected.
struct UpgradeCase
{
    const char *name;
    bool present;
    int exitCode;
    const char *errorText;
    bool ok;
    int state;
    const char *logTail; // what the upgrade log ends with
    quint64 logId;
    const char *hint; // failureHint(); %P the program folder, %L the upgrade log
};

class UpgradeOutcomeTest : public MigrationThreadTest, public ::testing::WithParamInterface<UpgradeCase>
{
};

TEST_P(UpgradeOutcomeTest, ExitCodeDecidesTheSignalAndTheStatus)
{
    const UpgradeCase &c = GetParam();
    if (c.present)
        writeUpgrade(c.exitCode, QString::fromLatin1(c.errorText));
    test::LogCapture capture;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();

    // Only the upgrade step is run, so the migration status must stay 0 afterwards.
    const Run r = run(true, false);

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.done, QVector<bool>{c.ok});
    // Even a failed upgrade leaves migrationFailed false, which shows that flag only reflects the
    // migration step.
    EXPECT_EQ(r.failedAtSignal, QVector<bool>{false});
    const vrk::UpgradeStatus status = m_asset.upgradeStatus();
    EXPECT_EQ(status.state, c.state);
    EXPECT_GE(status.startTime, before);
    EXPECT_GE(status.endTime, status.startTime);
    EXPECT_TRUE(capture.contains(c.logId));
    EXPECT_EQ(r.upgradeLog, m_settings->upgradeLogPath());
    // %P and %L are filled in only here, because both paths depend on this fixture's temporary
    // root.
    const QString hint = QString::fromLatin1(c.hint)
                             .replace(QLatin1String("%P"), m_programDir)
                             .replace(QLatin1String("%L"), m_settings->upgradeLogPath());
    EXPECT_EQ(r.hintAtSignal, QStringList{hint});
    const QByteArray log = readAll(r.upgradeLog);
    // The log ends with the thread's own summary line, followed by what the program wrote to
    // stderr. With exit 0 the summary says "warning" even when stderr is empty, and with exit 1 it
    // says "error".
    EXPECT_TRUE(log.endsWith(c.logTail)) << log.constData();
    if (c.present) {
        // stdout comes first in the log, ahead of the summary and the stderr text.
        EXPECT_TRUE(log.startsWith("upgrading\n")) << log.constData();
    }
    // The migration status is left alone when no migration was asked for.
    EXPECT_EQ(m_asset.migrationStatus().state, 0);
}

// In this parameter table, a missing program fails like exit 1 but logs 4192 and gives the "was
// not found" hint. Exit 0 logs 4197 when stderr had text and 4195 when it was empty.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpgradeOutcomeTest,
    ::testing::Values(
        UpgradeCase{"ExitZeroWithWarnings", true, 0, "schema av is newer", true, 3,
                    "\nUpgrade process finished with some warning\nschema av is newer", 4197, ""},
        UpgradeCase{"ExitZeroQuiet", true, 0, "", true, 3, "Upgrade process finished with some warning\n", 4195, ""},
        UpgradeCase{"ExitOne", true, 1, "step failed", false, MigrationThread::UpgradeFailed,
                    "Upgrade process finished with some error\nstep failed", 4197,
                    "quorvex-upgrade-db-v2 said: step failed; see %L"},
        UpgradeCase{"Missing", false, 0, "", false, MigrationThread::UpgradeFailed,
                    "Upgrade process finished with some error\n", 4192,
                    "quorvex-upgrade-db-v2 was not found: the core looks for it beside its own program, as"
                    " %P/quorvex-upgrade-db-v2"}),
    [](const auto &info) { return std::string(info.param.name); });

// The schema programs end their reason with what to do about it; the
// operator's one line gets all of it. Only a runaway line loses its middle,
// never its end.
TEST_F(MigrationThreadTest, ProgramsReasonReachesTheHintWholeOrWithItsEnd)
{
    const QString advice = QStringLiteral("end that session (SELECT pg_terminate_backend(4242)) or let it finish, "
                                          "then start again");
    struct Case
    {
        const char *name;
        QString said;     // the program's last line on standard error
        QString expected; // what the hint quotes of it
    };
    // The program's "ERROR: Upgrade failed: " prefix is kept in the hint as part of what it said.
    const QString prefix = QStringLiteral("ERROR: Upgrade failed: ");
    // The reason is repeated twice and then the advice is added, giving several hundred characters
    // that must still be quoted whole.
    const QString reason = QStringLiteral("setup: its version could not be read: waited 30s (lock_timeout) for "
                                          "relation setup.schema_version, which session 4242 holds (user operator, "
                                          "application \"psql\", from 192.0.2.10, state idle in transaction, its "
                                          "transaction open for 1234 s); ")
                               .repeated(2)
        + advice;
    // 20000 characters of filler put the advice far past any front part. The hint can therefore
    // only contain it if the end of the line is kept.
    const QString runaway = QStringLiteral("x").repeated(20000) + advice;
    const Case cases[] = {
        {"a reason of several hundred characters", reason, prefix + reason},
        {"a runaway line", runaway, (prefix + runaway).left(4096) + QStringLiteral(" ... ") + runaway.right(4096)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A guard on the case data: both lines are over 500 characters, so a short hint cannot
        // pass by accident.
        ASSERT_GT(c.said.size(), 500);
        // The line is stored in a file and sent to stderr with cat, so its quotes and parentheses
        // never pass through shell quoting.
        writeFile(marker("reason"), (prefix + c.said + "\n").toUtf8());
        writeProgram("quorvex-upgrade-db-v2", QStringLiteral("echo upgrading\ncat '%1' >&2\nexit 1\n")
                                                  .arg(marker("reason")));

        const Run r = run(true, false);

        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.done, QVector<bool>{false});
        EXPECT_EQ(r.hintAtSignal, QStringList{QStringLiteral("quorvex-upgrade-db-v2 said: %1; see %2")
                                                  .arg(c.expected, m_settings->upgradeLogPath())});
        EXPECT_TRUE(r.hintAtSignal.value(0).contains(advice));
    }
}

// Each row picks which step's program is cut short, and whether it ignores SIGTERM.
struct InterruptCase
{
    const char *name;
    bool upgradeStep; // cut short in the upgrade step, else in the migration step
    const char *trap; // how the program treats SIGTERM
};

class InterruptionTest : public MigrationThreadTest, public ::testing::WithParamInterface<InterruptCase>
{
};

// A stop cuts either program short and leaves the statuses as they were:
// the connection record still asks for the step, so the next start runs it.
// The program is told to stop and given its time (small here), and only one
// that lets it pass is killed, which the log says: what it ran may wait on
// the server until its lock_timeout.
TEST_P(InterruptionTest, EndsTheProgramAndEmitsNothing)
{
    // The pid is written to a temporary name and then renamed, so the poll below never reads a
    // partly written number. exec makes sleep take over that same pid. A TERM that was ignored
    // before exec stays ignored in sleep.
    const QString holding = QStringLiteral("%1\necho $$ > '%2.tmp'\nmv '%2.tmp' '%2'\nexec sleep 60\n")
                                .arg(QLatin1String(GetParam().trap), marker("pid"));
    if (GetParam().upgradeStep) {
        writeProgram("quorvex-upgrade-db-v2", holding);
    } else {
        writeProgram("quorvex-migrate-db", holding);
        // When the migration step is interrupted, an upgrade program is also present. Its marker
        // staying absent shows the stop also prevented the next step.
        writeUpgrade(0, QString());
    }

    // firstSetup is set only when the migration step is the one being interrupted, so the program
    // that holds is always the first one the thread starts.
    ProgramThread thread(&m_assets, true, !GetParam().upgradeStep, m_programDir);
    // The program's grace period between the request to stop and the kill is set to 300 ms, which
    // keeps the cases that ignore TERM short.
    thread.setStopWaitMs(300);
    QVector<bool> done;
    QObject::connect(&thread, &MigrationThread::migration_done, [&](bool ok) { done << ok; });
    test::LogCapture capture;
    thread.start();
    // The loop polls for up to 200 times 50 ms, which is 10 seconds, for the program to report its
    // pid.
    for (int i = 0; i < 200 && !QFile::exists(marker("pid")); ++i)
        QThread::msleep(50);
    ASSERT_TRUE(QFile::exists(marker("pid")));
    const pid_t pid = pid_t(readAll(marker("pid")).trimmed().toLongLong());
    ASSERT_GT(pid, 0);
    const test::SameProcess program(pid);
    // If the program had already ended, the results would say nothing about the stop, so this
    // aborts the case.
    ASSERT_TRUE(program.runs()) << "harness: the program ended before the stop";

    thread.requestInterruption();
    // Well inside the 5 s between two progress reads: the thread does not
    // wait for the next one to notice.
    ASSERT_TRUE(thread.wait(4000));

    // An interrupted run emits no migration_done at all, neither true nor false.
    EXPECT_TRUE(done.isEmpty());
    // Ended, whoever has its pid by now.
    EXPECT_FALSE(program.runs());
    // An empty trap string means the program ends on TERM, and the log shows 7372. A trap means it
    // has to be killed, and the log shows 7371 instead.
    const bool ignores = *GetParam().trap != '\0';
    EXPECT_EQ(capture.contains(7371), ignores);
    EXPECT_EQ(capture.contains(7372), !ignores);
    EXPECT_FALSE(QFile::exists(marker("upgrade-ran")));
    if (GetParam().upgradeStep) {
        // The interrupted step's status stays at Running, and in the migration case the upgrade
        // status is never touched.
        EXPECT_EQ(m_asset.upgradeStatus().state, int(vrk::UpgradeStatus::Running));
    } else {
        EXPECT_EQ(m_asset.migrationStatus().state, int(MigrationProgress::Running));
        EXPECT_EQ(m_asset.upgradeStatus().state, 0);
    }
}

// The four cases are every pairing of step (migration or upgrade) with whether TERM is obeyed or
// ignored.
INSTANTIATE_TEST_SUITE_P(Programs, InterruptionTest,
                         ::testing::Values(InterruptCase{"Terminates", false, ""},
                                           InterruptCase{"IgnoresTerminate", false, "trap '' TERM"},
                                           InterruptCase{"UpgradeTerminates", true, ""},
                                           InterruptCase{"UpgradeIgnoresTerminate", true, "trap '' TERM"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MigrationThreadTest, UnusableLogsFolderEndsEachStep)
{
    // The data directory is a file, so its logs folder cannot be made.
    m_dataDir = m_root.filePath(QStringLiteral("data-file"));
    // A regular file sits at the data directory path, so the logs folder below it cannot be
    // created. The new settings are then loaded and registered for the thread to use.
    writeFile(m_dataDir, "not a folder");
    writeSettings(m_dataDir);
    vrk::registerAsset(m_assets, m_settings.get());
    writeMigration(QStringLiteral("{\"percentage\":100}"));
    writeUpgrade(0, QString());

    {
        test::LogCapture capture;
        // With both steps asked for, the migration step fails first on the logs folder, logging
        // 4187 with the folder's absolute path.
        const Run r = run(true, true);
        ASSERT_TRUE(r.finished);
        // The migration step ends the run: the upgrade does not start.
        EXPECT_EQ(r.done, QVector<bool>{false});
        ASSERT_TRUE(capture.find(4187).has_value());
        EXPECT_EQ(capture.find(4187)->level, Log::LevelError);
        EXPECT_EQ(capture.find(4187)->field(QStringLiteral("logDir.absolutePath()")),
                  QDir(m_dataDir + QStringLiteral("/logs")).absolutePath());
        EXPECT_FALSE(QFile::exists(marker("upgrade-ran")));
    }
    {
        test::LogCapture capture;
        // With only the upgrade asked for, the same folder problem logs 4009 and marks the upgrade
        // as failed without starting the program.
        const Run r = run(true, false);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.done, QVector<bool>{false});
        EXPECT_TRUE(capture.contains(4009));
        EXPECT_EQ(m_asset.upgradeStatus().state, MigrationThread::UpgradeFailed);
        EXPECT_FALSE(QFile::exists(marker("upgrade-ran")));
    }
}

TEST_F(MigrationThreadTest, LogsFolderOthersCanChangeEndsEachStep)
{
    // Each case makes the existing logs folder unsafe in one way. The reason text expected in the
    // log names that way.
    struct Case
    {
        const char *name;
        mode_t mode;
        uid_t owner; // 0: the effective user's
        QString reason;
    };
    const std::vector<Case> cases{
        {"group-writable", 0775, 0, "it is writable by other users"},
        {"sticky like /tmp", 01777, 0, "it is writable by other users"},
        {"another owner", 0755, 65534,
         QStringLiteral("it belongs to user 65534, not to the effective user %1 or root").arg(::geteuid())},
    };
    writeMigration(QStringLiteral("{\"percentage\":100}"));
    writeUpgrade(0, QString());
    ASSERT_TRUE(QDir().mkpath(logsDir()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that hand the folder to another owner need root, so they are skipped for other
        // users.
        if (c.owner != 0 && ::geteuid() != 0)
            continue; // giving the folder away needs root
        const QByteArray folder = QFile::encodeName(logsDir());
        ASSERT_EQ(::chmod(folder.constData(), c.mode), 0);
        // When the case keeps its own owner, the folder is handed back to the effective user and
        // group. This also undoes an earlier case's change of owner.
        ASSERT_EQ(::chown(folder.constData(), c.owner ? c.owner : ::geteuid(), c.owner ? c.owner : ::getegid()), 0);
        const QString reason = QStringLiteral("Can't use folder %1: %2").arg(QDir(logsDir()).absolutePath(), c.reason);
        {
            test::LogCapture capture;
            const Run r = run(true, true);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.done, QVector<bool>{false});
            ASSERT_TRUE(capture.find(4187).has_value());
            EXPECT_EQ(capture.find(4187)->field(QStringLiteral("reason")), reason);
            // The run is refused with 4187 and the given reason, and id 4010 must not appear.
            EXPECT_FALSE(capture.contains(4010));
        }
        {
            test::LogCapture capture;
            const Run r = run(true, false);
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.done, QVector<bool>{false});
            ASSERT_TRUE(capture.find(4009).has_value());
            EXPECT_EQ(capture.find(4009)->field(QStringLiteral("reason")), reason);
            EXPECT_EQ(m_asset.upgradeStatus().state, MigrationThread::UpgradeFailed);
        }
        EXPECT_FALSE(QFile::exists(marker("upgrade-ran")));
        // Neither log file is created in a folder that was refused.
        EXPECT_FALSE(QFile::exists(m_settings->migrationLogPath()));
        EXPECT_FALSE(QFile::exists(m_settings->upgradeLogPath()));
    }
}

TEST_F(MigrationThreadTest, LinksLeftAtTheLogPathsAreNotWrittenThrough)
{
    QTemporaryDir outside;
    // The target is a 0600 file outside the data directory. Symlinks to it are placed at both log
    // paths before the run.
    const QString victim = outside.filePath(QStringLiteral("secret"));
    writeFile(victim, "root only\n");
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(logsDir()));
    ASSERT_TRUE(QFile::link(victim, m_settings->migrationLogPath()));
    ASSERT_TRUE(QFile::link(victim, m_settings->upgradeLogPath()));
    writeMigration(QStringLiteral("{\"percentage\":100}"));
    writeUpgrade(0, QString());

    const Run r = run(true, true);

    ASSERT_TRUE(r.finished);
    // Both steps still succeed, while the file behind the links keeps its content and its mode
    // bits unchanged.
    EXPECT_EQ(r.done, QVector<bool>{true});
    EXPECT_EQ(readAll(victim), QByteArray("root only\n"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Each program's output went into a fresh file in the logs folder.
    for (const QString &log : {r.migrationLog, r.upgradeLog}) {
        SCOPED_TRACE(log.toStdString());
        // After the run, each log path holds a regular file rather than the link that was placed
        // there.
        EXPECT_FALSE(QFileInfo(log).isSymLink());
        EXPECT_TRUE(QFileInfo(log).isFile());
    }
    EXPECT_TRUE(readAll(r.migrationLog).contains("migration note"));
    EXPECT_TRUE(readAll(r.upgradeLog).startsWith("upgrading\n"));
}

TEST_F(MigrationThreadTest, NothingToDoSignalsAtOnce)
{
    // With neither step asked for, the thread signals true once and changes neither status.
    const Run r = run(false, false);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.done, QVector<bool>{true});
    EXPECT_EQ(m_asset.migrationStatus().state, 0);
    EXPECT_EQ(m_asset.upgradeStatus().state, 0);
}

// Each row gives the progress file's text, or no file at all, and the status fields expected after
// one call to writeMigrationProgress.
struct ProgressFileCase
{
    const char *name;
    const char *content; // nullptr: no file
    int state;
    uint percentage;
    const char *dbName;
    bool confirmed;
};

class WriteMigrationProgressTest : public MigrationThreadTest, public ::testing::WithParamInterface<ProgressFileCase>
{
};

TEST_P(WriteMigrationProgressTest, ReadsWhatIsThere)
{
    const ProgressFileCase &c = GetParam();
    // The earlier status is stored before the call, so the test can tell a kept status from a
    // newly read one.
    MigrationProgress earlier;
    earlier.percentage = 7;
    earlier.dbName = QStringLiteral("earlier");
    earlier.state = 1;
    m_asset.setMigrationStatus(earlier);
    if (c.content)
        writeFile(progressPath(), c.content);

    // This is called directly, as a static, with no thread started. c.state is the state that a
    // file that was read will store.
    MigrationThread::writeMigrationProgress(&m_asset, m_settings.get(), c.state);

    const MigrationProgress status = m_asset.migrationStatus();
    EXPECT_EQ(status.percentage, c.percentage);
    EXPECT_EQ(status.dbName, QString::fromLatin1(c.dbName));
    // Without a file the earlier state 1 stays, even though state 3 was passed. With a file, the
    // passed state is stored.
    EXPECT_EQ(status.state, c.content ? c.state : 1);
    EXPECT_EQ(status.confirmed, c.confirmed);
    if (c.content) {
        // Fields the file lacks come back as zero or empty and are not carried over from the
        // earlier status.
        EXPECT_EQ(status.totalRecords, 0);
        EXPECT_EQ(status.stage, QString());
    }
}

// The file cases: an absent percentage reads as 0, broken JSON reads as an empty object, and
// percentage 100 replaces the db name with "ALL". confirmed reads true unless the file says false.
INSTANTIATE_TEST_SUITE_P(
    Files, WriteMigrationProgressTest,
    ::testing::Values(ProgressFileCase{"NoFileKeepsTheStatus", nullptr, 3, 7, "earlier", true},
                      ProgressFileCase{"AbsentMembersReadAsDefaults", R"({"db_name":"scan"})", 1, 0, "scan", true},
                      ProgressFileCase{"BrokenJsonReadsAsEmpty", R"({"percentage":100,)", 1, 0, "", true},
                      ProgressFileCase{"SucceededNamesAll", R"({"percentage":100,"db_name":"scan","confirmed":false})",
                                       3, 100, "ALL", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MigrationThreadTest, SecondBackupLeavesFilesWhoseNameIsTaken)
{
    createSqliteFiles();
    const QString backup = m_dataDir + QStringLiteral("/old_db");
    // Two files with these names already sit in old_db, as if from an earlier run.
    writeFile(backup + QStringLiteral("/config.db.sqlite"), "first run");
    writeFile(backup + QStringLiteral("/quorvex.db.sqlite"), "first run");
    test::LogCapture capture;

    // The static backup is called directly and returns old_db's absolute path even when some files
    // could not move.
    EXPECT_EQ(MigrationThread::backupSqliteDatabases(m_settings.get()), QDir(backup).absolutePath());

    // A name already taken in old_db keeps the backup copy untouched and leaves the source file in
    // the data directory.
    EXPECT_EQ(readAll(backup + QStringLiteral("/config.db.sqlite")), QByteArray("first run"));
    EXPECT_EQ(readAll(m_dataDir + QStringLiteral("/config.db.sqlite")), QByteArray("old config.db.sqlite"));
    EXPECT_TRUE(QFile::exists(m_dataDir + QStringLiteral("/quorvex.db.sqlite")));
    // The others, and the write-ahead file whose name was free, moved.
    EXPECT_TRUE(QFile::exists(backup + QStringLiteral("/config.db.sqlite-wal")));
    EXPECT_EQ(readAll(backup + QStringLiteral("/statinfo.db.sqlite")), QByteArray("old statinfo.db.sqlite"));
    EXPECT_FALSE(QFile::exists(m_dataDir + QStringLiteral("/sandbox.db.sqlite")));
    // Ids 4249 and 4250 are both logged when one backup moves some files and leaves others.
    EXPECT_TRUE(capture.contains(4249));
    EXPECT_TRUE(capture.contains(4250));
}

} // namespace
