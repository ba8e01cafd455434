// One check of the sandbox sender over 10,000 quarantined files, a third of
// them with one to three cloud requests, on the test cluster through the
// real dbpg module, with a receiver that counts the hand-outs; against psql
// reading the same rows, with their cloud request ids joined, in one COPY to
// /dev/null on the same server. Both run in every iteration, alternating
// which goes first. The goal is at most 2x the psql read.
#include "common/base/vrkevent.h"
#include "common/extension/extensionmanager.h"
#include "core/config/coreconfigloader.h"
#include "core/quarantine/quarantine.h"
#include "core/quarantine/sandbox.h"
#include "core/quarantine/sandboxdb.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/pg_cluster.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

// Used both as the row count in fillQuarantine and as the hand-out count each check must reach.
const int kFiles = vrk::bench::rounds(10000, 1000);

// Shared by the benchmark, which records into it, and runAndPrint in main, which reports it.
vrk::bench::Pairs pairs;

// Counts only VRKEvents named EVENT_SANDBOX_QUARANTINED_FILE. It accepts every other VRKEvent
// without counting it and passes all remaining event types to QObject.
class CountingReceiver : public QObject
{
public:
    int files = 0;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != vrk::VRKEvent::EventType)
            return QObject::event(e);
        if (static_cast<vrk::VRKEvent *>(e)->name() == vrk::EVENT_SANDBOX_QUARANTINED_FILE)
            ++files;
        return true;
    }
};

// Global so the capture-less lambdas can reach it; main fills it before the runs and resets it
// afterwards.
struct Setup
{
    test::PgCluster *pg = nullptr;
    QString dbname;
    vrk::core::Sandbox *sandbox = nullptr;
    CountingReceiver *receiver = nullptr;
    QString copyCommand;
} setup;

// The rows as the listing answers them: the file's columns, its cloud
// request ids joined in creation order, the instance's name and id.
QString copyCommand(int instance)
{
    // \copy is a psql meta-command, so the rows are read by psql itself and written to /dev/null.
    // Request ids are joined in created_at order, with request_id breaking ties, and a file
    // without requests gets an empty string.
    return QStringLiteral(
               "\\copy (SELECT f.file_id, f.file_name, f.original_path, f.sha256, f.threat_name,"
               " f.password_protected::integer, f.quarantined_by, f.quarantined_at, f.scan_id, f.detection_count,"
               " f.scan_result, coalesce((SELECT string_agg(r.request_id, ',' ORDER BY r.created_at, r.request_id)"
               " FROM cloud.request r WHERE r.instance_id = f.instance_id AND r.file_id = f.file_id), ''),"
               " coalesce(i.name, ''), f.instance_id FROM quarantine.file f"
               " LEFT JOIN utils.instance i ON i.instance_id = f.instance_id WHERE f.instance_id = %1"
               " ORDER BY f.file_id) TO '/dev/null'")
        .arg(instance);
}

bool psqlRead()
{
    QProcess psql;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password goes through PGPASSWORD, so psql never prompts for it.
    environment.insert(QStringLiteral("PGPASSWORD"), setup.pg->password());
    psql.setProcessEnvironment(environment);
    psql.setStandardOutputFile(QProcess::nullDevice());
    // -X skips any psqlrc file, and ON_ERROR_STOP=1 turns a failed command into a non-zero exit
    // code.
    psql.start(setup.pg->binDirectory() + QStringLiteral("/psql"),
               {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                QStringLiteral("-h"), setup.pg->host(), QStringLiteral("-p"), QString::number(setup.pg->port()),
                QStringLiteral("-U"), setup.pg->user(), QStringLiteral("-d"), setup.dbname, QStringLiteral("-c"),
                setup.copyCommand});
    // Counts as success only if psql finishes within 60 s and exits normally with code 0.
    return psql.waitForFinished(60000) && psql.exitStatus() == QProcess::NormalExit && psql.exitCode() == 0;
}

void sandboxCheck(benchmark::State &state)
{
    pairs.compare(
        state, "sandbox check / psql COPY", 2.0,
        [&] {
            // Reset on every run so the count covers this check alone.
            setup.receiver->files = 0;
            // Runs the slot in the sandbox object's thread and blocks until it returns.
            const bool ran = QMetaObject::invokeMethod(
                setup.sandbox, [] { setup.sandbox->checkQuarantine_slot(); }, Qt::BlockingQueuedConnection);
            // Delivers the events queued for the receiver now, so the count is complete before it
            // is compared with kFiles.
            QCoreApplication::sendPostedEvents(setup.receiver, vrk::VRKEvent::EventType);
            if (!ran || setup.receiver->files != kFiles)
                state.SkipWithError("the check did not hand out every file");
        },
        [&] {
            if (!psqlRead())
                state.SkipWithError("psql failed");
        });
}

