// Reads of the configuration store from threads other than its owner, on a
// configuration of about 5 MB in stored form (3,200 items of three types, 60
// option values per workflow, 20 pages, validators that accept, publishing
// into memory):
//  - the 99th percentile of a read of the serial (getLoadedSerial) and of one
//    workflow (getItem) that starts while an import of the whole document
//    runs on the owner thread, against the same read on the idle store
//    (goal: at most 2x). A reader thread reads every 200 us; the iterations
//    alternate an idle window with an import of the same length;
//  - reads per second of each from 8 threads against one thread, the two
//    timed alternately in every round (goal: at least 6x), beside the same
//    ratio for work that shares nothing, which tells what a loaded machine
//    let eight threads have.
// All figures come from the same run and are printed beside their goals.
//
//   storereads_bench [--benchmark_filter=...]
#include "common/schemaconfig/schemaconfig.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/percentiles.h"
#include "support/schemaconfig_store.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vrk::bench::BenchStore;
using vrk::schemaconfig::SchemaConfig;

const int kRules = vrk::bench::rounds(1900, 190);
const int kWorkflows = vrk::bench::rounds(800, 80);
const int kZones = vrk::bench::rounds(500, 50);
constexpr int kPages = 20;
const quint64 kReadWorkflow = quint64(kWorkflows / 2);

QVariantMap typeEntry(const QVariantList &items, const QVariantList *order = nullptr)
{
    QVariantMap entry{{"items", items}};
    if (order)
        entry.insert("order", *order);
    return entry;
}

QVariantMap storedDocument()
{
    QVariantList rules;
    QVariantList order;
    for (int i = 1; i <= kRules; ++i) {
        QVariantMap item = vrk::bench::generatedItem(quint64(i), QStringLiteral("Rule %1").arg(i));
        item.insert("workflow", (i % kWorkflows) + 1);
        item.insert("zone", (i % kZones) + 1);
        item.insert("option_values", vrk::bench::optionValues(i, 11));
        rules << item;
        order.prepend(quint64(i));
    }
    QVariantList workflows;
    for (int i = 1; i <= kWorkflows; ++i) {
        QVariantMap item = vrk::bench::generatedItem(quint64(i), QStringLiteral("Workflow %1").arg(i));
        item.insert("option_values", vrk::bench::optionValues(i, 60));
        workflows << item;
    }
    QVariantList zones;
    for (int i = 1; i <= kZones; ++i) {
        QVariantMap item = vrk::bench::generatedItem(quint64(i), QStringLiteral("Zone %1").arg(i));
        item.insert("networks", QVariantList{QStringLiteral("10.%1.0.0/16").arg(i % 256), QStringLiteral("::1")});
        zones << item;
    }
    QVariantMap config{{"policy.rule.rule", typeEntry(rules, &order)},
                       {"policy.workflow.workflow", typeEntry(workflows)},
                       {"policy.zone.zone", typeEntry(zones)}};
    for (int p = 0; p < kPages; ++p)
        config.insert(QStringLiteral("page.settings%1").arg(p),
                      QVariantMap{{"values", vrk::bench::optionValues(p, 30)}});
    return {{"schema-version", 9}, {"config-serial", 1}, {"config", config}};
}

