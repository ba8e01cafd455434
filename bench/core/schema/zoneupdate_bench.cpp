// A zone update (one zone's description) through the configuration store on
// the core's schema and its database side over the real dbpg module, at 50
// zones and at 2,000 zones in the same run, and the list of the 2,000 zones
// beside it. Each side has a database of its own in one throwaway cluster;
// the module is pointed at a side's database before its turn, on one
// connection that updates then warm, all untimed, and the sides take turns
// in blocks of updates, alternating which goes first, so a busy machine
// slows both alike. The module serves one database at a time, so every turn
// starts a new server process: its first saves plan their statements afresh
// and fill its caches, which a running core's long-lived connections did
// once, so they are left out of the figures. The update is timed as a REST workflow
// makes it: modifyItem from a thread that is not the store's, which waits
// for the rule check, the save with its history row and the commit. The
// list is listItems with every item masked and the answer's compact JSON
// text, as the list reply makes it. Goal: the update at 2,000 zones at most
// 3x the one at 50 (p50). Beside the time, the CPU time this process spent
// on an update (the store's thread, the module's calls on it): the part of
// the cost that is the core's own, which a loaded machine blurs less than
// the time; the database's share is the difference.
//
//   zoneupdate_bench [--benchmark_filter=...]

#include "common/extension/extensionmanager.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemadb.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "platform/system/cryptoatexit.h"
#include "support/dbpg_reference.h"
#include "support/percentiles.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

// Resources compiled into static libraries register only when asked.
static void registerSchemaResources()
{
    Q_INIT_RESOURCE(coreschema);
}

namespace {

using vrk::schemaconfig::SchemaConfig;
using vrk::schemaconfig::SchemaDB;

constexpr int kSmallZones = 50;
const int kLargeZones = vrk::bench::rounds(2000, 400);
// Turns of each side, and the updates each turn times after its warm-up.
const int kTurns = vrk::bench::rounds(5, 2);
const int kBlock = vrk::bench::rounds(8, 2);
// The server plans a statement of a function afresh for its first five
// runs; from the sixth it may keep one plan.
const int kWarmUps = 6;
const int kLists = vrk::bench::rounds(40, 4);
constexpr double kGoal = 3.0;
const QString kZone = QStringLiteral("zone");

QVariantMap readResourceMap(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

// 100 characters, different for every serial.
QString description(int serial)
{
    return QStringLiteral("Zone description %1 ").arg(serial, 8, 10, QLatin1Char('0')).leftJustified(100, 'x');
}

// The default document with zones 2..count+1 after the built-in zone 1, as
// the database holds it: JSON text.
QString documentText(const QVariantMap &defaults, int zones)
{
    QVariantMap document = defaults;
    QVariantMap config = document.value(QStringLiteral("config")).toMap();
    QVariantMap entry = config.value(QStringLiteral("policy.zone.zone")).toMap();
    QVariantList items = entry.value(QStringLiteral("items")).toList();
    for (int i = 0; i < zones; ++i) {
        const int id = i + 2;
        items << QVariantMap{{"id", id},
                             {"active", true},
                             {"mutable", true},
                             {"last_modified", qint64(1700000000000) + id},
                             {"name", QStringLiteral("Zone %1").arg(id)},
                             {"description", description(id)},
                             {"networks", QVariantList{QStringLiteral("10.%1.%2.0/24").arg(id / 250).arg(id % 250),
                                                       QStringLiteral("192.168.%1.0/24").arg(id % 250)}}};
    }
    entry.insert(QStringLiteral("items"), items);
    config.insert(QStringLiteral("policy.zone.zone"), entry);
    document.insert(QStringLiteral("config"), config);
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact));
}

// The store, with its current configuration readable on its owner thread.
class StepStore : public SchemaConfig
{
public:
    using SchemaConfig::SchemaConfig;
    const Configuration &current() const { return currentConfiguration(); }
};

// One store of a size on its owner thread, with its own database side.
struct Side
{
    Side(const QString &database, int count, const QVariantMap &defaults, const QVariantMap &schema)
        : dbname(database)
        , zones(count)
        , store(defaults, schema, &vrk::schemaconfig::SchemaFieldValidator::build)
    {
        vrk::schemaconfig::connectStoreToDatabase(store, db);
        store.moveToThread(&owner);
        owner.start();
    }
    ~Side()
    {
        owner.quit();
        owner.wait();
    }

    QString dbname;
    int zones;
    SchemaDB db;
    StepStore store;
    QThread owner;
    std::vector<double> updates;
    std::vector<double> updateCpu;
    std::vector<double> lists;
    std::vector<double> ruleChecks;
    std::vector<double> saves;
    int listBytes = 0;
    double lastCpu = 0;
};

struct Bench
{
    test::PgCluster pg;
    std::unique_ptr<vrk::Extension::ExtensionManager> manager;
    std::unique_ptr<Side> small;
    std::unique_ptr<Side> large;
    Side *active = nullptr;
    int serial = 1000000;
    bool failed = false;
};

Bench *bench = nullptr;

