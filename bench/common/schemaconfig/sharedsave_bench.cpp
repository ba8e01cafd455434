// Configuration saves on a real PostgreSQL when several cores share it.
// First, a save over the version last saved (the dbpg module, the history
// patch made against the text saved before) against the save as it was
// before versions: read the stored text, make the patch, write text and
// history row in one statement (both over libpq, on tables of the same
// shape). Then the time from a change on one store to the change being
// readable on a second store of the same database, against its goal.

#include "common/schemaconfig/schemadb.h"
#include "common/diff/diffengine.h"
#include "platform/system/cryptoatexit.h"
#include "support/dbpg_reference.h"
#include "support/paired_timing.h"
#include "support/percentiles.h"
#include "support/schemaconfig_store.h"
#include "support/smoke.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

using vrk::bench::BenchStore;
using vrk::schemaconfig::SchemaDB;

// Each of the 120 rules carries 30 option values, so the stored text stays the same size from save
// to save and only the settings serial differs.
constexpr int kRules = 120;
const int kVisibleSamples = vrk::bench::rounds(200, 10);
// The goal is only printed beside the measured p50; main returns 0 whether or not it is met.
constexpr double kVisibleGoalMs = 50;

// The stored document with one value that changes from save to save.
QVariantMap document(int serial)
{
    // The rules are rebuilt on each call, but for the same id they come out the same, so two
    // documents differ only in page.settings0's serial; "config-serial" stays 1.
    QVariantList rules;
    QVariantList order;
    for (int id = 1; id <= kRules; ++id) {
        QVariantMap rule = vrk::bench::generatedItem(quint64(id), QStringLiteral("Rule %1").arg(id));
        rule.insert(QStringLiteral("option_values"), vrk::bench::optionValues(id, 30));
        rules << rule;
        order << id;
    }
    return {{"schema-version", 9},
            {"config-serial", 1},
            {"config",
             QVariantMap{{"policy.rule.rule", QVariantMap{{"items", rules}, {"order", order}}},
                         {"policy.workflow.workflow", QVariantMap{{"items", QVariantList()}}},
                         {"policy.zone.zone", QVariantMap{{"items", QVariantList()}}},
                         {"page.settings0", QVariantMap{{"values", QVariantMap{{"serial", serial}}}}}}}};
}

// The compact JSON form is the text that both saves write, and its UTF-8 size is what main
// reports.
QString text(int serial)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(document(serial))).toJson(QJsonDocument::Compact));
}

// LIKE ... INCLUDING ALL copies the columns, defaults, constraints and indexes of the module's
// tables, so the reference save writes rows of the same shape.
const char kReferenceTables[] = "CREATE SCHEMA reference;"
                                "CREATE TABLE reference.config (LIKE setup.config INCLUDING ALL);"
                                "CREATE TABLE reference.config_history (LIKE setup.config_history INCLUDING ALL);";

// The one statement of the save before versions.
const char kReferenceSave[] =
    "WITH history AS (INSERT INTO reference.config_history (patch, md5, created_at)"
    " SELECT $3, $4, $2 WHERE $3 <> '' RETURNING id)"
    " INSERT INTO reference.config (id, config, updated_at) VALUES (1, $1, $2)"
    " ON CONFLICT (id) DO UPDATE SET config = EXCLUDED.config, updated_at = EXCLUDED.updated_at";
// referenceSave takes the stored text from column 1 of this result.
const char kReferenceRead[] = "SELECT updated_at, config FROM reference.config WHERE id = 1";

// Shared by every benchmark through the global pointer below, which main sets before any benchmark
// runs.
struct Bench
{
    test::PgCluster pg;
    std::unique_ptr<vrk::Extension::ExtensionManager> manager;
    SchemaDB ours;
    vrk::bench::LibpqConnection reference;
    vrk::platform::DiffEngine diff;
    // Raised before each timed pair, so each pair saves a text that differs from the one stored
    // before it.
    int serial = 0;
};