struct Fixture
{
    QThread owner;
    BenchStore *store = nullptr;
    QVariantMap document;
    qsizetype documentBytes = 0;
    std::atomic<qsizetype> publishedBytes{0};
    int changes = 0;
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

bool prepare()
{
    Fixture &f = fixture();
    f.document = storedDocument();
    f.documentBytes = QJsonDocument(QJsonObject::fromVariantMap(f.document)).toJson(QJsonDocument::Compact).size();
    f.store = new BenchStore(QVariantMap(), vrk::bench::pagedSchema(kPages), vrk::bench::acceptAll());
    // Direct: the owner thread publishes, as into the database side.
    QObject::connect(f.store, &SchemaConfig::newConfiguration_signal, [&f](const QString &text, bool *success) {
        f.publishedBytes = text.size();
        *success = true;
    });
    f.store->moveToThread(&f.owner);
    f.owner.start();
    f.store->loadNewConfigurationVariant(f.document);
    return f.store->waitForConfigurationLoaded(10000);
}

void finish()
{
    Fixture &f = fixture();
    QObject::connect(&f.owner, &QThread::finished, f.store, &QObject::deleteLater);
    f.owner.quit();
    f.owner.wait();
    f.store = nullptr;
}

// The document with one rule's description changed to a text no earlier
// import used, so that every import stores a new configuration.
QVariantMap changedDocument()
{
    Fixture &f = fixture();
    return vrk::bench::withChangedRule(f.document, ++f.changes);
}

bool readSerial(SchemaConfig &store)
{
    qint32 serial = -1;
    store.getLoadedSerial(&serial);
    return serial >= 0;
}

bool readWorkflow(SchemaConfig &store)
{
    return !store.getItem(QStringLiteral("workflow"), kReadWorkflow).isEmpty();
}

// --- reads while an import runs ---------------------------------------------

struct LatencySamples
{
    std::vector<double> idleSerial, busySerial, idleItem, busyItem;
    long failed = 0;
};

LatencySamples latencies;

double microseconds(const std::function<bool()> &read, bool &ok)
{
    QElapsedTimer timer;
    timer.start();
    ok = read();
    return double(timer.nsecsElapsed()) / 1e3;
}

void reads_during_import(benchmark::State &state)
{
    Fixture &f = fixture();
    std::atomic<bool> importing{false};
    std::atomic<bool> stop{false};
    std::mutex samplesMutex;
    std::thread reader([&] {
        bool serialTurn = true;
        while (!stop.load()) {
            const bool busy = importing.load();
            bool ok = false;
            const double us = serialTurn ? microseconds([&] { return readSerial(*f.store); }, ok)
                                         : microseconds([&] { return readWorkflow(*f.store); }, ok);
            {
                std::lock_guard<std::mutex> lock(samplesMutex);
                if (!ok)
                    ++latencies.failed;
                else if (serialTurn)
                    (busy ? latencies.busySerial : latencies.idleSerial).push_back(us);
                else
                    (busy ? latencies.busyItem : latencies.idleItem).push_back(us);
            }
            serialTurn = !serialTurn;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    double lastImportMs = vrk::bench::rounds(500.0, 50.0);
    for (auto _ : state) {
        // An idle window as long as the last import, then an import.
        std::this_thread::sleep_for(std::chrono::microseconds(qint64(lastImportMs * 1e3)));
        const QVariantMap document = changedDocument();
        QElapsedTimer timer;
        timer.start();
        importing = true;
        QString error;
        const bool imported = f.store->importConfig(document, QStringLiteral("bench"), &error);
        importing = false;
        lastImportMs = double(timer.nsecsElapsed()) / 1e6;
        if (!imported) {
            state.SkipWithError(qPrintable(QStringLiteral("the import failed: %1").arg(error)));
            break;
        }
        state.SetIterationTime(lastImportMs / 1e3);
    }
    stop = true;
    reader.join();
    if (latencies.failed > 0)
        state.SkipWithError("a read answered nothing");
}

BENCHMARK(reads_during_import)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(vrk::bench::rounds(8, 2));

// --- reads from 1 and 8 threads ---------------------------------------------

// Each round times the same reads per thread from one thread and from eight,
// alternating which goes first, so that the machine's load changes both
// alike; the figures are the medians of the rounds' rates.
struct Rates
{
    std::vector<double> one, eight;
};

std::map<std::string, Rates> rates;

// Reads per second of threads each doing perThread reads, timed from their
// common start to the last one's end.
double readsPerSecond(int threads, long perThread, const std::function<bool(SchemaConfig &)> &read, bool &ok)
{
    SchemaConfig &store = *fixture().store;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            for (long i = 0; i < perThread; ++i) {
                if (!read(store))
                    failed = true;
            }
        });
    }
    while (ready.load() < threads)
        std::this_thread::yield();
    QElapsedTimer timer;
    timer.start();
    go = true;
    for (std::thread &worker : workers)
        worker.join();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    ok = !failed;
    return double(threads) * double(perThread) / seconds;
}

// As many reads as one thread does in about 50 ms (10 in a smoke run), so
// that a round takes about as long whatever a read costs.
long readsPerThread(const std::function<bool(SchemaConfig &)> &read)
{
    SchemaConfig &store = *fixture().store;
    long done = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.nsecsElapsed() < 20000000) {
        read(store);
        ++done;
    }
    const double roundNs = vrk::bench::rounds(50e6, 10e6);
    return std::max(1L, long(double(done) * roundNs / double(timer.nsecsElapsed())));
}

