// The core upgrade chain on a generated version-1 document of about 5 MB,
// against the floor of any load of the same bytes: parse (fromJson,
// toVariantMap) and write back (fromVariantMap, toJson compact). Both run in
// this process on the same bytes; the chain's share of the floor is printed
// at the end (goal: at most 0.5x).
//
//   upgrade_bench [document.json]   (default: the document the build made)

#include "core/schema/coreschemaconfigupgrader.h"
#include "platform/system/cryptoatexit.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

QByteArray documentBytes;

void floorParse(benchmark::State &state)
{
    for (auto _ : state) {
        QVariantMap map = QJsonDocument::fromJson(documentBytes).object().toVariantMap();
        benchmark::DoNotOptimize(map);
    }
}

void floorSerialize(benchmark::State &state)
{
    const QVariantMap map = QJsonDocument::fromJson(documentBytes).object().toVariantMap();
    for (auto _ : state) {
        QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(text.data());
    }
}

void floorLoad(benchmark::State &state)
{
    for (auto _ : state) {
        const QVariantMap map = QJsonDocument::fromJson(documentBytes).object().toVariantMap();
        QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(text.data());
    }
}

// The caller keeps its parsed map, as the store does, so every run starts
// from a document shared with it.
void upgradeChain(benchmark::State &state)
{
    const QVariantMap map = QJsonDocument::fromJson(documentBytes).object().toVariantMap();
    const auto chain = vrk::core::newCoreSchemaConfigUpgrader();
    for (auto _ : state) {
        QVariantMap upgraded = chain->upgradeConfiguration(9, map);
        benchmark::DoNotOptimize(upgraded);
    }
}

BENCHMARK(floorParse)->Unit(benchmark::kMillisecond);
BENCHMARK(floorSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(floorLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(upgradeChain)->Unit(benchmark::kMillisecond);

class ComparingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median stands for the runs.
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median)
                m_ms[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto chain = m_ms.find("upgradeChain");
        const auto floor = m_ms.find("floorLoad");
        if (chain == m_ms.end() || floor == m_ms.end())
            return;
        std::printf("\ndocument: %.1f MB\n", documentBytes.size() / 1e6);
        vrk::bench::printSmokeNote();
        std::printf("%-32s %10s %10s %8s\n", "comparison", "chain", "floor", "ratio");
        std::printf("%-32s %7.1f ms %7.1f ms %7.2fx  (goal <= 0.50x)\n", "upgradeConfiguration(9) / load",
                    chain->second, floor->second, chain->second / floor->second);
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> m_ms;
};

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    vrk::bench::shortenMinTime(argc, argv);
    benchmark::Initialize(&argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(VRK_UPGRADE_BENCH_DOCUMENT);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 1;
    }
    documentBytes = file.readAll();
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
