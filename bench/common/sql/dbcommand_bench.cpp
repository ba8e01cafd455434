// Round trip of one database command through DbPrivate::runCommand, the
// extension manager and the dbpg module, against the same prepared
// statement run directly over QPSQL on the same server. Prints p50 and p99
// of both side by side; the goal is at most 1.2x.
#include "common/extension/extensionmanager.h"
#include "common/sql/dbprivate.h"
#include "platform/system/cryptoatexit.h"
#include "support/percentiles.h"
#include "support/pg_cluster.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using vrk::bench::Percentiles;
using vrk::bench::percentiles;

// Each benchmark runs exactly this many iterations through Iterations below, so each sample vector
// ends with at most 5000 entries and its p99 rests on about the 50 slowest calls.
constexpr int kIterations = 5000;

// main sets this only after the dbpg module and the audit database are set up, and clears it
// before they go out of scope. BM_RunCommandThroughModule uses it without a check, so benchmarks
// may only run between those two points.
vrk::sql::DbPrivate *db = nullptr;
// The samples live at namespace scope so that main can still read them after
// RunSpecifiedBenchmarks returns. timed clears its vector first, so a second run of a benchmark
// replaces the first run's figures.
std::vector<double> moduleSamples;
std::vector<double> qpsqlSamples;

// The clock covers only the call itself, in microseconds. The first failing call marks the
// benchmark with an error and ends the loop, so the samples hold only successful calls. The
// percentiles are also published as benchmark counters.
template <class F>
void timed(benchmark::State &state, std::vector<double> &samples, F &&call)
{
    samples.clear();
    // Reserving for every iteration keeps push_back from reallocating between timed calls.
    samples.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!call()) {
            state.SkipWithError("command failed");
            break;
        }
        // A call that took 1234 ns is stored as 1.234.
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        samples.push_back(took.count());
    }
    const Percentiles p = percentiles(samples);
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
}

void BM_RunCommandThroughModule(benchmark::State &state)
{
    // The arguments are built once, outside the timed lambda, so building them is not measured.
    const QVariantList arguments{QVariant::fromValue(db->instanceId()), QStringLiteral("auditlog")};
    timed(state, moduleSamples, [&] {
        QVariant result;
        QString error;
        // Success needs a true return and a one-element result list. The value in that list is not
        // checked here, unlike the QPSQL side.
        return db->runCommand(QStringLiteral("utils.getSchemaVersion"), arguments, result, error)
            && result.toList().size() == 1;
    });
}

void BM_PreparedStatementOverQpsql(benchmark::State &state)
{
    // This uses the connection that main registers under the name "bench". The statement is
    // prepared once, so only binding, executing and fetching are timed.
    QSqlQuery query(QSqlDatabase::database(QStringLiteral("bench")));
    query.prepare(QStringLiteral("SELECT v FROM utils.get_schema_version(?) AS v"));
    timed(state, qpsqlSamples, [&] {
        query.bindValue(0, QStringLiteral("auditlog"));
        if (!query.exec() || !query.next())
            return false;
        const int version = query.value(0).toInt();
        // finish tells the driver that no more rows will be fetched, so the next exec of the same
        // prepared query starts without a pending result.
        query.finish();
        // 3 is the version passed to the DbPrivate in main, which its setup writes.
        return version == 3;
    });
}

} // namespace

// Wall-clock time is used because both sides spend most of their time waiting on the server, not
// on this process's CPU.
BENCHMARK(BM_RunCommandThroughModule)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_PreparedStatementOverQpsql)->Iterations(kIterations)->UseRealTime();

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    // Initialize takes the benchmark library's own flags out of argc and argv.
    benchmark::Initialize(&argc, argv);

    test::PgCluster pg;
    const QString dbname = QStringLiteral("bench");
    // The steps run in this order and stop at the first failure, so lastError describes that step.
    if (!pg.start() || !pg.createDatabase(dbname) || !pg.runSqlFile(dbname, QStringLiteral(VRK_DBPG_SCHEMA))) {
        std::fprintf(stderr, "PostgreSQL set-up failed: %s\n", qPrintable(pg.lastError()));
        return 1;
    }

    vrk::Extension::ExtensionManager manager(QStringLiteral(VRK_INSTALL_ROOT));
    vrk::sql::DbPrivate audit(QStringLiteral("auditlog"), 3);
    {
        // The handle is scoped so that it is released before removeDatabase at the end. The
        // connection itself stays registered under "bench".
        QSqlDatabase qpsql = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench"));
        qpsql.setHostName(pg.host());
        qpsql.setPort(pg.port());
        qpsql.setUserName(pg.user());
        qpsql.setPassword(pg.password());
        qpsql.setDatabaseName(dbname);
        if (!qpsql.open()) {
            std::fprintf(stderr, "QPSQL: %s\n", qPrintable(qpsql.lastError().text()));
            return 1;
        }
    }
    try {
        manager.load(QStringLiteral("dbpg"));
        manager.setup(vrk::Extension::ExtensionManager::databaseModulesConfig(pg.connectionRecord(dbname)));
        audit.setup(&manager);  // writes the version the statements read
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dbpg set-up failed: %s\n", e.what());
        return 1;
    }
    // db is only assigned once every set-up step has succeeded.
    db = &audit;

    benchmark::RunSpecifiedBenchmarks();

    const Percentiles m = percentiles(moduleSamples);
    const Percentiles q = percentiles(qpsqlSamples);
    std::printf("\n%-34s %10s %10s\n", "utils.getSchemaVersion round trip", "p50 (us)", "p99 (us)");
    std::printf("%-34s %10.1f %10.1f\n", "runCommand -> dbpg module", m.p50, m.p99);
    std::printf("%-34s %10.1f %10.1f\n", "prepared statement over QPSQL", q.p50, q.p99);
    // This guard keeps the ratio from dividing by a zero QPSQL figure.
    if (q.p50 > 0 && q.p99 > 0)
        std::printf("%-34s %9.2fx %9.2fx   (goal <= 1.20x)\n", "ratio", m.p50 / q.p50, m.p99 / q.p99);

    db = nullptr;
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return 0;
}
