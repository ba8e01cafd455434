// Package queries and engine activations through the core update pool,
// against the same statements of the database module prepared on one libpq
// connection, all figures from one run on a throwaway PostgreSQL holding
// 2,000 package rows:
//  - getEnginePackage and getAvailableEngines called from the main thread
//    (the hop to the pool's thread, the store, the dbpg module) against
//    PQexecPrepared of the same SELECT; 5,000 calls per side in blocks that
//    alternate which side goes first, p50 and p99 side by side. Goals: p50
//    at most 1.3x, p99 at most 2x.
//  - activateEngine_signal (the disabled check, the staging and production
//    reads, the one activating update, the audit row, the old folder
//    removed) against the same five statements and the same removal, with
//    durable commits (goal at most 1.3x at p50) and, for reading, without.
// Rows for reading split the time: the store's read on the calling thread,
// an empty blocking queued call, and the libpq work itself run on the
// pool's thread (the least any call that waits for that thread costs).
//
//   core_pool_query_bench
//
// Figures are printed, never judged: the exit code is 0 unless set-up
// fails or a side answers wrongly (then the figures would mean nothing).

#include "commandtable.h"
#include "platform/system/cryptoatexit.h"

#include "common/audit/auditlog.h"
#include "common/extension/extensionmanager.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagerecord.h"
#include "common/update/packagestate.h"
#include "core/update/updatepool.h"
#include "support/dbpg_reference.h"
#include "support/percentiles.h"
#include "support/smoke.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

namespace PackageState = vrk::update::PackageState;
using vrk::bench::LibpqConnection;
using vrk::bench::Percentiles;
using vrk::bench::percentiles;
using vrk::update::Package;
using vrk::update::PackageDatabase;

// 200 engines x 2 kinds x 5 rows.
constexpr int kEngines = 200;
constexpr int kRowsPerEngineAndKind = 5;
const int kCalls = vrk::bench::rounds(5000, 200);
const int kBlock = vrk::bench::rounds(100, 20);
const int kWarmUp = vrk::bench::rounds(200, 20);
const int kActivations = vrk::bench::rounds(200, 3);
const int kActivationWarmUp = vrk::bench::rounds(10, 1);

constexpr double kP50Goal = 1.3;
constexpr double kP99Goal = 2.0;
constexpr double kActivationGoal = 1.3;

const QString kDbname = QStringLiteral("core_pool_bench");
const QString kOursEngine = QStringLiteral("benchact_3_linux");
const QString kReferenceEngine = QStringLiteral("benchref_3_linux");
const QString kHopEngine = QStringLiteral("benchhop_3_linux");
const QString kPackageName = QStringLiteral("Bench");

struct Samples
{
    std::vector<double> ours;
    std::vector<double> reference;
};

