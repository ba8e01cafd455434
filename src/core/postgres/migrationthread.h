#pragma once
// Runs the database migration program and then the database upgrade program
// on a thread of its own, copies their output into the logs folder, publishes
// the migration progress and the upgrade state in vrk::GlobalAsset and tells
// its owner through migration_done whether the core may go on.
//
//   auto *thread = new vrk::core::MigrationThread(&assets, service.needDbUpgrade,
//                                                 service.firstSetup, service.postgresInfo());
//   connect(thread, &MigrationThread::migration_done, this, &Core::migrationDone_slot);
//   thread->start(QThread::InheritPriority);
//
// The asset registry must hold vrk::GlobalAsset and vrk::core::CoreConfigLoader
// before the thread starts, and must not change while it runs; without them
// the run emits migration_done(false) and does nothing else.
//
// Outcomes:
//   - migration (first set-up): judged by the progress file's "percentage"
//     only (100 is success); a progress file left by an earlier run is
//     deleted before the program starts. The old SQLite files are moved into "old_db" only
//     after a successful migration, so a failed one leaves them for the next
//     attempt. A failed migration (below 100, a program that did not start,
//     a logs folder that cannot be used) makes migration_done false and ends
//     the run: the upgrade step does not run.
//   - upgrade: any process error or a non-zero exit code makes migration_done
//     false and leaves the upgrade status at UpgradeFailed.
//   - a logs folder that cannot be made, or that an account other than the
//     effective user or root owns or may write, ends the step before its
//     program starts (4187 / 4009, with the reason).
//   - interruption (requestInterruption) is honoured in both steps: the
//     program is sent SIGTERM, on which it cancels its statement on the
//     server and closes its connection, and is waited for (stopWaitMs);
//     one still running then is killed, and said to be (7371), as what it
//     ran may wait on the server until its lock_timeout. Nothing is
//     emitted; after a migration cut short the upgrade step does not run.
//     The connection record still asks for what was cut short, so the next
//     start runs it again.
//
// Thread safety: build and start on the owner's thread; run() reads the
// shared settings object and writes the statuses through GlobalAsset's locks.

#include "common/base/assetregistry.h"
#include "core/postgres/postgresinfo.h"

#include <QString>
#include <QThread>

#include <atomic>

class QFile;
class QProcess;

namespace vrk {

class GlobalAsset;

namespace core {

class CoreConfigLoader;

class MigrationThread : public QThread
{
    Q_OBJECT

public:
    // Upgrade status state stored after a failed upgrade (1 running and
    // 3 finished are the others), with the time the upgrade ended.
    static constexpr int UpgradeFailed = 2;

    MigrationThread(const AssetMap *assets, bool needUpgrade, bool firstSetup, PostgresInfo info);
    ~MigrationThread() override;

    // Reads the logs folder's "migration_percent.log" and stores it, with the
    // given state, as the migration status. An unreadable file changes nothing.
    static void writeMigrationProgress(GlobalAsset *asset, CoreConfigLoader *settings, int state);
    // Moves the old SQLite files into the data directory's "old_db" (a file
    // whose name is taken there stays where it is), deletes the sandbox
    // database and returns the folder's absolute path.
    static QString backupSqliteDatabases(CoreConfigLoader *settings);

    // How long a program told to stop is waited for before it is killed;
    // set before start().
    void setStopWaitMs(int ms) { m_stopWaitMs = ms; }
    static constexpr int kDefaultStopWaitMs = 5000;

    // Set by run(); empty until then.
    QString migrationLogPath() const { return m_migrationLogPath; }
    QString upgradeLogPath() const { return m_upgradeLogPath; }
    QString backupFolderPath() const { return m_backupFolderPath; }
    // Whether the migration step failed; read after migration_done(false),
    // which an upgrade failure sends as well.
    bool migrationFailed() const { return m_migrationFailed.load(); }
    // What an operator should look at after a failed step: where the core
    // looked for a program that did not start, or the program's last error
    // line and its log. Written before migration_done(false), whose queued
    // delivery hands it over; read after it.
    QString failureHint() const { return m_failureHint; }

Q_SIGNALS:
    // Always emitted with its argument, at most once per run.
    void migration_done(bool isOK = true);

protected:
    void run() override;

    // The programs to start; the settings' program paths. Tests point them
    // at programs of their own.
    virtual QString migrateProgram(const CoreConfigLoader &settings) const;
    virtual QString upgradeProgram(const CoreConfigLoader &settings) const;

private:
    enum class MigrateResult { Migrated, Failed, Interrupted };
    MigrateResult migrate(GlobalAsset *asset);
    void upgrade(GlobalAsset *asset);
    // Waits up to 5000 ms for the program to end; true when interruption was
    // requested meanwhile.
    bool waitOrInterrupted(QProcess &process);
    void stopProgram(QProcess &process, const QString &program, QFile &log) const;

    const AssetMap *m_assets;
    QString m_upgradeLogPath;
    QString m_migrationLogPath;
    QString m_backupFolderPath;
    bool m_firstSetup;
    bool m_needUpgrade;
    std::atomic<bool> m_migrationFailed{false};
    QString m_failureHint;
    PostgresInfo m_info;
    int m_stopWaitMs = kDefaultStopWaitMs;
};

} // namespace core
} // namespace vrk
