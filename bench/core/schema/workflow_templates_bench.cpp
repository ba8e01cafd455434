// Reading every workflow template through the store with the core's
// plug-ins, against parsing the JSON text of what comes out.
//
// The store is built from the core schema and lives on an owner thread with
// its event loop; it holds 800 templates loaded from JSON text, as from the
// database: 400 that use the built-in definition (stored with an empty
// "workflow", the three built-ins among them) and 400 with a definition of
// their own of 110 option fields in sections, the engine sections
// included. The core's plug-ins are registered over real services; the
// agent pool's DLP, ds and vulnerability snapshots are in use with 20 form
// fields each (option values for DLP and ds) and the archive list holds 4.
// Roles and engines come from no database: their generators answer only at
// the load, never while templates are read.
//
// Measured: listItems("workflow") from the benchmark thread, which is not
// the owner. Reference, in the same iterations: fromJson plus toVariantMap
// of the answer's compact JSON text. Goal: the chain at most 0.5x the
// parse. Printed beside them: 800 reads and parses of the built-in
// definition's resource, each opening the file anew.
//
//   workflow_templates_bench [--benchmark_filter=...]

#include "common/rest/config/asymmetrickeymanager.h"
#include "common/rest/config/certmanager.h"
#include "common/rest/config/permissiondefaults.h"
#include "common/rest/config/rulefeature.h"
#include "common/rest/users/rolefeature.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemafieldvalidator.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "common/update/updatepool.h"
#include "core/communication/agentpool.h"
#include "core/schema/coreschemaplugins.h"
#include "core/schema/schemadefaultworkflowpreprocessor.h"
#include "core/schema/workflowoptiondefaults.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/smoke.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Resources compiled into static libraries register only when asked.
static void registerSchemaResources()
{
    Q_INIT_RESOURCE(coreschema);
    Q_INIT_RESOURCE(coreworkflows);
}

