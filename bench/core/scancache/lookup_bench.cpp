// A look-up of a cached, finished scan request by data id:
// ScanDb::getCachedRequest over 100,000 cached requests picked at random, against a plain QHash look-up that
// returns a heap copy of the same record. The same look-ups on one thread
// and spread over eight, both sides alternating in every iteration. Goals:
// at most 1.2x the plain time on one thread; on eight at least half the
// plain aggregate rate, that is at most 2x its time for the same look-ups.
#include "core/scancache/scandb.h"
#include "core/scancache/scandbprivate.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QHash>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using vrk::core::ScanDb;
using vrk::core::ScanRequest;

namespace {

const int kRequests = vrk::bench::rounds(100000, 10000);

std::vector<QString> keys;
vrk::core::ScanDbPrivate *statements = nullptr;
vrk::AssetMap noAssets;
ScanDb *cache = nullptr;
QHash<QString, ScanRequest *> plain;

// A finished request with the texts a real one carries.
ScanRequest makeRequest(int i)
{
    ScanRequest r;
    r.requestId = quint64(i + 1);
    r.dataId = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
    r.text1 = QStringLiteral("invoice-%1.pdf").arg(i);
    r.text2 = QStringLiteral("/uploads/2024/05/invoice-%1.pdf").arg(i);
    r.text3 = QStringLiteral("application/pdf");
    r.text5 = QStringLiteral("%1").arg(quint64(i) * 2654435761u, 64, 16, QLatin1Char('a'));
    r.text6 = QStringLiteral("%1").arg(quint64(i) * 40503u, 40, 16, QLatin1Char('b'));
    r.text7 = QStringLiteral("%1").arg(quint64(i) * 97u, 32, 16, QLatin1Char('c'));
    r.details1 = QStringLiteral(R"({"type":"PDF","description":"Portable Document Format","extension":"pdf"})");
    r.details7 = QStringLiteral(R"({"engines":3,"infected":0,"elapsed_ms":%1})").arg(i % 5000);
    r.verdict = vrk::core::ScanVerdict(0);
    r.completion = 1714550400000 + i;
    r.number5 = quint64(i) * 1024;
    r.valueList = {QStringLiteral("rule-a"), QStringLiteral("rule-b")};
    r.intSet1 = {1, 2, 3};
    return r;
}

const int kLookupsPerThread = vrk::bench::rounds(50000, 5000);

// Each thread walks its own random sequence of keys.
std::vector<size_t> picks(int thread)
{
    std::mt19937_64 random(quint64(thread) * 7919 + 1);
    std::uniform_int_distribution<size_t> any(0, keys.size() - 1);
    std::vector<size_t> out(kLookupsPerThread);
    for (size_t &p : out)
        p = any(random);
    return out;
}

std::vector<std::vector<size_t>> orders;

std::unique_ptr<ScanRequest> ours(const QString &key)
{
    return cache->getCachedRequest(key);
}

std::unique_ptr<ScanRequest> plainCopy(const QString &key)
{
    const auto it = plain.constFind(key);
    return std::unique_ptr<ScanRequest>(it == plain.constEnd() ? nullptr : new ScanRequest(*it.value()));
}

// The look-ups of threadCount threads, started together; returns once all
// have finished.
void lookUp(int threadCount, std::unique_ptr<ScanRequest> (*find)(const QString &))
{
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            for (size_t index : orders[size_t(t)]) {
                std::unique_ptr<ScanRequest> found = find(keys[index]);
                if (!found)
                    ++missing;
                benchmark::DoNotOptimize(found.get());
            }
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
    }
    go.notify_all();
    for (std::thread &thread : threads)
        thread.join();
    if (missing.load() != 0)
        std::abort();
}

// Memory only and never set up: a finished request in memory needs no
// database.
void prepare()
{
    if (cache)
        return;
    statements = new vrk::core::ScanDbPrivate;
    cache = new ScanDb(statements, noAssets);
    keys.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        const ScanRequest r = makeRequest(i);
        keys.push_back(r.dataId);
        cache->addCachedRequest(r);
        plain.insert(r.dataId, new ScanRequest(r));
    }
    for (int t = 0; t < 8; ++t)
        orders.push_back(picks(t));
}

vrk::bench::Pairs pairs;

void oneThread(benchmark::State &state)
{
    prepare();
    pairs.compare(state, "1 thread (goal: time)", 1.2, [] { lookUp(1, ours); }, [] { lookUp(1, plainCopy); });
}

void eightThreads(benchmark::State &state)
{
    prepare();
    pairs.compare(state, "8 threads (rate >= 0.5x: time)", 2.0, [] { lookUp(8, ours); }, [] { lookUp(8, plainCopy); });
}

const int kRounds = vrk::bench::rounds(21, 2);
BENCHMARK(oneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);
BENCHMARK(eightThreads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    return vrk::bench::pairedMain(
        argc, argv, pairs,
        [] {
            return "getCachedRequest / QHash look-up + heap copy, " + std::to_string(kLookupsPerThread)
                + " random look-ups a thread among " + std::to_string(kRequests) + " finished requests";
        },
        [] {
            qDeleteAll(plain);
            delete cache;
            delete statements;
        });
}
