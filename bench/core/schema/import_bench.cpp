// Import of a whole configuration: the generated 5 MB document of the
// upgrade chain benchmark, brought to version 9 by the core chain, with one
// item changed, imported into a store holding it (a schema of its item types
// and page, field checks that accept everything, no rules, publishing into
// memory, no audit trail, no log output). Against it, in the same run, the
// floor of any load of the same bytes: fromJson, toVariantMap,
// fromVariantMap and toJson(Compact). Goal: the import at most 3x the floor.
//
//   import_bench [document.json]   (default: the version-1 document the build made)

#include "common/schemaconfig/schemaconfig.h"
#include "core/schema/coreschemaconfigupgrader.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using vrk::schemaconfig::SchemaConfig;

class AcceptAll : public SchemaConfig::FieldValidator
{
public:
    bool validate(SchemaConfig::ValidationContext &, bool) const override { return true; }
};

// The document's item types (entries with "items") and pages.
QVariantMap schemaFor(const QVariantMap &document)
{
    QVariantList itemTypes;
    QVariantList pages;
    QVariantMap fields;
    const QVariantMap config = document.value("config").toMap();
    for (auto entry = config.constBegin(); entry != config.constEnd(); ++entry) {
        const QVariantMap content = entry.value().toMap();
        if (content.contains("items")) {
            itemTypes << QVariantMap{{"name", entry.key().section('.', 1, 1)},
                                     {"config_key", entry.key()},
                                     {"ordered", content.contains("order")}};
        } else {
            pages << QVariantMap{{"name", entry.key()}, {"config_key", entry.key()}};
        }
        fields.insert(entry.key(), QVariantMap{{"type", "group"}});
    }
    return {{"schema-version", 9}, {"item_types", itemTypes}, {"pages", pages}, {"config", fields}};
}

struct Fixture
{
    QByteArray bytes;    // version 9, compact
    std::unique_ptr<SchemaConfig> store;
    QString published;
    int changes = 0;
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

bool prepare(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return false;
    }
    const QVariantMap version1 = QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
    const QVariantMap document = vrk::core::newCoreSchemaConfigUpgrader()->upgradeConfiguration(9, version1);
    Fixture &f = fixture();
    f.bytes = QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact);
    f.store = std::make_unique<SchemaConfig>(QVariantMap(), schemaFor(document),
                                             [](const QVariantMap &) { return std::make_shared<AcceptAll>(); });
    QObject::connect(f.store.get(), &SchemaConfig::newConfiguration_signal,
                     [&f](const QString &text, bool *success) {
                         f.published = text;
                         *success = true;
                     });
    return f.store->loadNewConfigurationVariant_slot(QJsonDocument::fromJson(f.bytes).object().toVariantMap());
}

// The document as a caller hands it in, freshly parsed, with the first
// rule's description changed to a text no earlier run used.
QVariantMap changedDocument()
{
    Fixture &f = fixture();
    QVariantMap document = QJsonDocument::fromJson(f.bytes).object().toVariantMap();
    QVariantMap config = document.value("config").toMap();
    QVariantMap rules = config.value("policy.rule.rule").toMap();
    QVariantList items = rules.value("items").toList();
    QVariantMap item = items.value(0).toMap();
    item.insert("description", QStringLiteral("changed %1").arg(++f.changes));
    items[0] = item;
    rules.insert("items", items);
    config.insert("policy.rule.rule", rules);
    document.insert("config", config);
    return document;
}

template <class F>
double milliseconds(F &&run)
{
    QElapsedTimer timer;
    timer.start();
    run();
    return double(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::vector<double> importMs;
std::vector<double> floorMs;

// Both run in every iteration, alternating which goes first, so that a busy
// machine slows both alike; medians are compared.
void importAgainstFloor(benchmark::State &state)
{
    Fixture &f = fixture();
    bool importFirst = true;
    for (auto _ : state) {
        QVariantMap document = changedDocument();
        bool imported = false;
        const auto runImport = [&] {
            QString error;
            imported = f.store->importConfig(document, QStringLiteral("admin"), &error);
        };
        const auto runFloor = [&] {
            const QVariantMap map = QJsonDocument::fromJson(f.bytes).object().toVariantMap();
            const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
            benchmark::DoNotOptimize(text.data());
        };
        double ours = 0;
        double reference = 0;
        if (importFirst) {
            ours = milliseconds(runImport);
            reference = milliseconds(runFloor);
        } else {
            reference = milliseconds(runFloor);
            ours = milliseconds(runImport);
        }
        importFirst = !importFirst;
        if (!imported) {
            state.SkipWithError("the import failed");
            break;
        }
        importMs.push_back(ours);
        floorMs.push_back(reference);
        state.SetIterationTime((ours + reference) / 1000.0);
    }
    state.counters["import_ms"] = median(importMs);
    state.counters["floor_ms"] = median(floorMs);
}

BENCHMARK(importAgainstFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(12);

class ComparingReporter : public benchmark::ConsoleReporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (importMs.empty())
            return;
        const double ours = median(importMs);
        const double reference = median(floorMs);
        std::printf("\ndocument: %.2f MB at version 9, medians of the alternating runs\n",
                    double(fixture().bytes.size()) / 1e6);
        std::printf("%-36s %10s %10s %7s\n", "comparison", "import", "floor", "ratio");
        std::printf("%-36s %7.1f ms %7.1f ms %6.2fx  (goal <= 3.00x)\n", "importConfig / parse+serialize", ours,
                    reference, ours / reference);
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(VRK_UPGRADE_BENCH_DOCUMENT);
    if (!prepare(path)) {
        std::fprintf(stderr, "the store did not load the document\n");
        return 1;
    }
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fixture().store.reset();
    return 0;
}