namespace {

using vrk::schemaconfig::SchemaConfig;

const int kTemplates = vrk::bench::rounds(800, 100);
const int kRounds = vrk::bench::rounds(16, 2);
constexpr int kEngineFields = 20;
constexpr int kArchiveFields = 4;
const QString kWorkflow = QStringLiteral("workflow");
const QString kDefinitionResource = QStringLiteral(":/workflows/filescan_all.workflow");

QVariantMap readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

QVariantMap field(const QString &type, const QString &id, const QString &displayName)
{
    QVariantMap f{{"type", type}, {"id", id}, {"display_name", displayName}};
    if (type == QLatin1String("number")) {
        f.insert("min", 0);
        f.insert("max", 100000);
    } else if (type == QLatin1String("string")) {
        f.insert("max", 255);
    }
    return f;
}

QVariantMap group(const QString &id, const QString &displayName, const QVariantList &fields)
{
    return {{"type", "group"}, {"id", id}, {"display_name", displayName}, {"fields", fields}};
}

// The kinds of value fields rotate, so a definition holds numbers, flags and
// texts in about equal parts.
QString kindOf(int index)
{
    static const char *const kinds[] = {"number", "bool", "string"};
    return QLatin1String(kinds[index % 3]);
}

QVariant valueOf(const QString &kind, int seed)
{
    if (kind == QLatin1String("number"))
        return seed % 100000;
    if (kind == QLatin1String("bool"))
        return seed % 2 == 0;
    return QStringLiteral("value %1").arg(seed);
}

// A definition of its own: the option families of the built-in one, the
// engine sections shaped as the engine plug-ins expect them, and some
// options of the site's. Counts the value fields into *fields and puts a
// value for each into *values.
QVariantMap ownDefinition(int seed, QVariantMap *values, int *fields)
{
    int count = 0;
    auto section = [&](const QString &prefix, int n) {
        QVariantList list;
        for (int i = 0; i < n; ++i, ++count) {
            const QString kind = kindOf(count);
            const QString id = QStringLiteral("%1.option_%2").arg(prefix).arg(i);
            list << field(kind, id, QStringLiteral("Option %1 of %2").arg(i).arg(prefix));
            values->insert(id, valueOf(kind, seed * 131 + count));
        }
        return list;
    };

    QVariantList options{
        group("scan", "Scanning", section("scan.filescan", 16)),
        group("archive", "Archives", section("archive.archive_handling", 10)),
        group("blacklist", "Skipped files", section("blacklist", 10)),
        group("whitelist", "Scanned files", section("whitelist", 10)),
        group("filetype", "File types", section("filetype_analysis", 8)),
        group("hash_lookup", "Hash lookup", section("yvdotcom.hash_lookup", 8)),
        group("process", "Processing", section("process_info", 10)),
        group("site", "Site options", section("site", 12)),
    };

    QVariantList dlp{QVariantMap{{"type", "statictext"}, {"id", "unavailabletext"},
                                 {"display_name", "No DLP engine is available"}}};
    dlp << section("dlp.filescan", 8);
    options << group("dlp", "DLP", {group("dlp_group", "DLP options", dlp)});
    options << group("vul", "Vulnerabilities", {group("vul_group", "Vulnerability options", section("vul.filescan", 6))});

    QVariantList ds = section("ds", 11);
    ds << field("feature", "retain_password", "Keep archive passwords");
    values->insert("retain_password", seed % 2 == 1);
    ++count;
    options << group("ds", "Sanitization", ds);

    *fields = count;
    return {{"blocks", QVariantMap{{"start", QVariantMap{{"type", "Empty"},
                                                        {"options", QVariantMap()},
                                                        {"transition", QVariantMap()}}}}},
            {"wf_options", options}};
}

QVariantMap templateItem(int id, const QString &name, bool isMutable, const QVariantMap &workflow,
                         const QVariantMap &optionValues)
{
    return {{"id", id},
            {"active", true},
            {"mutable", isMutable},
            {"name", name},
            {"description", QStringLiteral("Workflow template %1").arg(id)},
            {"last_modified", qint64(1700000000000) + id},
            {"workflow", workflow},
            {"option_values", optionValues}};
}

// The default document with its templates replaced: the first half use the
// built-in definition, the three built-ins first, and keep an edited copy
// of the default option values; the second half have their own.
QVariantMap documentWithTemplates(const QVariantMap &defaults, int *ownFields)
{
    const QString builtIns[] = {vrk::core::kDefaultTemplateName, vrk::core::kSkipImagesTemplateName,
                                vrk::core::kExecutablesOnlyTemplateName};
    QVariantList items;
    for (int id = 1; id <= kTemplates; ++id) {
        if (id <= kTemplates / 2) {
            if (id <= 3) {
                items << templateItem(id, builtIns[id - 1], false, {}, {});
                continue;
            }
            QVariantMap values = vrk::core::defaultWorkflowOptionValues();
            values.insert("scan.filescan.global_scan_timeout", 10.0 + id % 7);
            values.insert("archive.archive_handling.max_recursion_level", 1 + id % 9);
            values.insert("process_info.quarantine", id % 2 == 0);
            items << templateItem(id, QStringLiteral("Template %1").arg(id), true, {}, values);
        } else {
            QVariantMap values;
            const QVariantMap definition = ownDefinition(id, &values, ownFields);
            items << templateItem(id, QStringLiteral("Template %1").arg(id), true, definition, values);
        }
    }
    QVariantMap document = defaults;
    QVariantMap config = document.value("config").toMap();
    QVariantMap workflows = config.value("policy.workflow.workflow").toMap();
    workflows.insert("items", items);
    config.insert("policy.workflow.workflow", workflows);
    document.insert("config", config);
    return document;
}

vrk::core::EngineScanPref engineSnapshot(const QString &prefix, bool withValues)
{
    vrk::core::EngineScanPref pref;
    pref.inUse = true;
    for (int i = 0; i < kEngineFields; ++i) {
        const QString kind = kindOf(i);
        const QString name = QStringLiteral("engine_option_%1").arg(i);
        pref.list << field(kind, prefix + name, QStringLiteral("Engine option %1").arg(i));
        if (withValues)
            pref.map.insert(name, valueOf(kind, i));
    }
    return pref;
}

void setSnapshots(vrk::core::AgentPool &pool)
{
    pool.setDlpScanPref(engineSnapshot(QStringLiteral("dlp.filescan."), true));
    pool.setDsScanPref(engineSnapshot(QStringLiteral("ds."), true));
    vrk::core::VulnerabilityScanPref vulnerability;
    vulnerability.inUse = true;
    vulnerability.list = engineSnapshot(QStringLiteral("vul.filescan."), false).list;
    pool.setVulnerabilityScanPref(vulnerability);
    QVariantList archive;
    for (int i = 0; i < kArchiveFields; ++i)
        archive << field("string", QStringLiteral("archive.password_%1").arg(i), QStringLiteral("Password %1").arg(i));
    pool.setArchiveScanPref(archive);
}

// The services outlive the plug-ins, which outlive the store.
struct Fixture
{
    QTemporaryDir scratch;
    vrk::rest::CertManager certificates;
    vrk::rest::AsymmetricKeyManager keys;
    std::unique_ptr<vrk::rest::RoleFeature> roles;
    std::unique_ptr<vrk::update::PackageDatabase> engineStore;
    std::unique_ptr<vrk::update::PackageDatabase> databaseStore;
    std::unique_ptr<vrk::update::UpdatePool> updatePool;
    vrk::core::AgentPool agentPool;
    std::unique_ptr<vrk::rest::RuleFeature> rules;
    std::unique_ptr<vrk::core::CoreSchemaPlugins> plugins;
    std::unique_ptr<SchemaConfig> store;
    QThread owner;

    QByteArray answerText;
    int ownFields = 0;
    std::vector<double> resourceReads;