Bench *bench = nullptr;
vrk::bench::Pairs pairs;

// Returns false if the read or the write fails. With no stored row yet, the patch and md5 stay
// empty and no history row is written.
bool referenceSave(const QString &configuration)
{
    PGresult *read = PQexecPrepared(bench->reference.get(), "read", 0, nullptr, nullptr, nullptr, 0);
    const bool readOk = PQresultStatus(read) == PGRES_TUPLES_OK;
    // An empty previous text stands both for "no row" and for an empty stored config.
    const QString previous = readOk && PQntuples(read) > 0 ? QString::fromUtf8(PQgetvalue(read, 0, 1)) : QString();
    PQclear(read);
    if (!readOk)
        return false;
    QString patch;
    QString md5;
    // An empty patch makes the CTE's WHERE $3 <> '' select nothing, so the history insert is
    // skipped while the upsert still runs.
    if (!previous.isEmpty()) {
        patch = bench->diff.patchText(configuration, previous);
        // The md5 is of the previous text and is computed only when there is a patch to store.
        if (!patch.isEmpty())
            md5 = QString::fromLatin1(QCryptographicHash::hash(previous.toUtf8(), QCryptographicHash::Md5).toHex());
    }
    // $2 is sent as milliseconds since the epoch in text form and was prepared as int8.
    const QByteArray values[] = {configuration.toUtf8(), QByteArray::number(QDateTime::currentMSecsSinceEpoch()),
                                 patch.toUtf8(), md5.toUtf8()};
    // The pointers refer into values, which stays alive until PQexecPrepared returns.
    const char *params[] = {values[0].constData(), values[1].constData(), values[2].constData(),
                            values[3].constData()};
    // Null lengths and formats mean that all four parameters go as text.
    PGresult *write = PQexecPrepared(bench->reference.get(), "save", 4, params, nullptr, nullptr, 0);
    // The top-level statement is an INSERT with no RETURNING, so success is COMMAND_OK, not
    // TUPLES_OK.
    const bool ok = PQresultStatus(write) == PGRES_COMMAND_OK;
    PQclear(write);
    return ok;
}

void BM_Save(benchmark::State &state)
{
    QString next;
    // The third lambda prepares next before the pair, so both saves write the same new text over
    // their own copy of the previous one.
    pairs.compare(
        state, "save over the version / save before versions", 1.2,
        [&] {
            bool saved = false;
            bench->ours.saveConfiguration(next, &saved);
            if (!saved)
                state.SkipWithError("save failed");
        },
        [&] {
            if (!referenceSave(next))
                state.SkipWithError("reference save failed");
        },
        [&] { next = text(++bench->serial); });
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(60, 5));

// One core's store on its owner thread with its own database side.
struct Side
{
    // The database side is set up and connected while the store still belongs to this thread. The
    // latest configuration is loaded only after the owner thread is running.
    explicit Side(vrk::Extension::ExtensionManager &manager)
        : store(document(0), vrk::bench::pagedSchema(1), vrk::bench::acceptAll())
    {
        db.setup(&manager);
        vrk::schemaconfig::connectStoreToDatabase(store, db);
        store.moveToThread(&owner);
        owner.start();
        db.loadLatestConfiguration(store);
    }
    // The owner thread is stopped here, before any member is destroyed.
    ~Side()
    {
        owner.quit();
        owner.wait();
    }

    SchemaDB db;
    BenchStore store;
    QThread owner;
};

