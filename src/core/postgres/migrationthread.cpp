/*
 * Runs the database's first-time migration and its schema upgrade as outside programs on a thread
 * of its own, and reports the end through migration_done. run checks for the GlobalAsset, migrates
 * when first set up, then upgrades when asked; a migration that does not end as Migrated sets
 * m_migrationFailed and skips the upgrade. Each program writes to a freshly created log in a
 * checked logs folder, is looked at every 5 s and every 50 ms for an interruption, and is stopped
 * with terminate before kill. A migration passes only on the percentage its progress file leaves,
 * after which the old SQLite files move into old_db. An interruption ends either stage without
 * migration_done.
 */
#include "core/postgres/migrationthread.h"

#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "common/base/jsonutils.h"
#include "common/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "platform/files/filehandle.h"
#include "platform/log/logfile.h"
#include "platform/settings/privatedirectory.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QVariantMap>

#include <utility>

namespace vrk::core {

namespace {

const char *const kCategory = "core.db";

// kStartWaitMs bounds waitForStarted, kRunWaitMs the time between progress reads and log flushes
// while a program runs, and kTerminateWaitMs the wait after kill.
constexpr int kStartWaitMs = 1000;
constexpr int kRunWaitMs = 5000;
constexpr int kTerminateWaitMs = 500;
// How often the wait for the migration program looks for an interruption:
// often enough that an interruption ends the program within about 500 ms.
constexpr int kInterruptPollMs = 50;

// writeMigrationProgress reads this file as JSON; migrate removes it before each start.
QString progressFilePath(const CoreConfigLoader &settings)
{
    return QDir(settings.logsDirectory()).filePath(QStringLiteral("migration_percent.log"));
}

// The logs folder, made when missing. Root writes the programs' logs there
// and reads the progress file from it, so no other account may change it.
bool usableLogFolder(const QDir &dir, QString &reason)
{
    // mkpath(".") makes the folder together with any missing parent folders.
    if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
        reason = QStringLiteral("Can't create folder %1").arg(dir.absolutePath());
        return false;
    }
    // Passes only when checkPrivateDirectory accepts the folder for the effective user or root;
    // otherwise its reason is handed back to the caller.
    return platform::checkPrivateDirectory(dir.absolutePath(), &reason, platform::FolderOwner::EffectiveUserOrRoot);
}

// A log that cannot be opened is written to in vain. Whatever held the name,
// a link included, is removed rather than written through.
void openFreshLog(QFile &log, const QString &path)
{
    // The name is freed before the open, so that CreateNew does not meet an existing file.
    QFile::remove(path);
    QString error;
    platform::FileHandle file(platform::openLogFile(path, platform::LogFileCreation::CreateNew, &error));
    // On failure log stays closed; QFile::write on a closed file returns -1, so the run goes on
    // without a log.
    if (file.isOpen())
        file.adoptInto(log, QIODevice::Append | QIODevice::Text);
}

bool notStarted(const QProcess &process)
{
    // A process id of 0 means no process was made; the state check also catches a program that
    // already ended within kStartWaitMs, which then counts as not started only when it wrote to
    // standard error.
    return process.processId() == 0 || process.state() != QProcess::Running;
}

QString text(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

// The last line a program wrote that says something, whole: the schema
// programs end their reason with what to do about it. Only a line longer
// than any reason of theirs, a runaway program's, loses its middle, so that
// its end still reaches the operator's one line.
QString lastLine(const QByteArray &output)
{
    // Example: a 10000-character line keeps its first and last 4096 characters, joined by " ... ".
    constexpr int kMaxChars = 8192;
    // Scanned from the end; simplified trims each line, so empty and whitespace-only lines, the
    // piece after a final newline included, are skipped.
    const QStringList lines = text(output).split(QLatin1Char('\n'));
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->simplified();
        if (line.isEmpty())
            continue;
        if (line.size() <= kMaxChars)
            return line;
        return line.left(kMaxChars / 2) + QStringLiteral(" ... ") + line.right(kMaxChars / 2);
    }
    return QString();
}

// What to look at when a schema program failed: where the core looked for a
// program that did not start, else the program's own last words and the log
// that holds all it wrote.
QString programFailure(const QProcess &process, const QString &program, const QString &logPath,
                       const QByteArray &errorOutput)
{
    const QString name = QFileInfo(program).fileName();
    // A program that never started gets a hint about where it was looked for, not its output.
    if (process.error() == QProcess::FailedToStart) {
        if (!QFileInfo::exists(program))
            return QStringLiteral("%1 was not found: the core looks for it beside its own program, as %2")
                .arg(name, program);
        return QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
    }
    const QString said = lastLine(errorOutput);
    // With nothing said on standard error, only the log is named.
    if (said.isEmpty())
        return QStringLiteral("see %1").arg(logPath);
    return QStringLiteral("%1 said: %2; see %3").arg(name, said, logPath);
}

} // namespace