    ~Fixture()
    {
        // The store and its script engine go on their own thread, before
        // the plug-ins and services it points to.
        if (owner.isRunning())
            store.release()->deleteLater();
        owner.quit();
        owner.wait();
    }
};

std::unique_ptr<Fixture> g_fixture;

Fixture &fixture()
{
    return *g_fixture;
}

bool fail(const char *what)
{
    std::fprintf(stderr, "workflow_templates_bench: %s\n", what);
    return false;
}

bool prepare()
{
    registerSchemaResources();
    g_fixture = std::make_unique<Fixture>();
    Fixture &f = fixture();
    if (!f.scratch.isValid())
        return fail("no scratch folder");
    const QVariantMap schema = readJson(QStringLiteral(":/schema/core/schema.json"));
    const QVariantMap defaults = readJson(QStringLiteral(":/schema/core/default.json"));
    if (schema.isEmpty() || defaults.isEmpty())
        return fail("the core schema resources are missing");

    const QDir folder(f.scratch.path());
    f.roles = std::make_unique<vrk::rest::RoleFeature>(nullptr, vrk::rest::PermissionDefaults());
    f.engineStore = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Engine, folder);
    f.databaseStore = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Database, folder);
    // Never started: its calls run on the calling thread and find no engine.
    f.updatePool = std::make_unique<vrk::update::UpdatePool>(folder, folder, f.engineStore.get(),
                                                             f.databaseStore.get(), nullptr);
    setSnapshots(f.agentPool);

    f.store = std::make_unique<SchemaConfig>(defaults, schema, &vrk::schemaconfig::SchemaFieldValidator::build);
    f.rules = std::make_unique<vrk::rest::RuleFeature>(nullptr, f.store.get());
    f.plugins = std::make_unique<vrk::core::CoreSchemaPlugins>(vrk::core::CoreSchemaServices{
        f.rules.get(), f.roles.get(), &f.certificates, &f.keys, f.updatePool.get(), &f.agentPool});
    f.plugins->registerWith(*f.store);

    // Through JSON text, as a stored configuration arrives: no item shares
    // its data with another.
    const QVariantMap document = documentWithTemplates(defaults, &f.ownFields);
    const QByteArray stored = QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact);
    if (!f.store->loadNewConfigurationVariant_slot(QJsonDocument::fromJson(stored).object().toVariantMap())) {
        std::fprintf(stderr, "workflow_templates_bench: the store refused the templates: %s\n",
                     qPrintable(f.store->loadFailure()));
        return false;
    }

    f.store->moveToThread(&f.owner);
    f.owner.start();

    bool ok = false;
    const QVariantList answer = f.store->listItems(kWorkflow, &ok);
    if (!ok || answer.size() != kTemplates)
        return fail("the store does not list the templates");
    f.answerText = QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray::fromVariantList(answer)}})
                       .toJson(QJsonDocument::Compact);
    return true;
}

vrk::bench::Pairs pairs;

void chainAgainstParse(benchmark::State &state)
{
    Fixture &f = fixture();
    QVariantList answer;
    QVariantMap parsed;
    // Freeing the last iteration's results is left out of both figures.
    pairs.compare(
        state, "listItems / fromJson+toVariantMap", 0.5,
        [&] {
            answer = f.store->listItems(kWorkflow);
            if (answer.size() != kTemplates)
                state.SkipWithError("the store lost templates");
        },
        [&] { parsed = QJsonDocument::fromJson(f.answerText).object().toVariantMap(); },
        [&] {
            answer.clear();
            parsed.clear();
        });
}

BENCHMARK(chainAgainstParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

// The definition read anew for every template, each time from the file.
void resourceReads(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        const double ms = vrk::bench::milliseconds([] {
            for (int i = 0; i < kTemplates; ++i) {
                QFile file(kDefinitionResource);
                if (!file.open(QIODevice::ReadOnly))
                    return;
                const QVariantMap definition = QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
                benchmark::DoNotOptimize(definition.size());
            }
        });
        f.resourceReads.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["ms"] = vrk::bench::median(f.resourceReads);
}

BENCHMARK(resourceReads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

// The resource's figure first: the pairs' heading ends the block.
std::string heading()
{
    const Fixture &f = fixture();
    QString text;
    if (!f.resourceReads.empty()) {
        QFile resource(kDefinitionResource);
        const qint64 resourceSize = resource.open(QIODevice::ReadOnly) ? resource.size() : -1;
        text = QStringLiteral("%1 reads and parses of the %2-byte definition resource, each from the file: "
                              "%3 ms (median of %4)\n")
                   .arg(kTemplates)
                   .arg(resourceSize)
                   .arg(vrk::bench::median(f.resourceReads), 0, 'f', 1)
                   .arg(f.resourceReads.size());
    }
    text += QStringLiteral("%1 workflow templates (%2 with the built-in definition, %3 with %4 option fields of "
                           "their own), engine snapshots of %5 fields; answer %6 MB of compact JSON")
                .arg(kTemplates)
                .arg(kTemplates / 2)
                .arg(kTemplates / 2)
                .arg(f.ownFields)
                .arg(kEngineFields)
                .arg(double(f.answerText.size()) / 1e6, 0, 'f', 1);
    return text.toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const int rc = prepare() ? vrk::bench::runAndPrint(pairs, heading) : 1;
    g_fixture.reset();
    return rc;
}
