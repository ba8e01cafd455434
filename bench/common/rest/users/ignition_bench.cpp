// processIgnitionFile with an import of about 5 MB of JSON (3,200 items of
// three types, 20 pages, validators that accept) on the real dbpg module,
// against the floor of the same work in the same run: reading the import
// file, QJsonDocument::fromJson + toVariantMap, importConfig of that map into
// the same store, and one UserFeature::hashPassword (goal: at most 1.1x).
// Two documents that differ in one page value alternate, so every import
// changes the store; between rounds, untimed, the wizard is reopened, the
// administrator dropped, the welcome account restored and the ignition files
// written again.
#include "common/rest/users/ignition.h"
#include "common/rest/users/users_pg_fixture.h"
#include "common/schemaconfig/schemadb.h"
#include "platform/system/cryptoatexit.h"
#include "support/dbpg_reference.h"
#include "support/paired_timing.h"
#include "support/schemaconfig_store.h"
#include "support/smoke.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using vrk::bench::BenchStore;

const int kRounds = vrk::bench::rounds(10, 1);
// 1,900 rules, 800 workflows and 500 zones make the 3,200 items of the import.
const int kRules = vrk::bench::rounds(1900, 190);
const int kWorkflows = vrk::bench::rounds(800, 80);
const int kZones = vrk::bench::rounds(500, 50);
constexpr int kPages = 20;
constexpr int kOptionValues = 60;

// The floor hashes the same password that the ignition file carries.
const QString kPassword = QStringLiteral("Ignition-Pass1");
// %1 is filled in reset() with the import file's bare name, not its path; the ignition and import
// files sit in the same folder.
const QByteArray kIgnition = "eula=true\n[user]\nname=admin\npassword=Ignition-Pass1\nemail=admin@example.org\n"
                             "[config]\nimport=%1\n";

// The stored form of the whole configuration; level tells the two apart.
QVariantMap configurationDocument(int level)
{
    QVariantList rules;
    QVariantList order;
    for (int i = 1; i <= kRules; ++i) {
        // Every 17th item (i % 17 == 0) is given false for the third argument, all others true;
        // the same pattern holds for workflows and zones.
        QVariantMap item = vrk::bench::generatedItem(quint64(i), QStringLiteral("Rule %1").arg(i), i % 17 != 0);
        // Adding 1 after the modulo keeps the reference within 1 to kWorkflows: rule 799 points to
        // workflow 800, rule 800 back to workflow 1; zones work the same way.
        item.insert("workflow", (i % kWorkflows) + 1);
        item.insert("zone", (i % kZones) + 1);
        item.insert("users", QVariantList{QStringLiteral("admin"), QStringLiteral("user%1").arg(i % 50)});
        item.insert("priority", i);
        item.insert("option_values", vrk::bench::optionValues(i, 11));
        // Only rules whose "active" value is true enter the order, and prepending puts the highest
        // id first: rules 1, 2 and 3 give [3, 2, 1].
        if (item.value("active").toBool())
            order.prepend(i);
        rules << item;
    }
    QVariantList workflows;
    for (int i = 1; i <= kWorkflows; ++i) {
        QVariantMap item = vrk::bench::generatedItem(quint64(i), QStringLiteral("Workflow %1").arg(i), i % 17 != 0);
        item.insert("option_values", vrk::bench::optionValues(i, kOptionValues));
        workflows << item;
    }
    QVariantList zones;
    for (int i = 1; i <= kZones; ++i) {
        QVariantMap item = vrk::bench::generatedItem(quint64(i), QStringLiteral("Zone %1").arg(i), i % 17 != 0);
        item.insert("networks", QVariantList{QStringLiteral("10.%1.0.0/16").arg(i % 256), QStringLiteral("::1")});
        zones << item;
    }
    QVariantMap config{
        {"policy.rule.rule", QVariantMap{{"items", rules}, {"order", order}}},
        {"policy.workflow.workflow", QVariantMap{{"items", workflows}}},
        {"policy.zone.zone", QVariantMap{{"items", zones}}},
    };
    for (int p = 0; p < kPages; ++p) {
        QVariantMap values = vrk::bench::optionValues(p, 30);
        // The level lands only in page 0, so documents 0 and 1 differ in that one value.
        if (p == 0)
            values.insert("level", level);
        config.insert(QStringLiteral("page.settings%1").arg(p), QVariantMap{{"values", values}});
    }
    return {{"schema-version", 9}, {"config-serial", 0}, {"config", config}};
}

// Owns the database cluster, both temporary folders, the modules and the store for the whole run;
// ours() and floor() share current, and reset() restores the start state between rounds.
struct Fixture
{
    test::PgCluster pg;
    QString dbname = QStringLiteral("bench");
    QTemporaryDir configDirectory;
    QTemporaryDir folder;
    vrk::Extension::ExtensionManager manager{QStringLiteral(VRK_INSTALL_ROOT)};
    std::unique_ptr<test::UsersStart> start;
    vrk::schemaconfig::SchemaDB schemaDb;
    std::unique_ptr<BenchStore> store;
    vrk::AssetMap registry;
    // Set from each document in turn, so it ends as document 1's size; level 0 and level 1 are one
    // digit each, so both documents have the same length.
    qint64 importBytes = 0;
    // Which of the two documents the store holds.
    int current = 0;

    QString importPath(int document) const { return folder.filePath(QStringLiteral("import%1.json").arg(document)); }
    QString ignitionPath(int document) const { return folder.filePath(QStringLiteral("ignition%1.ini").arg(document)); }