// The module on the side's database; untimed.
bool use(Side &side)
{
    if (bench->active == &side)
        return true;
    QVariantMap record = bench->pg.connectionRecord(side.dbname);
    // One connection, so that the warm-up below warms the one that is timed.
    record.insert(QStringLiteral("db_connection"), 1);
    try {
        bench->manager->setup(vrk::Extension::ExtensionManager::databaseModulesConfig(record));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dbpg set-up on %s failed: %s\n", qPrintable(side.dbname), e.what());
        return false;
    }
    bench->active = &side;
    return true;
}

// Loads the side's document as the start-up does and stores it once, so
// that every timed update saves over a stored text with a history row.
bool load(Side &side, const QVariantMap &defaults)
{
    if (!use(side))
        return false;
    const QString text = documentText(defaults, side.zones);
    bool loaded = false;
    side.store.ownerCall().run([&] { loaded = side.store.loadStoredConfiguration(text); });
    if (!loaded) {
        std::fprintf(stderr, "the %d-zone document did not load\n", side.zones);
        return false;
    }
    bool ok = false;
    QString error;
    side.store.modifyItem(kZone, 2, QVariantMap{{"description", description(++bench->serial)}}, QStringLiteral("bench"),
                          &ok, &error);
    if (!ok)
        std::fprintf(stderr, "first save at %d zones failed: %s\n", side.zones, qPrintable(error));
    return ok;
}

double update(Side &side)
{
    const quint64 id = quint64(side.zones / 2 + 2);
    bool ok = false;
    QString error;
    QElapsedTimer timer;
    const std::clock_t cpu = std::clock();
    timer.start();
    side.store.modifyItem(kZone, id, QVariantMap{{"description", description(++bench->serial)}},
                          QStringLiteral("bench"), &ok, &error);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    side.lastCpu = double(std::clock() - cpu) * 1000.0 / CLOCKS_PER_SEC;
    if (!ok) {
        std::fprintf(stderr, "update at %d zones failed: %s\n", side.zones, qPrintable(error));
        bench->failed = true;
    }
    return ms;
}

double list(Side &side)
{
    QElapsedTimer timer;
    timer.start();
    bool ok = false;
    QVariantList items = side.store.listItems(kZone, &ok);
    for (QVariant &item : items)
        item = SchemaConfig::maskedItem(item.toMap());
    const QByteArray reply = QJsonDocument(QJsonArray::fromVariantList(items)).toJson(QJsonDocument::Compact);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (!ok || items.size() != side.zones + 1) {
        std::fprintf(stderr, "list at %d zones gave %d items\n", side.zones, int(items.size()));
        bench->failed = true;
    }
    side.listBytes = reply.size();
    return ms;
}

// Both sides in turn, which goes first alternating: the module on the
// side's database, untimed warm-ups after a switch, then the timed block.
// run(side, timed, &ms) makes one run and gives its time when timed.
void takeTurns(benchmark::State &state, const std::function<bool(Side &, bool, double *)> &run)
{
    bool largeFirst = true;
    for (auto _ : state) {
        Side *order[] = {largeFirst ? bench->large.get() : bench->small.get(),
                         largeFirst ? bench->small.get() : bench->large.get()};
        largeFirst = !largeFirst;
        double total = 0;
        for (Side *side : order) {
            if (bench->active != side) {
                if (!use(*side)) {
                    state.SkipWithError("module set-up failed");
                    return;
                }
                for (int i = 0; i < kWarmUps; ++i) {
                    if (!run(*side, false, nullptr)) {
                        state.SkipWithError("warm-up failed");
                        return;
                    }
                }
            }
            for (int i = 0; i < kBlock; ++i) {
                double ms = 0;
                if (!run(*side, true, &ms)) {
                    state.SkipWithError("timed run failed");
                    return;
                }
                total += ms;
            }
        }
        state.SetIterationTime(total / 1000.0);
    }
}

void BM_ZoneUpdate(benchmark::State &state)
{
    takeTurns(state, [](Side &side, bool timed, double *ms) {
        const double took = update(side);
        if (timed) {
            side.updates.push_back(took);
            side.updateCpu.push_back(side.lastCpu);
            *ms = took;
        }
        return !bench->failed;
    });
}
BENCHMARK(BM_ZoneUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kTurns);

void BM_ZoneList(benchmark::State &state)
{
    for (auto _ : state) {
        double total = 0;
        for (Side *side : {bench->large.get(), bench->small.get()}) {
            const double ms = list(*side);
            side->lists.push_back(ms);
            total += ms;
        }
        if (bench->failed) {
            state.SkipWithError("list failed");
            return;
        }
        state.SetIterationTime(total / 1000.0);
    }
}
BENCHMARK(BM_ZoneList)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kLists);