MigrationThread::MigrationThread(const AssetMap *assets, bool needUpgrade, bool firstSetup, PostgresInfo info)
    : QThread(nullptr),
      m_assets(assets),
      m_firstSetup(firstSetup),
      m_needUpgrade(needUpgrade),
      m_info(std::move(info))
{
}

MigrationThread::~MigrationThread() = default;

QString MigrationThread::migrateProgram(const CoreConfigLoader &settings) const
{
    return settings.migrateExePath();
}

QString MigrationThread::upgradeProgram(const CoreConfigLoader &settings) const
{
    return settings.upgradeExePath();
}

void MigrationThread::run()
{
    // Both a null map and a map without a GlobalAsset end here.
    GlobalAsset *asset = m_assets ? assetOf<GlobalAsset>(*m_assets) : nullptr;
    if (!asset) {
        // Nowhere to publish progress: the core was started out of order.
        emit migration_done(false);
        return;
    }
    if (m_firstSetup) {
        const MigrateResult result = migrate(asset);
        if (result != MigrateResult::Migrated) {
            // Set before the signal: its receiver reads it to tell a failed
            // migration from a failed upgrade.
            m_migrationFailed.store(true);
            // Interrupted also leaves run here, but only Failed emits migration_done, with false.
            if (result == MigrateResult::Failed)
                emit migration_done(false);
            return;
        }
    }
    if (m_needUpgrade) {
        // upgrade emits migration_done itself, on success and on failure alike.
        upgrade(asset);
        return;
    }
    emit migration_done(true);
}