template <class F>
double microseconds(F &&run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

QString queryEngineId(int index)
{
    return QStringLiteral("bench%1_3_linux").arg(index % kEngines, 3, 10, QLatin1Char('0'));
}

// The module's own statement of a command, so the reference sends exactly
// what the store does.
const dbpg::Command *moduleCommand(const char *name)
{
    const int index = dbpg::commandIndex(QString::fromLatin1(name));
    return index < 0 ? nullptr : &dbpg::command(index);
}

// Every value travels as text, as a libpq program would send it.
class Reference
{
public:
    bool open(const test::PgCluster &pg, quint8 instanceId, QString *error)
    {
        m_instance = QByteArray::number(instanceId);
        if (!m_db.open(pg, kDbname, error))
            return false;
        for (const char *name : {"engine.fetchPackageOfEngine", "engine.getEngineIdsByState",
                                 "engine.activatePackage", "audit.insertLog"}) {
            const dbpg::Command *command = moduleCommand(name);
            if (!command) {
                *error = QStringLiteral("the database module has no command %1").arg(QLatin1String(name));
                return false;
            }
            if (!m_db.prepare(name, command->sql, int(command->parameterTypes.size()),
                              command->parameterTypes.data(), error))
                return false;
        }
        return true;
    }

    PGconn *connection() const { return m_db.get(); }

    QString setting(const char *name)
    {
        PGresult *result = PQexec(m_db.get(), (QByteArray("SHOW ") + name).constData());
        const QString value = PQresultStatus(result) == PGRES_TUPLES_OK ? QString::fromUtf8(PQgetvalue(result, 0, 0))
                                                                          : QString();
        PQclear(result);
        return value;
    }

    // The newest package of the engine in state, read as the store reads
    // it; false when the statement failed.
    bool fetch(const QString &engineId, int state, Package *package)
    {
        const QByteArray key = vrk::update::engineIdWithoutVersion(engineId).toUtf8();
        const QByteArray stateText = QByteArray::number(state);
        const char *values[] = {m_instance.constData(), "0", key.constData(), stateText.constData()};
        PGresult *result = PQexecPrepared(m_db.get(), "engine.fetchPackageOfEngine", 4, values, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
        *package = Package();
        if (ok && PQntuples(result) > 0) {
            const auto text = [&](int column) { return QString::fromUtf8(PQgetvalue(result, 0, column)); };
            package->engineId = text(0);
            package->version = text(1);
            package->name = text(2);
            package->type = text(3);
            package->folder = text(4);
            package->arcPath = package->folder + QLatin1Char('/') + text(5);
            package->descPath = package->folder + QStringLiteral("/packagedescriptor.yml");
            package->state = text(6).toInt();
            package->dTime = text(7).toULongLong();
            package->generated = qstrcmp(PQgetvalue(result, 0, 8), "t") == 0;
        }
        PQclear(result);
        return ok;
    }

    bool productionEngines(QStringList *engines)
    {
        const QByteArray stateText = QByteArray::number(PackageState::Production);
        const char *values[] = {m_instance.constData(), "0", stateText.constData()};
        PGresult *result = PQexecPrepared(m_db.get(), "engine.getEngineIdsByState", 3, values, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
        engines->clear();
        if (ok) {
            const int rows = PQntuples(result);
            for (int row = 0; row < rows; ++row)
                engines->append(QString::fromUtf8(PQgetvalue(result, row, 0)));
        }
        PQclear(result);
        return ok;
    }

    // What an activation does: the disabled check, the staging and the
    // production read, the one update (both rows or neither), the audit row
    // and the old folder's removal.
    bool activate(const QString &engineId, const QDir &packages)
    {
        Package disabled;
        Package staging;
        Package production;
        if (!fetch(engineId, PackageState::Disabled, &disabled) || !disabled.engineId.isEmpty()
            || !fetch(engineId, PackageState::Staging, &staging) || staging.engineId.isEmpty()
            || !fetch(engineId, PackageState::Production, &production))
            return false;
        const QByteArray stagingFolder = staging.folder.toUtf8();
        const QByteArray productionFolder = production.folder.toUtf8();
        const char *activation[] = {m_instance.constData(), "0", stagingFolder.constData(),
                                    productionFolder.constData()};
        PGresult *result = PQexecPrepared(m_db.get(), "engine.activatePackage", 4, activation, nullptr, nullptr, 0);
        bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == (production.folder.isEmpty() ? 1 : 2);
        PQclear(result);
        if (!ok)
            return false;
        const QByteArray subject =
            (staging.name + QStringLiteral(" (") + staging.engineId.section(QLatin1Char('_'), -1) + QLatin1Char(')'))
                .toUtf8();
        const QByteArray description = QStringLiteral("Activated version %1").arg(staging.version).toUtf8();
        const QByteArray now = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
        const char *audit[] = {m_instance.constData(), "update",         subject.constData(), "engine",
                               description.constData(), now.constData(), "0",                 "localhost"};
        result = PQexecPrepared(m_db.get(), "audit.insertLog", 8, audit, nullptr, nullptr, 0);
        ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok && (production.folder.isEmpty() || QDir(packages.filePath(production.folder)).removeRecursively());
    }

private:
    LibpqConnection m_db;
    QByteArray m_instance;
};

// Runs both sides kCalls times on the same indexes, in blocks of kBlock
// whose order alternates; false at the first wrong answer.
bool alternateBlocks(Samples &samples, const std::function<bool(int)> &ours,
                     const std::function<bool(int)> &reference)
{
    samples.ours.reserve(kCalls);
    samples.reference.reserve(kCalls);
    for (int block = 0; block < kCalls / kBlock; ++block) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool oursNow = (block + turn) % 2 == 0;
            const std::function<bool(int)> &side = oursNow ? ours : reference;
            std::vector<double> &into = oursNow ? samples.ours : samples.reference;
            for (int i = block * kBlock; i < (block + 1) * kBlock; ++i) {
                bool ok = false;
                into.push_back(microseconds([&] { ok = side(i); }));
                if (!ok)
                    return false;
            }
        }
    }
    return true;
}

bool samePackage(const Package &a, const Package &b)
{
    return a.engineId == b.engineId && a.version == b.version && a.name == b.name && a.folder == b.folder
           && a.state == b.state && a.dTime == b.dTime;
}

// A package folder with a descriptor-sized file, and its staging row
// written over the reference's connection, so no connection is opened or
// closed between the timed calls.
bool addStagingPackage(Reference &reference, quint8 instanceId, const QDir &packages, const QString &engineId, int n)
{
    const QString folder = QStringLiteral("%1_%2").arg(engineId).arg(n, 6, 10, QLatin1Char('0'));
    QFile descriptor(packages.filePath(folder + QStringLiteral("/packagedescriptor.yml")));
    if (!packages.mkpath(folder) || !descriptor.open(QIODevice::WriteOnly)
        || descriptor.write(QByteArray(1024, 'x')) != 1024)
        return false;
    descriptor.close();
    const QByteArray instance = QByteArray::number(instanceId);
    const QByteArray key = vrk::update::engineIdWithoutVersion(engineId).toUtf8();
    const QByteArray id = engineId.toUtf8();
    const QByteArray version = QByteArray::number(n) + ".0";
    const QByteArray name = kPackageName.toUtf8();
    const QByteArray folderName = folder.toUtf8();
    const QByteArray state = QByteArray::number(PackageState::Staging);
    const QByteArray time = QByteArray::number(1800000000000LL + n);
    const char *values[] = {instance.constData(), key.constData(),        id.constData(),    version.constData(),
                            name.constData(),     folderName.constData(), state.constData(), time.constData()};
    PGresult *result = PQexecParams(reference.connection(),
                                    "INSERT INTO engine.package (instance_id, type, engine_key, engine_id, version,"
                                    " name, folder, state, d_time) VALUES ($1, 0, $2, $3, $4, $5, $6, $7, $8)",
                                    8, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
}

void printQueryRow(const char *name, const Samples &samples)
{
    const Percentiles o = percentiles(samples.ours);
    const Percentiles r = percentiles(samples.reference);
    std::printf("  %-42s %9.1f %9.1f %9.1f %9.1f %7.2fx %7.2fx\n", name, o.p50, o.p99, r.p50, r.p99,
                r.p50 > 0 ? o.p50 / r.p50 : 0.0, r.p99 > 0 ? o.p99 / r.p99 : 0.0);
}

void printActivationRow(const char *name, const Samples &samples, const char *goal)
{
    const Percentiles o = percentiles(samples.ours);
    const Percentiles r = percentiles(samples.reference);
    std::printf("  %-42s %9.3f %9.3f %9.3f %9.3f %7.2fx %7.2fx  %s\n", name, o.p50 / 1e3, o.p99 / 1e3, r.p50 / 1e3,
                r.p99 / 1e3, r.p50 > 0 ? o.p50 / r.p50 : 0.0, r.p99 > 0 ? o.p99 / r.p99 : 0.0, goal);
}

int fail(const QString &what)
{
    std::fprintf(stderr, "core_pool_query_bench: %s\n", qPrintable(what));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    // The pool's thread runs Qt's own Unix event loop, as in the core
    // program: glib's loop wakes more often per queued call.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);

    test::PgCluster pg;
    if (!vrk::bench::startCluster(pg, kDbname))
        return 1;
    QTemporaryDir work;
    if (!work.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QDir root(work.path());
    if (!root.mkpath(QStringLiteral("engines")) || !root.mkpath(QStringLiteral("databases"))
        || !root.mkpath(QStringLiteral("reference")))
        return fail(QStringLiteral("cannot make the package folders"));
    const QDir engines(root.filePath(QStringLiteral("engines")));
    const QDir databases(root.filePath(QStringLiteral("databases")));
    const QDir referencePackages(root.filePath(QStringLiteral("reference")));

    vrk::Extension::ExtensionManager manager(QStringLiteral(VRK_INSTALL_ROOT));
    PackageDatabase engineStore(vrk::update::ContentType::Engine, engines);
    PackageDatabase databaseStore(vrk::update::ContentType::Database, databases);
    vrk::audit::AuditLog audit;
    vrk::core::UpdatePool pool(engines, databases, &engineStore, &databaseStore, &audit);
    bool stores = false;
    if (!vrk::bench::setupDbpg(manager, pg, kDbname, [&] {
            audit.setup(&manager);
            stores = pool.initDatabases(&manager);
        }))
        return 1;
    if (!stores)
        return fail(QStringLiteral("the package stores did not set up"));
    const quint8 instance = engineStore.instanceId();

    // Per engine and kind: two removed packages of the previous interface
    // version, one in production (every tenth engine's engine package failed
    // instead), one downloaded and one with invalid content.
    if (!pg.exec(kDbname,
                 QStringLiteral(
                     "INSERT INTO engine.package (instance_id, type, engine_key, engine_id, version, name, folder,"
                     " state, d_time)"
                     " SELECT %1, kind, 'bench' || lpad(e::text, 3, '0') || '_linux',"
                     "  'bench' || lpad(e::text, 3, '0') || CASE WHEN slot < 2 THEN '_2_linux' ELSE '_3_linux' END,"
                     "  slot || '.0', 'Bench ' || e, 'bench' || e || '_' || kind || '_' || slot,"
                     "  CASE slot WHEN 0 THEN 4 WHEN 1 THEN 4"
                     "   WHEN 2 THEN CASE WHEN kind = 0 AND e % 10 = 0 THEN 5 ELSE 3 END"
                     "   WHEN 3 THEN 1 ELSE 7 END,"
                     "  1700000000000 + slot * 1000 + e"
                     " FROM generate_series(0, %2) e, generate_series(0, 1) kind, generate_series(0, %3) slot;"
                     " ANALYZE engine.package")
                     .arg(int(instance))
                     .arg(kEngines - 1)
                     .arg(kRowsPerEngineAndKind - 1)))
        return fail(QStringLiteral("cannot insert the package rows: ") + pg.lastError());

    Reference reference;
    QString error;
    if (!reference.open(pg, instance, &error))
        return fail(QStringLiteral("libpq reference set-up failed: ") + error);

    pool.start();
    const auto stopPool = [&] { pool.stop(); };

    // Both sides must give the same answers, or the figures compare
    // different work.
    for (int i = 0; i < kEngines; ++i) {
        Package theirs;
        const Package ours = pool.getEnginePackage(queryEngineId(i), PackageState::Production);
        if (!reference.fetch(queryEngineId(i), PackageState::Production, &theirs) || !samePackage(ours, theirs)) {
            stopPool();
            return fail(QStringLiteral("getEnginePackage(%1) answered \"%2\", the statement \"%3\"")
                            .arg(queryEngineId(i), ours.folder, theirs.folder));
        }
    }
    QStringList theirEngines;
    const QStringList ourEngines = pool.getAvailableEngines();
    if (!reference.productionEngines(&theirEngines) || ourEngines != theirEngines
        || theirEngines.size() != kEngines - kEngines / 10) {
        stopPool();
        return fail(QStringLiteral("getAvailableEngines answered %1 engines, the statement %2")
                        .arg(ourEngines.size())
                        .arg(theirEngines.size()));
    }

    const auto oursPackage = [&](int i) {
        return !pool.getEnginePackage(queryEngineId(i), PackageState::Production).engineId.isEmpty() || i % 10 == 0;
    };
    const auto theirPackage = [&](int i) {
        Package package;
        return reference.fetch(queryEngineId(i), PackageState::Production, &package)
               && (!package.engineId.isEmpty() || i % 10 == 0);
    };
    const auto oursEngines = [&](int) { return pool.getAvailableEngines().size() == theirEngines.size(); };
    const auto theirsEngines = [&](int) {
        QStringList list;
        return reference.productionEngines(&list) && list.size() == theirEngines.size();
    };
    for (int i = 0; i < kWarmUp; ++i) {
        if (!oursPackage(i) || !theirPackage(i) || !oursEngines(i) || !theirsEngines(i)) {
            stopPool();
            return fail(QStringLiteral("a warm-up query failed"));
        }
    }
    Samples packageCalls;
    Samples engineCalls;
    if (!alternateBlocks(packageCalls, oursPackage, theirPackage)
        || !alternateBlocks(engineCalls, oursEngines, theirsEngines)) {
        stopPool();
        return fail(QStringLiteral("a timed query answered wrongly"));
    }
    // Where the time goes, for reading: the store and the module on the
    // calling thread (no hop), and the hop alone.
    Samples storePackageCalls;
    Samples storeEngineCalls;
    Samples hopCalls;
    const auto storePackage = [&](int i) {
        return !engineStore.fetchPackageOfEngine(queryEngineId(i), PackageState::Production).engineId.isEmpty()
               || i % 10 == 0;
    };
    const auto storeEngines = [&](int) {
        return engineStore.getEngineIdsByState(PackageState::Production).size() == theirEngines.size();
    };
    const auto hopOnly = [&](int) {
        return QMetaObject::invokeMethod(&pool, [] {}, Qt::BlockingQueuedConnection);
    };
    // The libpq call itself made on the pool's thread: the least a query
    // that waits for the pool's thread can cost.
    Samples hopReferenceCalls;
    const auto referenceBehindHop = [&](int i) {
        bool ok = false;
        QMetaObject::invokeMethod(&pool, [&] { ok = theirPackage(i); }, Qt::BlockingQueuedConnection);
        return ok;
    };
    if (!alternateBlocks(storePackageCalls, storePackage, theirPackage)
        || !alternateBlocks(storeEngineCalls, storeEngines, theirsEngines)
        || !alternateBlocks(hopCalls, hopOnly, theirPackage)
        || !alternateBlocks(hopReferenceCalls, referenceBehindHop, theirPackage)) {
        stopPool();
        return fail(QStringLiteral("a timed query answered wrongly"));
    }

    // Activations: each side activates its own engine, one new staging
    // package per activation, retiring the one activated before. The
    // reading row runs the libpq activation on the pool's thread instead.
    if (!root.mkpath(QStringLiteral("hop")))
        return fail(QStringLiteral("cannot make the package folders"));
    const QDir hopPackages(root.filePath(QStringLiteral("hop")));
    QHash<QString, int> made;
    const auto activations = [&](int count, Samples *samples, const QString &oursEngine, const QDir &oursPackages,
                                 const std::function<bool()> &ours) -> bool {
        for (int n = 0; n < count; ++n) {
            if (!addStagingPackage(reference, instance, oursPackages, oursEngine, made[oursEngine]++)
                || !addStagingPackage(reference, instance, referencePackages, kReferenceEngine,
                                      made[kReferenceEngine]++))
                return false;
            bool oursOk = false;
            bool theirsOk = false;
            const auto runOurs = [&] { oursOk = ours(); };
            const auto runTheirs = [&] { theirsOk = reference.activate(kReferenceEngine, referencePackages); };
            double a = 0;
            double b = 0;
            if (n % 2 == 0) {
                a = microseconds(runOurs);
                b = microseconds(runTheirs);
            } else {
                b = microseconds(runTheirs);
                a = microseconds(runOurs);
            }
            if (!oursOk || !theirsOk) {
                std::fprintf(stderr, "core_pool_query_bench: activation %d of %s failed\n", n,
                             qPrintable(oursOk ? kReferenceEngine : oursEngine));
                return false;
            }
            if (samples) {
                samples->ours.push_back(a);
                samples->reference.push_back(b);
            }
        }
        return true;
    };
    const auto activateOurs = [&] {
        bool ok = false;
        emit pool.activateEngine_signal(kOursEngine, &ok);
        return ok;
    };
    const auto activateBehindHop = [&] {
        bool ok = false;
        QMetaObject::invokeMethod(
            &pool, [&] { ok = reference.activate(kHopEngine, hopPackages); }, Qt::BlockingQueuedConnection);
        return ok;
    };
    // Warm-up, then the pool's activation, then the libpq one on the pool's
    // thread.
    const auto activationRound = [&](Samples *signalled, Samples *behindHop) {
        return activations(kActivationWarmUp, nullptr, kOursEngine, engines, activateOurs)
               && activations(kActivations, signalled, kOursEngine, engines, activateOurs)
               && activations(kActivations, behindHop, kHopEngine, hopPackages, activateBehindHop);
    };

    Samples unflushed;
    Samples unflushedBehindHop;
    const QString unflushedFsync = reference.setting("fsync");
    if (!activationRound(&unflushed, &unflushedBehindHop)) {
        stopPool();
        return 1;
    }

    // Durable commits for the measured activation, as a production server
    // runs; the module's connections take the reloaded settings before
    // their next statement.
    if (!pg.exec(QStringLiteral("postgres"), QStringLiteral("ALTER SYSTEM SET fsync = on"))
        || !pg.exec(QStringLiteral("postgres"), QStringLiteral("ALTER SYSTEM SET synchronous_commit = on"))
        || !pg.exec(QStringLiteral("postgres"), QStringLiteral("SELECT pg_reload_conf()"))) {
        stopPool();
        return fail(QStringLiteral("cannot switch to durable commits: ") + pg.lastError());
    }
    for (int attempt = 0; attempt < 200 && reference.setting("synchronous_commit") != QLatin1String("on"); ++attempt)
        QThread::msleep(10);
    const QString fsync = reference.setting("fsync");
    const QString syncCommit = reference.setting("synchronous_commit");
    if (fsync != QLatin1String("on") || syncCommit != QLatin1String("on")) {
        stopPool();
        return fail(QStringLiteral("fsync %1, synchronous_commit %2 after the reload").arg(fsync, syncCommit));
    }
    Samples durable;
    Samples durableBehindHop;
    if (!activationRound(&durable, &durableBehindHop)) {
        stopPool();
        return 1;
    }
    stopPool();

    // Each engine kept one production package, every other one removed with
    // its folder, and each activation wrote one audit row.
    const auto count = [&](const QString &sql) {
        return pg.query(kDbname, sql).value(0).value(0).toInt();
    };
    int activated = 0;
    for (auto it = made.constBegin(); it != made.constEnd(); ++it) {
        const QString rows = QStringLiteral("SELECT count(*) FROM engine.package WHERE engine_id = '%1' AND state = %2")
                                 .arg(it.key());
        if (count(rows.arg(PackageState::Production)) != 1 || count(rows.arg(PackageState::Removed)) != it.value() - 1
            || count(rows.arg(PackageState::Staging)) != 0)
            return fail(QStringLiteral("the rows of %1 are not one production and the rest removed").arg(it.key()));
        activated += it.value();
    }
    const int oursFolders = engines.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    const int auditRows = count(QStringLiteral("SELECT count(*) FROM auditlog.log WHERE category = 'update'"
                                               " AND subject = 'Bench (linux)' AND action = 'engine' AND value = 0"));
    if (oursFolders != 1 || auditRows != activated)
        return fail(QStringLiteral("%1 package folders left (1 expected), %2 audit rows for %3 activations")
                        .arg(oursFolders)
                        .arg(auditRows)
                        .arg(activated));

#ifdef NDEBUG
    const char *build = "optimised build";
#else
    const char *build = "debug build";
#endif
    std::printf("\n%d package rows (%d engines, engine and database kinds, %d rows each in various states), %s\n",
                kEngines * 2 * kRowsPerEngineAndKind, kEngines, kRowsPerEngineAndKind, build);
    vrk::bench::printSmokeNote();
    std::printf("%d calls per side from the main thread in alternating blocks of %d, after %d warm-up calls\n\n",
                kCalls, kBlock, kWarmUp);
    std::printf("  %-42s %9s %9s %9s %9s %8s %8s\n", "ours / libpq PQexecPrepared (us)", "ours p50", "ours p99",
                "ref p50", "ref p99", "p50", "p99");
    printQueryRow("getEnginePackage / fetchPackageOfEngine", packageCalls);
    printQueryRow("getAvailableEngines / getEngineIdsByState", engineCalls);
    std::printf("  goals: p50 <= %.1fx, p99 <= %.1fx; for reading:\n", kP50Goal, kP99Goal);
    printQueryRow("fetchPackageOfEngine, no hop", storePackageCalls);
    printQueryRow("getEngineIdsByState, no hop", storeEngineCalls);
    printQueryRow("empty blocking queued call / SELECT", hopCalls);
    printQueryRow("libpq SELECT on the pool's thread", hopReferenceCalls);
    std::printf("\n");

    std::printf("%d activations per side, alternating which goes first; libpq: 3 SELECT, activatePackage,"
                " audit insert, folder removal\n\n",
                kActivations);
    std::printf("  %-42s %9s %9s %9s %9s %8s %8s\n", "activateEngine_signal / libpq (ms)", "ours p50", "ours p99",
                "ref p50", "ref p99", "p50", "p99");
    char goal[32];
    std::snprintf(goal, sizeof goal, "(goal p50 <= %.1fx)", kActivationGoal);
    printActivationRow("durable commits", durable, goal);
    printActivationRow(qPrintable(QStringLiteral("without flush (fsync %1)").arg(unflushedFsync)), unflushed, "");
    std::printf("  for reading, the libpq activation on the pool's thread:\n");
    printActivationRow("durable commits", durableBehindHop, "");
    printActivationRow("without flush", unflushedBehindHop, "");
    std::fflush(stdout);
    return 0;
}