    // Each step runs only if the one before succeeded; a short write counts as failure, and the
    // file ends readable and writable by its owner only.
    static bool write(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
               && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    bool build()
    {
        if (!vrk::bench::startCluster(pg, dbname))
            return false;
        // The callback builds the users module and a store holding document 0, links the store to
        // the database, then loads the latest configuration into it.
        const bool started = vrk::bench::setupDbpg(manager, pg, dbname, [&] {
            start = std::make_unique<test::UsersStart>(&manager, configDirectory.path(),
                                                       vrk::rest::PermissionDefaults{});
            store = std::make_unique<BenchStore>(configurationDocument(0), vrk::bench::pagedSchema(kPages), vrk::bench::acceptAll());
            schemaDb.setup(&manager);
            vrk::schemaconfig::connectStoreToDatabase(*store, schemaDb);
            schemaDb.loadLatestConfiguration(*store);
        });
        // store is only dereferenced once started is true, through the short-circuit.
        if (!started || !store->waitForConfigurationLoaded(0)) {
            std::fprintf(stderr, "start failed\n");
            return false;
        }
        // The registry handed to openIgnitionSettings holds the users database and this store.
        vrk::registerAsset(registry, &start->db);
        vrk::registerAsset<vrk::schemaconfig::SchemaConfig>(registry, store.get());
        // Both import files are written once here and reused by every round.
        for (int document = 0; document < 2; ++document) {
            const QJsonObject object = QJsonObject::fromVariantMap(configurationDocument(document));
            const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
            importBytes = json.size();
            if (!write(importPath(document), json)) {
                std::fprintf(stderr, "cannot write the import files\n");
                return false;
            }
        }
        return true;
    }

    // Untimed: the state of a first start, and both files with their password.
    bool reset()
    {
        const QString wizard = QStringLiteral("/admin/welcome_wizard");
        // Each later step runs only while ok is still true, so the first failing step ends the
        // reset with false.
        bool ok = start->db.setConfig(wizard, {{"finished", false}}, QString());
        // Removes the admin account that the ignition file's [user] section names.
        ok = ok && pg.exec(dbname, QStringLiteral("DELETE FROM setup.users WHERE name = 'admin'"));
        ok = ok && pg.exec(dbname, QStringLiteral("UPDATE setup.users SET state = 1 WHERE name = 'yvwelcomewizard'"));
        for (int document = 0; document < 2; ++document)
            ok = ok
                 && write(ignitionPath(document),
                          QString::fromLatin1(kIgnition).arg(QFileInfo(importPath(document)).fileName()).toUtf8());
        return ok;
    }

    // The whole processing, importing the document the store does not hold.
    bool ours()
    {
        // next flips between 0 and 1; the store starts with document 0, so the first import is
        // document 1.
        const int next = 1 - current;
        auto settings = vrk::rest::openIgnitionSettings(ignitionPath(next), &registry);
        vrk::rest::processIgnitionFile(*settings);
        current = next;
        // The wizard's finished flag is what marks the processing as complete; reset() sets it
        // back to false.
        return start->db.getConfig(QStringLiteral("/admin/welcome_wizard")).value("finished").toBool();
    }

    bool floor()
    {
        // Both sides flip the same current, so in either order each imports the document the store
        // does not hold: from 0, ours imports 1, then floor imports 0.
        const int next = 1 - current;
        QFile file(importPath(next));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        // A file that is not a JSON object gives an empty map here, and importConfig alone decides
        // whether that fails.
        const QVariantMap document = QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
        QString error;
        const bool imported = store->importConfig(document, QString(), &error);
        current = next;
        // A fixed 16-character salt; only a non-empty result is checked.
        const QString hash = vrk::rest::UserFeature::hashPassword(kPassword, QStringLiteral("0123456789abcdef"));
        return imported && !hash.isEmpty();
    }
};

// Stays null when the build failed; built owns the Fixture itself.
Fixture *fixture = nullptr;
std::unique_ptr<Fixture> built;
vrk::bench::Pairs pairs;

void BM_ProcessIgnitionFile(benchmark::State &state)
{
    // Built here, once the application object exists.
    if (!built) {
        built = std::make_unique<Fixture>();
        if (!built->build()) {
            state.SkipWithError("set-up failed");
            return;
        }
        fixture = built.get();
    }
    // After a failed build, built is set but fixture stays null, so later calls skip instead of
    // building again.
    if (!fixture) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The goal is 1.1x; the third lambda restores the start state and is not part of either
    // timing.
    pairs.compare(
        state, "processIgnitionFile / read+parse+import+hash", 1.1,
        [&] {
            if (!fixture->ours())
                state.SkipWithError("the processing did not finish the wizard");
        },
        [&] {
            if (!fixture->floor())
                state.SkipWithError("the floor's import or hash failed");
        },
        [&] {
            if (!fixture->reset())
                state.SkipWithError("reset failed");
        });
}

BENCHMARK(BM_ProcessIgnitionFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    return vrk::bench::pairedMain(
        argc, argv, pairs,
        [] {
            // 5,000,000 bytes print as "import file: 5.00 MB"; with no fixture the size is 0.
            const double megabytes = double(fixture ? fixture->importBytes : 0) / 1e6;
            return QString::asprintf("import file: %.2f MB", megabytes).toStdString();
        },
        [&] {
            // The pointer is cleared before the Fixture it names is destroyed, so it never points
            // at freed memory.
            fixture = nullptr;
            built.reset();
        });
}