MigrationThread::MigrateResult MigrationThread::migrate(GlobalAsset *asset)
{
    MigrationProgress starting;
    starting.stage = QStringLiteral("migrating");
    starting.endTime = 1000;
    starting.migratedRecords = 1;
    starting.state = MigrationProgress::Running;
    starting.confirmed = true;
    // Published before the first check that can fail, so the status shows a running migration at
    // once.
    asset->setMigrationStatus(starting);

    CoreConfigLoader *settings = assetOf<CoreConfigLoader>(*m_assets);
    if (!settings) {
        // A missing settings asset fails without a failure hint.
        return MigrateResult::Failed;
    }
    const QDir logDir(settings->logsDirectory());
    QString reason;
    if (!usableLogFolder(logDir, reason)) {
        VRK_LOG(Log::LevelError, 4187, kCategory, "Migration failed. Cannot create log directory",
                logField("logDir.absolutePath()", logDir.absolutePath()), logField("reason", reason));
        m_failureHint = reason;
        return MigrateResult::Failed;
    }

    m_migrationLogPath = settings->migrationLogPath();
    // A progress file left by an earlier run would be read as this run's
    // result, so a program that never starts could pass for a success.
    QFile::remove(progressFilePath(*settings));
    QFile log;
    openFreshLog(log, m_migrationLogPath);

    const QString program = migrateProgram(*settings);
    VRK_LOG(Log::LevelInfo, 4010, kCategory, "Starting migration database", logField("migrateEXEPath", program));
    QProcess process;
    process.setWorkingDirectory(settings->installationFolder());
    process.setProcessChannelMode(QProcess::SeparateChannels);

    // Checked after the log was opened but before the start, so an interruption asked for
    // meanwhile starts no program and leaves the log empty.
    if (isInterruptionRequested()) {
        log.close();
        return MigrateResult::Interrupted;
    }
    process.start(program, QStringList());
    // Its result is not used; notStarted decides below.
    process.waitForStarted(kStartWaitMs);

    if (notStarted(process)) {
        const QByteArray error = process.readAllStandardError();
        // A program that did not start and wrote nothing to standard error is not failed here: the
        // loop below is skipped and the outcome rests on the status's percentage.
        if (!error.isEmpty()) {
            VRK_LOG(Log::LevelInfo, 3901, kCategory, "Error when start migration", logField("error", text(error)));
            log.close();
            m_failureHint = programFailure(process, program, m_migrationLogPath, error);
            return MigrateResult::Failed;
        }
    }

    // Each pass refreshes the status from the progress file and copies standard output into the
    // log; standard error is read only once the program has ended.
    while (process.state() != QProcess::NotRunning) {
        VRK_LOG(Log::LevelInfo, 4011, kCategory, "Running migration...");
        writeMigrationProgress(asset, settings, MigrationProgress::Running);
        log.write(process.readAllStandardOutput());
        log.flush();
        if (waitOrInterrupted(process)) {
            stopProgram(process, program, log);
            return MigrateResult::Interrupted;
        }
    }

    // One last read after the end catches what the program wrote in its final moments.
    writeMigrationProgress(asset, settings, MigrationProgress::Running);
    log.write(process.readAllStandardOutput());
    const QByteArray errorOutput = process.readAllStandardError();
    log.write(errorOutput);
    log.flush();

    // These cases are only logged; the outcome below rests on the percentage alone.
    switch (process.error()) {
    case QProcess::Crashed:
        VRK_LOG(Log::LevelInfo, 4012, kCategory, "Migration's process Crashed");
        break;
    case QProcess::FailedToStart:
        VRK_LOG(Log::LevelInfo, 4013, kCategory, "Migration's process FailedToStart");
        break;
    case QProcess::ReadError:
        VRK_LOG(Log::LevelInfo, 4014, kCategory, "Migration's process ReadError");
        break;
    case QProcess::WriteError:
        VRK_LOG(Log::LevelInfo, 4015, kCategory, "Migration's process WriteError");
        break;
    default:
        break;
    }
    if (process.exitStatus() == QProcess::NormalExit)
        VRK_LOG(Log::LevelInfo, 4016, kCategory, "Migration's process exits ok",
                logField("size", int(process.arguments().size())));
    else
        VRK_LOG(Log::LevelInfo, 4017, kCategory, "Migration's process exits not ok");
    if (!errorOutput.isEmpty())
        VRK_LOG(Log::LevelInfo, 4018, kCategory, "Something went wrong with migration",
                logField("error", text(errorOutput)));

    // The old files are what the next attempt migrates from: they are moved
    // aside only once the migration is known to have succeeded.
    const bool succeeded = asset->migrationStatus().percentage == 100;
    int finalState = MigrationProgress::Failed;
    if (succeeded) {
        m_backupFolderPath = backupSqliteDatabases(settings);
        VRK_LOG(Log::LevelInfo, 4019, kCategory, "Migration successful");
        finalState = MigrationProgress::Succeeded;
    } else {
        VRK_LOG(Log::LevelInfo, 4020, kCategory, "Migration failed");
    }
    // Written after the backup, so the final state is taken from the file as the program left it.
    writeMigrationProgress(asset, settings, finalState);
    // Without a readable progress file the status would still say running.
    MigrationProgress ended = asset->migrationStatus();
    // When the file could not be read, the earlier status keeps its fields and only its state,
    // with ALL on success, is set here.
    if (ended.state != finalState) {
        ended.state = finalState;
        if (finalState == MigrationProgress::Succeeded)
            ended.dbName = QStringLiteral("ALL");
        asset->setMigrationStatus(ended);
    }
    log.close();
    // Going on would run the core over a database that was not migrated.
    if (!succeeded) {
        // The hint is built from the program's error output even when it exited normally, since a
        // percentage short of 100 is the failure.
        m_failureHint = programFailure(process, program, m_migrationLogPath, errorOutput);
        return MigrateResult::Failed;
    }
    return MigrateResult::Migrated;
}