void scaling(benchmark::State &state, const std::string &name, const std::function<bool(SchemaConfig &)> &read)
{
    Rates &r = rates[name];
    const long perThread = readsPerThread(read);
    bool oneFirst = true;
    for (auto _ : state) {
        bool okOne = false;
        bool okEight = false;
        double one = 0;
        double eight = 0;
        QElapsedTimer timer;
        timer.start();
        if (oneFirst) {
            one = readsPerSecond(1, perThread, read, okOne);
            eight = readsPerSecond(8, perThread, read, okEight);
        } else {
            eight = readsPerSecond(8, perThread, read, okEight);
            one = readsPerSecond(1, perThread, read, okOne);
        }
        oneFirst = !oneFirst;
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!okOne || !okEight) {
            state.SkipWithError("a read answered nothing");
            break;
        }
        r.one.push_back(one);
        r.eight.push_back(eight);
    }
    state.counters["one_thread_per_s"] = vrk::bench::median(r.one);
    state.counters["eight_threads_per_s"] = vrk::bench::median(r.eight);
}

void serial_reads(benchmark::State &state)
{
    scaling(state, "getLoadedSerial", readSerial);
}

void item_reads(benchmark::State &state)
{
    scaling(state, "getItem", readWorkflow);
}

// What the machine lets eight threads do at the moment: work that shares
// nothing, timed the same way.
bool unshared(SchemaConfig &)
{
    quint64 x = 88172645463325252ull;
    for (int i = 0; i < 2000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    benchmark::DoNotOptimize(x);
    return true;
}

void unshared_work(benchmark::State &state)
{
    scaling(state, "work sharing nothing (machine)", unshared);
}

const int kScalingRounds = vrk::bench::rounds(15, 2);
BENCHMARK(serial_reads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kScalingRounds);
BENCHMARK(item_reads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kScalingRounds);
BENCHMARK(unshared_work)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kScalingRounds);

// Prints the comparisons after the console report.
class ComparingReporter : public benchmark::ConsoleReporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const Fixture &f = fixture();
        std::printf("\ndocument: %.2f MB stored form; machine load (1 min) at the end: %s\n",
                    double(f.documentBytes) / 1e6, loadAverage().c_str());
        vrk::bench::printSmokeNote();
        std::printf("%-34s %9s %9s %9s %9s %8s\n", "read during import / idle (us)", "busy p50", "busy p99",
                    "idle p50", "idle p99", "p99 x");
        const auto line = [](const char *name, const std::vector<double> &busy, const std::vector<double> &idle) {
            if (busy.empty() || idle.empty())
                return;
            const vrk::bench::Percentiles b = vrk::bench::percentiles(busy);
            const vrk::bench::Percentiles i = vrk::bench::percentiles(idle);
            std::printf("%-34s %9.1f %9.1f %9.1f %9.1f %7.2fx  (goal <= 2.00x; %zu busy, %zu idle reads)\n", name,
                        b.p50, b.p99, i.p50, i.p99, i.p99 > 0 ? b.p99 / i.p99 : 0.0, busy.size(), idle.size());
        };
        line("getLoadedSerial", latencies.busySerial, latencies.idleSerial);
        line("getItem", latencies.busyItem, latencies.idleItem);

        std::printf("%-34s %12s %12s %8s\n", "reads, 8 threads / 1 thread", "8 threads", "1 thread", "ratio");
        for (const auto &[name, r] : rates) {
            const double one = vrk::bench::median(r.one);
            const double eight = vrk::bench::median(r.eight);
            if (one <= 0)
                continue;
            std::printf("%-34s %10.0f/s %10.0f/s %7.2fx  (%s; medians of %zu rounds)\n", name.c_str(), eight, one,
                        eight / one, name.rfind("work", 0) == 0 ? "what the machine allowed" : "goal >= 6.00x",
                        r.one.size());
        }
        std::fflush(stdout);
    }

private:
    static std::string loadAverage()
    {
        double load[1] = {0};
        FILE *file = std::fopen("/proc/loadavg", "r");
        if (!file)
            return "unknown";
        const int read = std::fscanf(file, "%lf", &load[0]);
        std::fclose(file);
        return read == 1 ? std::to_string(load[0]) : "unknown";
    }

};

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!prepare()) {
        std::fprintf(stderr, "the store did not load the document: %s\n", qPrintable(fixture().store->loadFailure()));
        return 1;
    }
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    finish();
    return 0;
}