BENCHMARK(sandboxCheck)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(12, 2));

// Both inserts derive file_id as md5('file' || i), so requests join to their files. A file with i
// divisible by 3 gets 1 + (i/3) % 3 requests: i 3 gets 2, i 6 gets 3, i 9 gets 1. ANALYZE
// refreshes the planner statistics before any timing.
bool fillQuarantine(test::PgCluster &pg, const QString &dbname, int instance)
{
    // A third of the files have one to three requests, every one of which
    // failed, so no file is held back.
    return pg.exec(dbname,
                   QStringLiteral(
                       "INSERT INTO quarantine.file (instance_id, file_id, file_name, original_path, sha256,"
                       " threat_name, quarantined_by, quarantined_at, scan_id, detection_count, scan_result)"
                       " SELECT %1, md5('file' || i), 'sample-' || i || '.exe', '/srv/incoming/' || (i % 97),"
                       " md5(i::text) || md5((i + 1)::text), 'Threat.Family.' || (i % 50), 'workflow-' || (i % 5),"
                       " 1700000000000 + i, 'scan-' || i, i % 4, 1 FROM generate_series(1, %2) AS i;"
                       "INSERT INTO cloud.request (request_id, instance_id, file_id, state, created_at)"
                       " SELECT 'req-' || i || '-' || k, %1, md5('file' || i), 'FAILED', 1700000000000 + k"
                       " FROM generate_series(1, %2) AS i, generate_series(1, 3) AS k"
                       " WHERE i % 3 = 0 AND k <= 1 + (i / 3) % 3;"
                       "ANALYZE quarantine.file; ANALYZE cloud.request;")
                       .arg(instance)
                       .arg(kFiles));
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    test::PgCluster pg;
    const QString dbname = QStringLiteral("bench");
    // The cluster, the database and the schema must all be in place before the dbpg module
    // connects.
    if (!pg.start() || !pg.createDatabase(dbname) || !pg.runSqlFile(dbname, QStringLiteral(VRK_DBPG_SCHEMA))) {
        std::fprintf(stderr, "PostgreSQL set-up failed: %s\n", qPrintable(pg.lastError()));
        return 1;
    }

    QTemporaryDir data;
    QSettings source(data.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    source.setValue(QStringLiteral("global/dbmode"), 1);
    source.setValue(QStringLiteral("internal/data_directory"), data.path());
    vrk::core::CoreConfigLoader settings(source);
    vrk::Extension::ExtensionManager manager(QStringLiteral(VRK_INSTALL_ROOT));
    vrk::AssetMap assets;
    vrk::registerAsset(assets, &manager);
    vrk::registerAsset(assets, &settings);
    vrk::core::Quarantine quarantine(assets);
    // The module is loaded, configured with this database's connection record and only then used
    // by quarantine.init; any exception ends the run with code 1.
    try {
        manager.load(QStringLiteral("dbpg"));
        manager.setup(vrk::Extension::ExtensionManager::databaseModulesConfig(pg.connectionRecord(dbname)));
        quarantine.init();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "set-up failed: %s\n", e.what());
        return 1;
    }
    // The rows are written under the instance id that quarantine's database reports, so the check
    // and the psql read see the same rows.
    const int instance = quarantine.database().instanceId();
    if (!fillQuarantine(pg, dbname, instance)) {
        std::fprintf(stderr, "filling the quarantine failed: %s\n", qPrintable(pg.lastError()));
        return 1;
    }

    CountingReceiver receiver;
    vrk::core::SandboxDb sandboxDb;
    vrk::core::Sandbox sandbox(&receiver, &sandboxDb, &quarantine);
    sandbox.start();
    sandbox.configurationChanged(QStringLiteral("/admin/config/sandbox"),
                                 {{QStringLiteral("sandbox_quarantine_files"), true},
                                  {QStringLiteral("sandbox_quarantine_send_freq"), 3600}});
    // Filled only once the sandbox is configured, right before the timed runs.
    setup = {&pg, dbname, &sandbox, &receiver, copyCommand(instance)};

    const int exitCode = vrk::bench::runAndPrint(pairs, [] {
        return "sandbox check over " + std::to_string(kFiles) + " quarantined files, a third with cloud requests";
    });
    // Stopped before setup is cleared and before the locals it points to are destroyed.
    sandbox.stop();
    setup = {};
    return exitCode;
}