bool MigrationThread::waitOrInterrupted(QProcess &process)
{
    QElapsedTimer timer;
    timer.start();
    // Example: in 50 ms steps the flag is looked at about 100 times within kRunWaitMs; false on
    // timeout or the program's end, true only on an interruption.
    while (!isInterruptionRequested()) {
        const qint64 left = kRunWaitMs - timer.elapsed();
        if (left <= 0 || process.state() == QProcess::NotRunning)
            return false;
        // waitForFinished returns early when the program ends; its result is not needed, since the
        // state is read again at the top.
        process.waitForFinished(int(qMin<qint64>(left, kInterruptPollMs)));
    }
    return true;
}

void MigrationThread::stopProgram(QProcess &process, const QString &program, QFile &log) const
{
    // Killed at once, the program would leave its statement waiting on the
    // server, which does not see a client gone while it waits for a lock.
    process.terminate();
    // The state check covers a program that ended before the wait began.
    if (process.state() == QProcess::NotRunning || process.waitForFinished(m_stopWaitMs)) {
        VRK_LOG(Log::LevelInfo, 7372, kCategory, "A schema program ended on the stop", logField("program", program),
                logField("exitCode", process.exitCode()));
    } else {
        VRK_LOG(Log::LevelError, 7371, kCategory,
                "A schema program did not end on the stop and is killed; its statement may wait on the server "
                "until its lock_timeout",
                logField("program", program), logField("waitedMs", m_stopWaitMs));
        // The kill is waited for at most kTerminateWaitMs, and whatever happens the run goes on.
        process.kill();
        process.waitForFinished(kTerminateWaitMs);
    }
    // What is left in both pipes is saved either way and the log closed here, so callers only
    // return.
    log.write(process.readAllStandardOutput());
    log.write(process.readAllStandardError());
    log.close();
}