// The rule check and the database save of what the side holds, each timed
// alone; the store does not change.
bool steps(Side &side)
{
    QString text;
    bool passed = false;
    double checkMs = 0;
    side.store.ownerCall().run([&] {
        SchemaConfig &store = side.store;
        const SchemaConfig::Configuration &current = side.store.current();
        text = QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(store.configurationToMap(current, SchemaConfig::MapForm::Stored)))
                .toJson(QJsonDocument::Compact));
        // A text other than the stored one, as every save has: the history
        // row then holds a patch.
        text.replace(QStringLiteral("\"config-serial\":"), QStringLiteral("\"config-serial\":%1").arg(++bench->serial));
        QString error;
        QElapsedTimer timer;
        timer.start();
        passed = store.checkRules(current, error);
        checkMs = double(timer.nsecsElapsed()) / 1e6;
    });
    QElapsedTimer timer;
    timer.start();
    bool saved = false;
    side.db.saveConfiguration(text, &saved);
    const double saveMs = double(timer.nsecsElapsed()) / 1e6;
    if (!passed || !saved) {
        std::fprintf(stderr, "steps at %d zones: rule check %d, save %d\n", side.zones, int(passed), int(saved));
        return false;
    }
    side.ruleChecks.push_back(checkMs);
    side.saves.push_back(saveMs);
    return true;
}

void BM_SaveSteps(benchmark::State &state)
{
    takeTurns(state, [](Side &side, bool timed, double *ms) {
        if (!steps(side))
            return false;
        if (timed) {
            *ms = side.ruleChecks.back() + side.saves.back();
        } else {
            side.ruleChecks.pop_back();
            side.saves.pop_back();
        }
        return true;
    });
}
BENCHMARK(BM_SaveSteps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kTurns);

void printFigures()
{
    std::printf("\nzone update and zone list; the two sizes side by side in every iteration\n");
    vrk::bench::printSmokeNote();
    std::printf("%8s %10s %14s %14s %16s %14s\n", "zones", "list KB", "update p50", "update p99", "update CPU p50",
                "list p50");
    for (const Side *side : {bench->small.get(), bench->large.get()}) {
        const vrk::bench::Percentiles update = vrk::bench::percentiles(side->updates);
        const vrk::bench::Percentiles list = vrk::bench::percentiles(side->lists);
        std::printf("%8d %10d %11.1f ms %11.1f ms %13.1f ms %11.1f ms\n", side->zones + 1, side->listBytes / 1024,
                    update.p50, update.p99, vrk::bench::percentiles(side->updateCpu).p50, list.p50);
    }
    const double small = vrk::bench::percentiles(bench->small->updates).p50;
    const double large = vrk::bench::percentiles(bench->large->updates).p50;
    const double smallCpu = vrk::bench::percentiles(bench->small->updateCpu).p50;
    const double largeCpu = vrk::bench::percentiles(bench->large->updateCpu).p50;
    std::printf("update at %d zones / at %d zones: %.2fx (goal <= %.1fx); CPU of this process: %.2fx\n",
                bench->large->zones + 1, bench->small->zones + 1, small > 0 ? large / small : 0.0, kGoal,
                smallCpu > 0 ? largeCpu / smallCpu : 0.0);
    if (!bench->small->saves.empty()) {
        std::printf("\nsteps of every save, each alone\n%8s %16s %16s\n", "zones", "rule check p50", "DB save p50");
        for (const Side *side : {bench->small.get(), bench->large.get()}) {
            std::printf("%8d %13.1f ms %13.1f ms\n", side->zones + 1,
                        vrk::bench::percentiles(side->ruleChecks).p50, vrk::bench::percentiles(side->saves).p50);
        }
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    vrk::bench::shortenMinTime(argc, argv);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    registerSchemaResources();
    const QVariantMap defaults = readResourceMap(QStringLiteral(":/schema/core/default.json"));
    const QVariantMap schema = readResourceMap(QStringLiteral(":/schema/core/schema.json"));
    if (defaults.isEmpty() || schema.isEmpty()) {
        std::fprintf(stderr, "the core schema's resources are missing\n");
        return 1;
    }

    Bench state;
    bench = &state;
    state.manager = std::make_unique<vrk::Extension::ExtensionManager>(QStringLiteral(VRK_INSTALL_ROOT));
    if (!vrk::bench::startCluster(state.pg, QStringLiteral("small"))
        || !state.pg.createDatabase(QStringLiteral("large"))
        || !state.pg.runSqlFile(QStringLiteral("large"), QStringLiteral(VRK_DBPG_SCHEMA))) {
        std::fprintf(stderr, "PostgreSQL set-up failed: %s\n", qPrintable(state.pg.lastError()));
        return 1;
    }
    state.small = std::make_unique<Side>(QStringLiteral("small"), kSmallZones, defaults, schema);
    state.large = std::make_unique<Side>(QStringLiteral("large"), kLargeZones, defaults, schema);
    if (!vrk::bench::setupDbpg(*state.manager, state.pg, QStringLiteral("small"), [&] {
            state.small->db.setup(state.manager.get());
            state.large->db.setup(state.manager.get());
        }))
        return 1;
    state.active = state.small.get();
    if (!load(*state.small, defaults) || !load(*state.large, defaults))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (state.failed)
        return 1;
    printFigures();
    state.small.reset();
    state.large.reset();
    return 0;
}
