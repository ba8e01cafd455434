// The configuration store's steps of every change, and a load and a change
// as a whole, on a configuration of about 4.7 MB in stored form (3,200 items
// of three types, the ordered one with 1,900, about 60 option values per
// large item, 20 pages, one rule, validators that accept):
//  - publishConfiguration to a receiver that only keeps the text, against
//    QJsonObject::fromVariantMap + QJsonDocument::toJson(Compact) + UTF-8
//    decoding of the same stored-form map (goal: at most 1.3x);
//  - checkRules with that one rule, against one QJSEngine::toScriptValue of
//    the "config" map on an engine left to collect its garbage when it
//    decides (goal: at most 1.3x). The check collects after every run, and
//    a conversion right after a collection is dearer, so this reference is
//    the strict one;
//  - checkRules as the store runs it, keeping the last check's view of the
//    configuration until the next check ends, against the same check on a
//    second store whose view is dropped at the check's end, timed with it (a
//    check without rules drops it and collects): emptied, the engine hands
//    its heap back and the next conversion costs about twice as much (goal:
//    at most 0.75x);
//  - loadNewConfiguration_slot with the compact text of the store's own
//    version, against QJsonDocument::fromJson + toVariantMap of the same
//    text (goal: at most 1.5x);
//  - one change of a page value through modifyPage, called from a thread
//    other than the store's owner thread and published to a receiver that
//    keeps the text, against that parse followed by
//    QJsonObject::fromVariantMap + toJson(Compact) (goal: at most 1.5x).
// Every pair is timed and printed as a pair.
#include "common/schemaconfig/schemaconfig.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/schemaconfig_store.h"
#include "support/smoke.h"

#include <QThread>
#include <QJSEngine>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <string>