void MigrationThread::upgrade(GlobalAsset *asset)
{
    const qint64 startTime = QDateTime::currentMSecsSinceEpoch();
    asset->setUpgradeStatus(startTime, 0, UpgradeStatus::Running);
    // Publishes Failed with an end time and emits false; every failure after this point goes
    // through it.
    const auto fail = [&] {
        asset->setUpgradeStatus(startTime, QDateTime::currentMSecsSinceEpoch(), UpgradeFailed);
        emit migration_done(false);
    };

    CoreConfigLoader *settings = assetOf<CoreConfigLoader>(*m_assets);
    if (!settings) {
        fail();
        return;
    }
    const QDir logDir(settings->logsDirectory());
    QString reason;
    if (!usableLogFolder(logDir, reason)) {
        VRK_LOG(Log::LevelError, 4009, kCategory, "Upgrade failed. Cannot create log directory",
                logField("logDir.absolutePath()", logDir.absolutePath()), logField("reason", reason));
        m_failureHint = reason;
        fail();
        return;
    }

    m_upgradeLogPath = settings->upgradeLogPath();
    QFile log;
    openFreshLog(log, m_upgradeLogPath);

    const QString program = upgradeProgram(*settings);
    VRK_LOG(Log::LevelInfo, 4188, kCategory, "Starting upgrade database", logField("upgradeEXEPath", program));
    QProcess process;
    process.setWorkingDirectory(settings->installationFolder());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // An interruption before the start returns with the status still Running and no
    // migration_done.
    if (isInterruptionRequested()) {
        log.close();
        return;
    }
    process.start(program, QStringList());
    process.waitForStarted(kStartWaitMs);

    if (notStarted(process)) {
        const QByteArray error = process.readAllStandardError();
        // As in migrate, a program that did not start and wrote nothing to standard error falls
        // through to the end checks.
        if (!error.isEmpty()) {
            VRK_LOG(Log::LevelInfo, 4189, kCategory, "Error when start upgrade v2", logField("error", text(error)));
            log.close();
            m_failureHint = programFailure(process, program, m_upgradeLogPath, error);
            fail();
            return;
        }
    }

    while (process.state() != QProcess::NotRunning) {
        VRK_LOG(Log::LevelInfo, 4190, kCategory, "Running upgrade...");
        log.write(process.readAllStandardOutput());
        log.flush();
        // The connection record still asks for the upgrade, so the next
        // start runs it again; its steps are transactions of their own.
        if (waitOrInterrupted(process)) {
            stopProgram(process, program, log);
            return;
        }
    }

    log.write(process.readAllStandardOutput());
    // The line is chosen by the exit code alone: 0 gives the warning line, any other code the
    // error line, whether or not standard error holds anything.
    log.write("\n");
    const QByteArray errorOutput = process.readAllStandardError();
    const int exitCode = process.exitCode();
    log.write(exitCode == 0 ? "Upgrade process finished with some warning\n"
                            : "Upgrade process finished with some error\n");
    log.write(errorOutput);
    log.flush();

    const auto programFailed = [&] {
        m_failureHint = programFailure(process, program, m_upgradeLogPath, errorOutput);
        fail();
    };
    // Unlike the migration, an upgrade whose process reported one of these errors fails at once,
    // whatever its exit code.
    switch (process.error()) {
    case QProcess::Crashed:
        VRK_LOG(Log::LevelInfo, 4191, kCategory, "Upgrade's process Crashed");
        programFailed();
        return;
    case QProcess::FailedToStart:
        VRK_LOG(Log::LevelInfo, 4192, kCategory, "Upgrade's process FailedToStart");
        programFailed();
        return;
    case QProcess::ReadError:
        VRK_LOG(Log::LevelInfo, 4193, kCategory, "Upgrade's process ReadError");
        programFailed();
        return;
    case QProcess::WriteError:
        VRK_LOG(Log::LevelInfo, 4194, kCategory, "Upgrade's process WriteError");
        programFailed();
        return;
    default:
        break;
    }
    if (process.exitStatus() == QProcess::NormalExit)
        VRK_LOG(Log::LevelInfo, 4195, kCategory, "Upgrade's process exist ok",
                logField("size", int(process.arguments().size())));
    else
        VRK_LOG(Log::LevelInfo, 4196, kCategory, "Upgrade's process exist not ok");
    if (!errorOutput.isEmpty())
        VRK_LOG(Log::LevelInfo, 4197, kCategory, "Something went wrong with Upgrade",
                logField("error", text(errorOutput)));
    // A crash was caught above, so here the exit code comes from a normal exit; any value other
    // than 0 fails.
    if (exitCode != 0) {
        programFailed();
        return;
    }

    log.close();
    // Finished with its end time is published before the signal, so a receiver sees it.
    asset->setUpgradeStatus(startTime, QDateTime::currentMSecsSinceEpoch(), UpgradeStatus::Finished);
    emit migration_done(true);
}

