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
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/schemaconfig_store.h"
#include "support/smoke.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <memory>

namespace {

using vrk::schemaconfig::SchemaConfig;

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
    f.store = std::make_unique<SchemaConfig>(QVariantMap(), schemaFor(document), vrk::bench::acceptAll());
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
    return vrk::bench::withChangedRule(QJsonDocument::fromJson(f.bytes).object().toVariantMap(), ++f.changes);
}

vrk::bench::Pairs pairs;

void importAgainstFloor(benchmark::State &state)
{
    Fixture &f = fixture();
    QVariantMap document;
    pairs.compare(
        state, "importConfig / parse+serialize", 3.0,
        [&] {
            QString error;
            if (!f.store->importConfig(document, QStringLiteral("admin"), &error))
                state.SkipWithError("the import failed");
        },
        [&] {
            const QVariantMap map = QJsonDocument::fromJson(f.bytes).object().toVariantMap();
            const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
            benchmark::DoNotOptimize(text.data());
        },
        [&] { document = changedDocument(); });
}

BENCHMARK(importAgainstFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(12, 1));

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(VRK_UPGRADE_BENCH_DOCUMENT);
    if (!prepare(path)) {
        std::fprintf(stderr, "the store did not load the document\n");
        return 1;
    }
    const int rc = vrk::bench::runAndPrint(pairs, [] {
        return QString::asprintf("document: %.2f MB at version 9", double(fixture().bytes.size()) / 1e6).toStdString();
    });
    fixture().store.reset();
    return rc;
}