// From the start of a page change on A until B answers with it.
vrk::bench::Percentiles visibleOnOtherSide(vrk::Extension::ExtensionManager &manager, bool *ok)
{
    *ok = false;
    // A and B use the same manager and database. B is created only after A has loaded.
    Side a(manager);
    if (!a.store.waitForConfigurationLoaded(60000))
        return {};
    Side b(manager);
    if (!b.store.waitForConfigurationLoaded(60000))
        return {};
    std::vector<double> samples;
    // Serials 1000 + i never repeat in this loop, so a match on B can only come from this change.
    for (int i = 1; i <= kVisibleSamples; ++i) {
        QElapsedTimer timer;
        timer.start();
        bool result = false;
        QString error;
        a.store.modifyPage(QStringLiteral("settings0"), QVariantMap{{"serial", 1000 + i}}, QStringLiteral("bench"),
                           &result, &error);
        if (!result) {
            std::fprintf(stderr, "page change failed: %s\n", qPrintable(error));
            return {};
        }
        // Polls every 200 us. The 10 s limit counts from before modifyPage, and hitting it ends
        // the whole measure with ok false.
        for (;;) {
            QVariantMap values;
            b.store.getPage(QStringLiteral("settings0"), &values);
            if (values.value(QStringLiteral("serial")).toInt() == 1000 + i)
                break;
            if (timer.hasExpired(10000)) {
                std::fprintf(stderr, "change not seen on the other store\n");
                return {};
            }
            QThread::usleep(200);
        }
        // A sample covers A's modifyPage call as well as the time until B reads the change.
        samples.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    *ok = true;
    return vrk::bench::percentiles(samples);
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The Bench lives on main's stack, so the global pointer stays valid until main returns.
    Bench state;
    bench = &state;
    state.manager = std::make_unique<vrk::Extension::ExtensionManager>(QStringLiteral(VRK_INSTALL_ROOT));
    // If the cluster, the reference tables or the module set-up fails, main returns 1 before any
    // benchmark runs.
    if (!vrk::bench::startCluster(state.pg, QStringLiteral("bench")) ||
        !state.pg.exec(QStringLiteral("bench"), QString::fromLatin1(kReferenceTables)) ||
        !vrk::bench::setupDbpg(*state.manager, state.pg, QStringLiteral("bench"),
                               [&] { state.ours.setup(state.manager.get()); }))
        return 1;
    QString error;
    // A placeholder type array for the read statement, which takes no parameters.
    const Oid none[] = {0};
    // These types follow $1 to $4 of kReferenceSave: the text, the time, the patch and the md5.
    const Oid saveTypes[] = {vrk::bench::kTextOid, vrk::bench::kInt8Oid, vrk::bench::kTextOid, vrk::bench::kTextOid};
    if (!state.reference.open(state.pg, QStringLiteral("bench"), &error) ||
        !state.reference.prepare("read", kReferenceRead, 0, none, &error) ||
        !state.reference.prepare("save", kReferenceSave, 4, saveTypes, &error)) {
        std::fprintf(stderr, "reference set-up failed: %s\n", qPrintable(error));
        return 1;
    }
    // Both start from a stored text, so every timed save makes a history row.
    bool saved = false;
    state.ours.saveConfiguration(text(0), &saved);
    if (!saved || !referenceSave(text(0)))
        return 1;

    // The byte size is printed in whole KB, so 150000 bytes prints as 146 KB.
    const int size = text(0).toUtf8().size();
    const int rc = vrk::bench::runAndPrint(pairs, [size] {
        return QStringLiteral("configuration document: %1 KB").arg(size / 1024).toStdString();
    });
    if (rc != 0)
        return rc;

    // The paired run is over; the two stores use the same module and database.
    state.pg.exec(QStringLiteral("bench"), QStringLiteral("TRUNCATE setup.config, setup.config_history"));
    bool ok = false;
    // ok stays false unless every sample arrived, and in that case main returns 1.
    const vrk::bench::Percentiles visible = visibleOnOtherSide(*state.manager, &ok);
    if (!ok)
        return 1;
    std::printf("\nchange on store A readable on store B (%d changes)\n", kVisibleSamples);
    std::printf("%-34s %7.1f ms p50 %7.1f ms p99  (goal p50 <= %.0f ms)\n", "save on A to read on B", visible.p50,
                visible.p99, kVisibleGoalMs);
    std::fflush(stdout);
    return 0;
}