void MigrationThread::writeMigrationProgress(GlobalAsset *asset, CoreConfigLoader *settings, int state)
{
    if (!asset || !settings)
        return;
    QFile file(progressFilePath(*settings));
    // No progress file, as before the program writes one, leaves the status untouched.
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QVariantMap map = jsonToVariantMap(QString::fromUtf8(file.readAll()));
    file.close();

    MigrationProgress progress;
    // Missing keys read as 0 or empty, except confirmed, which defaults to true.
    progress.percentage = map.value(QStringLiteral("percentage")).toUInt();
    // On success the database name is ALL, whatever the file says.
    progress.dbName = state == MigrationProgress::Succeeded ? QStringLiteral("ALL")
                                                            : map.value(QStringLiteral("db_name")).toString();
    progress.stage = map.value(QStringLiteral("stage")).toString();
    progress.startTime = map.value(QStringLiteral("start_time")).toLongLong();
    progress.endTime = map.value(QStringLiteral("end_time")).toLongLong();
    progress.remainingTime = map.value(QStringLiteral("remaining_time")).toLongLong();
    progress.totalRecords = map.value(QStringLiteral("total_records")).toLongLong();
    progress.migratedRecords = map.value(QStringLiteral("migrated_records")).toLongLong();
    // The state is the caller's, not the file's.
    progress.state = state;
    progress.confirmed = map.value(QStringLiteral("confirmed"), true).toBool();
    asset->setMigrationStatus(progress);
}

QString MigrationThread::backupSqliteDatabases(CoreConfigLoader *settings)
{
    QDir dataDir(settings->dataDirectory());
    // mkdir returns false when old_db already exists, and the run goes on with that folder.
    dataDir.mkdir(QStringLiteral("old_db"));
    const QDir backup(dataDir.filePath(QStringLiteral("old_db")));
    try {
        const QDir updates(settings->updatesDirectory());
        // Each key is the file's name in old_db and each value its live path; QMap walks them in
        // name order.
        const QMap<QString, QString> files{
            {QStringLiteral("auditlog.sqlite"), settings->auditLogDatabasePath()},
            {QStringLiteral("cloud.db.sqlite"), settings->cloudDatabasePath()},
            {QStringLiteral("config.db.sqlite"), settings->configDatabasePath()},
            {QStringLiteral("databasesdb.sqlite"), updates.absoluteFilePath(QStringLiteral("db/databasesdb.sqlite"))},
            {QStringLiteral("dlp.db.sqlite"), settings->dlpDatabasePath()},
            {QStringLiteral("enginesdb.sqlite"), updates.absoluteFilePath(QStringLiteral("av/enginesdb.sqlite"))},
            {QStringLiteral("quarantine.db.sqlite"), settings->quarantineDatabasePath()},
            {QStringLiteral("quorvex.db.sqlite"), settings->oldDatabasePath()},
            {QStringLiteral("sanitize.db.sqlite"), settings->sanitizeDatabasePath()},
            {QStringLiteral("statinfo.db.sqlite"), settings->statinfoDatabasePath()},
        };
        VRK_LOG(Log::LevelInfo, 4249, kCategory, "Starting backup sqlite database files");
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            // QFile::rename refuses an existing target, so a second run
            // leaves the files of the first one in place.
            const QString target = backup.filePath(it.key());
            QFile::rename(it.value(), target);
            // SQLite's -shm and -wal companions move with each database; a rename of a missing
            // file only returns false.
            QFile::rename(it.value() + QStringLiteral("-shm"), target + QStringLiteral("-shm"));
            QFile::rename(it.value() + QStringLiteral("-wal"), target + QStringLiteral("-wal"));
        }
        // The sandbox database is deleted rather than kept in old_db.
        QFile::remove(settings->sandboxDatabasePath());
        VRK_LOG(Log::LevelInfo, 4250, kCategory, "Backup sqlite database files done");
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelInfo, 4021, kCategory, "Issue when moving sqlite database files",
                logField("reason", e.message()));
    }
    // The folder's path is returned even when some or all of the moves failed.
    return backup.absolutePath();
}

} // namespace vrk::core