namespace {

using vrk::bench::BenchStore;
using vrk::schemaconfig::SchemaConfig;
using Configuration = SchemaConfig::Configuration;

const int kRules = vrk::bench::rounds(1900, 190);
const int kWorkflows = vrk::bench::rounds(800, 80);
const int kZones = vrk::bench::rounds(500, 50);
const int kIterations = vrk::bench::rounds(16, 2);
constexpr int kPages = 20;
constexpr int kOptionValues = 60;

QVariantMap schemaDocument()
{
    QVariantMap schema = vrk::bench::pagedSchema(kPages);
    const QVariantList rules{QVariantMap{
        {"name", "named_rules"},
        {"message", "Every rule needs a name"},
        {"expression", R"(config["policy.rule.rule"].items.every(function (r) { return typeof r.name === "string"; }))"},
    }};
    schema.insert("rules", rules);
    return schema;
}

// Some items inactive, so that lists and the order skip them.
QVariantMap baseItem(quint64 id, const QString &name)
{
    return vrk::bench::generatedItem(id, name, id % 17 != 0);
}


void fill(Configuration &c)
{
    SchemaConfig::ItemType &rules = c.itemTypes["rule"];
    for (int i = 1; i <= kRules; ++i) {
        QVariantMap item = baseItem(quint64(i), QStringLiteral("Rule %1").arg(i));
        item.insert("workflow", (i % kWorkflows) + 1);
        item.insert("zone", (i % kZones) + 1);
        item.insert("users", QVariantList{QStringLiteral("admin"), QStringLiteral("user%1").arg(i % 50)});
        item.insert("scan_agents", QVariantList{QStringLiteral("agent-%1").arg(i % 9)});
        item.insert("priority", i);
        item.insert("option_values", vrk::bench::optionValues(i, 11));
        rules.items.append(item);
        if (item.value("active").toBool())
            rules.order.prepend(quint64(i));   // the display order differs from the list order
    }
    SchemaConfig::ItemType &workflows = c.itemTypes["workflow"];
    for (int i = 1; i <= kWorkflows; ++i) {
        QVariantMap item = baseItem(quint64(i), QStringLiteral("Workflow %1").arg(i));
        item.insert("option_values", vrk::bench::optionValues(i, kOptionValues));
        workflows.items.append(item);
    }
    SchemaConfig::ItemType &zones = c.itemTypes["zone"];
    for (int i = 1; i <= kZones; ++i) {
        QVariantMap item = baseItem(quint64(i), QStringLiteral("Zone %1").arg(i));
        item.insert("networks", QVariantList{QStringLiteral("10.%1.0.0/16").arg(i % 256), QStringLiteral("::1")});
        zones.items.append(item);
    }
    for (auto page = c.pages.begin(); page != c.pages.end(); ++page)
        page->values = vrk::bench::optionValues(page.key().size(), 30);
}

struct Fixture
{
    std::unique_ptr<BenchStore> store;
    // Its view dropped at each check's end, as though none were kept.
    std::unique_ptr<BenchStore> dropping;
    std::unique_ptr<QJSEngine> referenceEngine;
    Configuration configuration;
    QVariantMap stored;
    QByteArray text;    // the stored form as compact JSON
    qsizetype storedBytes = 0;
    QString published;
};

Fixture &fixture()
{
    static Fixture f = [] {
        Fixture made;
        made.store = std::make_unique<BenchStore>(QVariantMap(), schemaDocument(), vrk::bench::acceptAll());
        made.configuration = made.store->currentConfiguration();
        fill(made.configuration);
        made.stored = made.store->configurationToMap(made.configuration, SchemaConfig::MapForm::Stored);
        made.text = QJsonDocument(QJsonObject::fromVariantMap(made.stored)).toJson(QJsonDocument::Compact);
        made.storedBytes = made.text.size();
        made.referenceEngine = std::make_unique<QJSEngine>();
        made.dropping = std::make_unique<BenchStore>(QVariantMap(), schemaDocument(), vrk::bench::acceptAll());
        return made;
    }();
    return f;
}

vrk::bench::Pairs pairs;

void publish(benchmark::State &state)
{
    Fixture &f = fixture();
    // The receiver only keeps the text.
    const QMetaObject::Connection receiver = QObject::connect(
        f.store.get(), &SchemaConfig::newConfiguration_signal, [&f](const QString &config, bool *success) {
            f.published = config;
            *success = true;
        });
    QString serialized;
    pairs.compare(
        state, "publishConfiguration / fromVariantMap+toJson+fromUtf8", 1.3,
        [&] {
            Configuration copy = f.configuration;
            if (!f.store->publishConfiguration(copy))
                state.SkipWithError("publishing failed");
        },
        [&] {
            serialized = QString::fromUtf8(
                QJsonDocument(QJsonObject::fromVariantMap(f.stored)).toJson(QJsonDocument::Compact));
        });
    QObject::disconnect(receiver);
    if (f.published != serialized)
        state.SkipWithError("the published text differs from the reference text");
}

void check_rules(benchmark::State &state)
{
    Fixture &f = fixture();
    const QVariantMap config = f.stored.value("config").toMap();
    pairs.compare(
        state, "checkRules / toScriptValue", 1.3,
        [&] {
            QString error;
            if (!f.store->checkRules(f.configuration, error))
                state.SkipWithError("the rule failed");
        },
        [&] { benchmark::DoNotOptimize(f.referenceEngine->toScriptValue(config).isObject()); });
}

void check_rules_view_kept(benchmark::State &state)
{
    Fixture &f = fixture();
    SchemaConfig::Configuration withoutRules = f.dropping->currentConfiguration();
    withoutRules.rules.clear();
    QString error;
    // The first check of each keeps a view for the next one.
    f.store->checkRules(f.configuration, error);
    f.dropping->checkRules(withoutRules, error);
    pairs.compare(
        state, "checkRules, last view kept / dropped at its end", 0.75,
        [&] {
            if (!f.store->checkRules(f.configuration, error))
                state.SkipWithError("the rule failed");
        },
        [&] {
            if (!f.dropping->checkRules(f.configuration, error))
                state.SkipWithError("the rule failed");
            // A check without rules drops the view and collects.
            f.dropping->checkRules(withoutRules, error);
        });
}

std::unique_ptr<BenchStore> newStore()
{
    return std::make_unique<BenchStore>(QVariantMap(), schemaDocument(), vrk::bench::acceptAll());
}

void load(benchmark::State &state)
{
    Fixture &f = fixture();
    const QString text = QString::fromUtf8(f.text);
    const std::unique_ptr<BenchStore> store = newStore();
    // Own version, nothing repaired: a load that published would fail here.
    const QMetaObject::Connection receiver = QObject::connect(
        store.get(), &SchemaConfig::newConfiguration_signal, [&state](const QString &, bool *) {
            state.SkipWithError("the load published");
        });
    pairs.compare(
        state, "loadNewConfiguration_slot / fromJson+toVariantMap", 1.5,
        [&] { store->loadNewConfiguration_slot(text); },
        [&] { benchmark::DoNotOptimize(QJsonDocument::fromJson(f.text).object().toVariantMap().size()); });
    QObject::disconnect(receiver);
    if (!store->waitForConfigurationLoaded(0)
        || store->currentConfiguration().itemTypes.value("rule").items.size()
               != f.stored.value("config").toMap().value("policy.rule.rule").toMap().value("items").toList().size())
        state.SkipWithError(qPrintable(QStringLiteral("the text did not load: %1").arg(store->loadFailure())));
}

void change(benchmark::State &state)
{
    Fixture &f = fixture();
    BenchStore *store = newStore().release();
    store->loadNewConfiguration_slot(QString::fromUtf8(f.text));
    QVariantMap values;
    store->getPage("settings0", &values);
    const QString key = values.firstKey();
    QString published;
    // Direct: it runs on the owner thread, as the database side does.
    QObject::connect(store, &SchemaConfig::newConfiguration_signal, [&published](const QString &config, bool *success) {
        published = config;
        *success = true;
    });
    QThread owner;
    store->moveToThread(&owner);
    owner.start();

    int value = 0;
    QByteArray serialized;
    pairs.compare(
        state, "modifyPage from another thread / fromJson+toVariantMap+fromVariantMap+toJson", 1.5,
        [&] {
            values.insert(key, ++value);
            bool result = false;
            QString error;
            store->modifyPage("settings0", values, "bench", &result, &error);
            if (!result)
                state.SkipWithError(qPrintable(QStringLiteral("the change failed: %1").arg(error)));
        },
        [&] {
            const QVariantMap parsed = QJsonDocument::fromJson(f.text).object().toVariantMap();
            serialized = QJsonDocument(QJsonObject::fromVariantMap(parsed)).toJson(QJsonDocument::Compact);
        });

    QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
    owner.quit();
    owner.wait();
    const QVariantMap last = QJsonDocument::fromJson(published.toUtf8()).object().toVariantMap();
    if (serialized.isEmpty()
        || last.value("config").toMap().value("page.settings0").toMap().value("values").toMap().value(key) != value)
        state.SkipWithError("the last change was not published");
}

BENCHMARK(publish)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);
BENCHMARK(check_rules)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);
BENCHMARK(check_rules_view_kept)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);
BENCHMARK(load)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);
BENCHMARK(change)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    return vrk::bench::pairedMain(
        argc, argv, pairs,
        [] { return QString::asprintf("stored form: %.2f MB", double(fixture().storedBytes) / 1e6).toStdString(); },
        [] {
            fixture().store.reset();
            fixture().dropping.reset();
            fixture().referenceEngine.reset();
        });
}
