// The write-behind thread draining 100,000 mixed changes of the scan-request
// cache (20 per request: insert, details, progress, counters, full updates,
// the finish) into a throwaway PostgreSQL, against pgbench running the same
// statements of the database module, prepared, 100 per transaction, on one
// client, into the same tables. After a warm-up round, both sides alternate
// over three rounds; the medians are printed side by side with their ratio.
// Goal: at least 0.7x pgbench's rate.
//
//   build/bench/core/scancache/scancache_writebehind_bench
#include "commandtable.h"
#include "pgvalues.h"
#include "platform/system/cryptoatexit.h"

#include "common/base/assetregistry.h"
#include "common/extension/extensionmanager.h"
#include "core/scancache/dbupdater.h"
#include "core/scancache/scandb.h"
#include "core/scancache/scandbprivate.h"
#include "support/pg_cluster.h"
#include "support/smoke.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using vrk::core::ScanDb;
using vrk::core::ScanDbPrivate;
using vrk::core::ScanRequest;

namespace {

const int kRequests = vrk::bench::rounds(5000, 200);
const int kRounds = vrk::bench::rounds(3, 1);
// Statements per pgbench transaction; the mix's 20 steps must divide it, which main checks, giving
// 5 requests a transaction.
constexpr int kPerTransaction = 100;

// One change of the mix: as the cache makes it, and as the statement it
// becomes.
struct Step
{
    // The call made on the cache side, as the write-behind thread sees it.
    std::function<void(ScanDb &, const ScanRequest &)> change;
    // The statement and arguments that change becomes; only pgbenchScript uses it.
    std::function<ScanDbPrivate::Write(const ScanDbPrivate &, const ScanRequest &)> write;
};

// Every request of a run carries the same texts; only the two ids differ, and drain passes the
// same number as both.
ScanRequest sample(const QString &dataId, quint64 requestId)
{
    ScanRequest r;
    r.dataId = dataId;
    r.requestId = requestId;
    r.text1 = QStringLiteral("invoice.pdf");
    r.text2 = QStringLiteral("/uploads/2024/05/invoice.pdf");
    r.text3 = QStringLiteral("application/pdf");
    r.number1 = 1714550400000;
    r.number3 = 3;
    r.text12 = QStringLiteral("workflow-default");
    r.text13 = QStringLiteral("admin");
    return r;
}

// Takes a copy and sets the step-dependent fields, e.g. step 2 gives number2 2000, text10
// "engine-2" and intSet2 {2, 3}.
ScanRequest progressed(ScanRequest r, int step)
{
    r.number2 = quint64(step) * 1000;
    r.text10 = QStringLiteral("engine-%1").arg(step);
    r.details4 = QStringLiteral(R"({"step":%1,"engines":["a","b","c"]})").arg(step);
    r.intSet2 = {step, step + 1};
    return r;
}

// These texts hold colons, which is why literal() escapes them for pgbench.
const QString kFiletype = QStringLiteral(R"({"type":"PDF","description":"Portable Document Format"})");
const QString kDlp = QStringLiteral(R"({"hits":0,"rules":["card","ssn"]})");
const QString kDs = QStringLiteral(R"({"sanitized":true,"removed":["macros"]})");

std::vector<Step> mix()
{
    std::vector<Step> steps;
    // The insert comes first; every later change of the request refers to that row by its data id.
    steps.push_back({[](ScanDb &c, const ScanRequest &r) { c.addCachedRequest(r); },
                     [](const ScanDbPrivate &s, const ScanRequest &r) { return s.insertCachedRequestWrite(r); }});
    steps.push_back({[](ScanDb &c, const ScanRequest &r) { c.updateFiletypeCR(r.dataId, kFiletype); },
                     [](const ScanDbPrivate &s, const ScanRequest &r) {
                         return s.updateFileTypeCachedRequestWrite(r.dataId, kFiletype);
                     }});
    steps.push_back({[](ScanDb &c, const ScanRequest &r) { c.updateDLPDetailsCR(r.dataId, kDlp); },
                     [](const ScanDbPrivate &s, const ScanRequest &r) { return s.updateDLPDetailsWrite(r.dataId, kDlp); }});
    steps.push_back({[](ScanDb &c, const ScanRequest &r) { c.updateDSDetailsCR(r.dataId, kDs); },
                     [](const ScanDbPrivate &s, const ScanRequest &r) { return s.updateDSDetailsWrite(r.dataId, kDs); }});
    // Five progress changes: 20, 40, 60, 80 and 100.
    for (int p = 20; p <= 100; p += 20) {
        steps.push_back({[p](ScanDb &c, const ScanRequest &r) { c.updateCachedDownloadProgress(r.dataId, p); },
                         [p](const ScanDbPrivate &s, const ScanRequest &r) {
                             return s.updateDownloadProgressWrite(r.dataId, p);
                         }});
    }
    steps.push_back({[](ScanDb &c, const ScanRequest &r) { c.setCachedLatestProcessedName(r.dataId, "page-3.png"); },
                     [](const ScanDbPrivate &s, const ScanRequest &r) {
                         return s.setCachedLatestProcessedNameWrite(r.dataId, "page-3.png");
                     }});
    // Three increments; drain's check expects extracted_count = 3, so changing this count makes
    // every drain round count as failed.
    for (int i = 0; i < 3; ++i) {
        steps.push_back({[](ScanDb &c, const ScanRequest &r) { c.increaseCachedExtractedNum(r.dataId); },
                         [](const ScanDbPrivate &s, const ScanRequest &r) {
                             return s.increaseCachedExtractedNumWrite(r.dataId);
                         }});
    }
    steps.push_back({[](ScanDb &c, const ScanRequest &r) { c.updateCachedCallbackStatus(r.dataId, 1); },
                     [](const ScanDbPrivate &s, const ScanRequest &r) {
                         return s.updateCachedCallBackStatusWrite(r.dataId, 1);
                     }});
    // Four full updates, progressed(r, 1) to progressed(r, 4).
    for (int i = 1; i <= 4; ++i) {
        steps.push_back({[i](ScanDb &c, const ScanRequest &r) { c.updateCachedRequest(progressed(r, i)); },
                         [i](const ScanDbPrivate &s, const ScanRequest &r) {
                             return s.updateCachedRequestWrite(progressed(r, i));
                         }});
    }
    // 1 << 20 is 1048576.
    steps.push_back({[](ScanDb &c, const ScanRequest &r) { c.insertSizeEstimate(r.requestId, 1 << 20); },
                     [](const ScanDbPrivate &s, const ScanRequest &r) { return s.insertEstSizeWrite(r.requestId, 1 << 20); }});
    // The finish writes the record with its verdict and completion time.
    steps.push_back({[](ScanDb &c, const ScanRequest &r) { c.finishCachedRequest(r.dataId, vrk::core::ScanVerdict(0)); },
                     [](const ScanDbPrivate &s, const ScanRequest &r) {
                         // The cache's finish takes only the id and the verdict, so the statement
                         // side rebuilds the record it ends with: the last progressed state,
                         // verdict 0, a fixed completion value.
                         ScanRequest finished = progressed(r, 4);
                         finished.verdict = vrk::core::ScanVerdict(0);
                         finished.completion = 1714550401234;
                         return s.updateCachedRequestWrite(finished);
                     }});
    return steps;
}

// Any parameter type other than the three integer widths is cast as text.
const char *typeName(Oid type)
{
    switch (type) {
    case dbpg::pgtype::int2:
        return "int2";
    case dbpg::pgtype::int4:
        return "int4";
    case dbpg::pgtype::int8:
        return "int8";
    default:
        return "text";
    }
}

// The body of an E'' literal. pgbench takes ":name" as a variable even
// inside quotes, so the colons of JSON texts go as octal escapes.
QString literal(QString text)
{
    // Backslashes are doubled first so that the \072 escapes added afterwards are not doubled
    // again; "a:b" becomes a\072b.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('\''), QStringLiteral("''"));
    text.replace(QLatin1Char(':'), QStringLiteral("\\072"));
    return text;
}

// The pgbench script: per transaction five requests of the mix, each under a
// fresh random id (data id and request id alike, as in the drain), the
// module's statement text with the ids as pgbench variables and the other
// values as typed literals.
QByteArray pgbenchScript(const ScanDbPrivate &statements, const std::vector<Step> &steps)
{
    // An id no other value in the mix shares, so an argument whose bound text equals it can be
    // recognised as an id and swapped for a variable.
    const QString sentinelId = QStringLiteral("987654321987654321");
    const ScanRequest r = sample(sentinelId, sentinelId.toULongLong());
    QByteArray script;
    // With 20 steps and 100 statements a transaction this is 5.
    const int requestsPerTransaction = kPerTransaction / int(steps.size());
    for (int j = 0; j < requestsPerTransaction; ++j)
        script += QStringLiteral("\\set n%1 random(1, 9000000000000000000)\n").arg(j).toUtf8();
    script += "BEGIN;\n";
    for (int j = 0; j < requestsPerTransaction; ++j) {
        for (const Step &step : steps) {
            const ScanDbPrivate::Write write = step.write(statements, r);
            // Looked up by the statement's name for its SQL text and parameter types.
            const dbpg::Command &command = dbpg::command(dbpg::commandIndex(write.command));
            QString sql = QString::fromLatin1(command.sql);
            // Highest first, so $1 never eats the start of $12.
            for (int k = write.arguments.size(); k >= 1; --k) {
                const QVariant value = write.arguments.at(k - 1);
                const QString text = QString::fromUtf8(dbpg::bindValue(value).data);
                QString replacement;
                // The first parameter of each statement becomes :inst, which pgbench's -D sets to
                // the module's instance id.
                if (k == 1)
                    replacement = QStringLiteral(":inst");
                else if (text == sentinelId)
                    replacement = QStringLiteral(":n%1").arg(j);
                else
                    replacement = QStringLiteral("E'%1'::%2")
                                      .arg(literal(text), QLatin1String(typeName(command.parameterTypes[size_t(k - 1)])));
                // The lookahead stops $1 from matching the start of $12 as well.
                sql.replace(QRegularExpression(QStringLiteral("\\$%1(?![0-9])").arg(k)), replacement);
            }
            script += sql.toUtf8() + ";\n";
        }
    }
    script += "END;\n";
    return script;
}

double median(std::vector<double> v)
{
    // With an even count this takes the upper middle; 3 rounds give index 1, and no rounds give 0.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The write-behind thread: from the first change made to the last one
// written, in statements a second; 0 when the rows did not all land.
double drain(test::PgCluster &pg, ScanDbPrivate &statements, const vrk::AssetMap &assets,
             const std::vector<Step> &steps, int round, int requests)
{
    // A fresh updater and cache each round, both over the shared statements.
    DbUpdater updater(&statements);
    ScanDb cache(&statements, assets, &updater);
    cache.init(true);
    // Each round writes its own id range, e.g. round 2 starts at 3000000000, so the count below
    // sees only this round's rows.
    const quint64 base = quint64(round + 1) * 1000000000ULL;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < requests; ++i) {
        const quint64 id = base + quint64(i);
        const ScanRequest r = sample(QString::number(id), id);
        for (const Step &step : steps)
            step.change(cache, r);
    }
    // The clock is read after stop returns, so the rate includes the writes still queued when the
    // last change was made.
    updater.stop();
    // requests × 20 statements over the seconds taken; 5000 requests in 2 s give 50000.
    const double rate = requests * double(steps.size()) / (double(clock.nsecsElapsed()) / 1e9);
    // A row counts only in its final state: three increments and verdict 0 from the finish.
    const auto rows = pg.query(QStringLiteral("bench"),
                               QStringLiteral("SELECT count(*) FROM scan.cached_request WHERE request_id >= %1 AND "
                                              "request_id < %2 AND extracted_count = 3 AND verdict = 0")
                                   .arg(base)
                                   .arg(base + quint64(requests)));
    return !rows.isEmpty() && rows[0].value(0).toInt() == requests ? rate : 0;
}

// pgbench's rate in statements a second; 0 when it failed.
double pgbench(test::PgCluster &pg, const QString &script, int instanceId, int transactions)
{
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The password goes in through the environment, so pgbench asks for none.
    env.insert(QStringLiteral("PGPASSWORD"), pg.password());
    run.setProcessEnvironment(env);
    // -n skips pgbench's vacuum, -M prepared prepares each statement once, -c 1 -j 1 is one client
    // on one thread, -t sets transactions per client and -D defines :inst.
    run.start(pg.binDirectory() + QStringLiteral("/pgbench"),
              {QStringLiteral("-n"), QStringLiteral("-M"), QStringLiteral("prepared"), QStringLiteral("-c"),
               QStringLiteral("1"), QStringLiteral("-j"), QStringLiteral("1"), QStringLiteral("-t"),
               QString::number(transactions), QStringLiteral("-D"), QStringLiteral("inst=%1").arg(instanceId),
               QStringLiteral("-f"), script, QStringLiteral("-h"), pg.host(), QStringLiteral("-p"),
               QString::number(pg.port()), QStringLiteral("-U"), pg.user(), QStringLiteral("bench")});
    // Waits up to ten minutes.
    if (!run.waitForFinished(600000) || run.exitCode() != 0) {
        std::fprintf(stderr, "pgbench failed: %s\n", run.readAllStandardError().constData());
        return 0;
    }
    const QString output = QString::fromUtf8(run.readAllStandardOutput());
    const QRegularExpressionMatch tps =
        QRegularExpression(QStringLiteral("tps = ([0-9.]+) \\(without initial connection time\\)")).match(output);
    if (!tps.hasMatch()) {
        std::fprintf(stderr, "no rate in pgbench's output:\n%s\n", qPrintable(output));
        return 0;
    }
    // Transactions a second × 100 statements each.
    return tps.captured(1).toDouble() * kPerTransaction;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    test::PgCluster pg;
    // Server, database and schema must all be in place before the module connects.
    if (!pg.start() || !pg.createDatabase(QStringLiteral("bench"))
        || !pg.runSqlFile(QStringLiteral("bench"), QStringLiteral(VRK_DBPG_SCHEMA))) {
        std::fprintf(stderr, "cannot start the server: %s\n", qPrintable(pg.lastError()));
        return 1;
    }
    vrk::Extension::ExtensionManager manager(QStringLiteral(VRK_INSTALL_ROOT));
    manager.load(QStringLiteral("dbpg"));
    manager.setup(vrk::Extension::ExtensionManager::databaseModulesConfig(pg.connectionRecord("bench")));
    vrk::AssetMap assets;
    vrk::registerAsset(assets, &manager);
    ScanDbPrivate statements;
    statements.setUp(assets);

    const std::vector<Step> steps = mix();
    if (kPerTransaction % int(steps.size()) != 0) {
        std::fprintf(stderr, "the mix must divide a transaction\n");
        return 1;
    }
    // 5000 requests × 20 steps give 100000 statements a round.
    const int statementsPerRound = kRequests * int(steps.size());

    QTemporaryDir work;
    const QString scriptPath = work.filePath(QStringLiteral("mix.sql"));
    QFile script(scriptPath);
    // Written once and reused by the warm-up and every round.
    if (!script.open(QIODevice::WriteOnly) || script.write(pgbenchScript(statements, steps)) < 0) {
        std::fprintf(stderr, "cannot write the pgbench script\n");
        return 1;
    }
    script.close();

    // 1000 transactions of 100 carry the same statement count as one drain round; the warm-up runs
    // a tenth of each side.
    const int transactions = statementsPerRound / kPerTransaction;
    // pgbench writes under the module's own instance id.
    const int instanceId = statements.instanceId();
    // A fresh table is planned as the tiny table it is, and the prepared
    // statements keep those plans until it is first analysed (autovacuum
    // does so within its first minute). A small warm-up round of each side,
    // then ANALYZE, so that the rounds measured see the steady state.
    if (drain(pg, statements, assets, steps, 0, kRequests / 10) <= 0
        || pgbench(pg, scriptPath, instanceId, transactions / 10) <= 0
        || !pg.exec(QStringLiteral("bench"), QStringLiteral("ANALYZE"))) {
        std::fprintf(stderr, "the warm-up round failed\n");
        return 1;
    }
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 1; round <= kRounds; ++round) {
        // Alternating which goes first, so that the tables' growth weighs on
        // both alike.
        double a = 0;
        double b = 0;
        // Odd rounds run the drain first, even rounds run pgbench first.
        if (round % 2) {
            a = drain(pg, statements, assets, steps, round, kRequests);
            b = pgbench(pg, scriptPath, instanceId, transactions);
        } else {
            b = pgbench(pg, scriptPath, instanceId, transactions);
            a = drain(pg, statements, assets, steps, round, kRequests);
        }
        // A single failed round ends the run with no medians printed.
        if (a <= 0 || b <= 0) {
            std::fprintf(stderr, "round %d failed (the drain did not land whole, or pgbench failed)\n", round);
            return 1;
        }
        ours.push_back(a);
        theirs.push_back(b);
        std::printf("round %d: write-behind %.0f statements/s, pgbench %.0f statements/s\n", round, a, b);
        std::fflush(stdout);
    }

    // Medians are taken for each side separately, not over the ratios of single rounds.
    const double a = median(ours);
    const double b = median(theirs);
    std::printf("\n%d changes a round (%d requests x %zu), medians of %d rounds\n", statementsPerRound, kRequests,
                steps.size(), kRounds);
    vrk::bench::printSmokeNote();
    std::printf("%-58s %12.0f statements/s\n", "write-behind thread (ScanDb -> DbUpdater -> dbpg batches)", a);
    std::printf("%-58s %12.0f statements/s\n", "pgbench, same statements, prepared, 100 a transaction", b);
    // Above 1 means the write-behind thread wrote more statements a second than pgbench.
    std::printf("%-58s %11.2fx  (goal >= 0.70x)\n", "ratio", b > 0 ? a / b : 0.0);
    std::fflush(stdout);
    return 0;
}
