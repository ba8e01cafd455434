// Reading a request from its database row: ScanDbPrivate::getCachedRequest
// (54 columns) and getScanRequest of a file (47) and of a batch (22), each
// over the scripted fake module, against the same command run through
// runCommand with no record made. The difference is the row reading, mostly
// the record's own default texts and the JSON columns it parses. Goals:
// 3.5x the bare command for the cached row, 2.2x for the file and batch
// rows: what reads written out by hand, position by position, measured on a
// loaded machine (3.4x, 2.0x, 1.9x), with some room.
//
//   build/bench/core/scancache/scancache_rowread_bench
#include "common/base/assetregistry.h"
#include "common/extension/extensionmanager.h"
#include "common/sql/dbschemas.h"
#include "core/scancache/scandbprivate.h"
#include "platform/system/cryptoatexit.h"
#include "support/fake_module.h"
#include "support/paired_timing.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

using vrk::core::ScanDbPrivate;
using vrk::core::ScanRequest;

namespace {

// Timed calls per side of one iteration; the row read and the bare command both loop this many
// times, so their totals compare directly.
const int kReads = vrk::bench::rounds(5000, 500);

// Commands the fake is scripted to answer in script(); the bare side runs the same names through
// runCommand, so both sides get the same scripted row.
const QString kGetCached = QStringLiteral("cached_scan.getCachedRequest");
const QString kGetFile = QStringLiteral("scan.getFile");
const QString kGetBatch = QStringLiteral("scan.getBatch");

// Base of the values kAt, kAt + 1000 and kAt + 2000 that every row carries in its fifth to seventh
// positions.
constexpr qlonglong kAt = 1714550400000;

// A JSON text that differs only in elapsed_ms, so details(3) ends in "elapsed_ms":3}; the rows
// fill each JSON column with a distinct one.
QString details(int i)
{
    return QStringLiteral(R"({"engines":3,"infected":0,"elapsed_ms":%1})").arg(i);
}

// Rows with the texts a real request carries, in their statements' column
// order.
QVariantList cachedRow()
{
    // The values are read by position, so their order and count (54) must follow the statement's
    // columns; a value moved or dropped lands in another field.
    return {11, "invoice.pdf", "/uploads/2024/05/invoice.pdf", "0123456789abcdef0123456789abcdef", kAt, kAt + 1000,
            kAt + 2000, 0, true, "[1,2,3]", "application/pdf", 3, 0, QString(64, 'a'), QString(40, 'b'),
            QString(32, 'c'), "t8", 102400, "t9", 7, "t10", "t11", details(1), details(2), details(3), details(4),
            details(5), details(6), details(7), false, "t12", true, "t13", 107, 108, "t15", "parent-1", 112, 5, 9, 13,
            14, 1, "https://src/invoice.pdf", "t16", 115, 111, R"(["rule-a","rule-b"])", "t4", "[1,2,3]", details(8),
            "t14", 109, 110};
}

QVariantList fileRow()
{
    // The same texts as the cached row but in the file statement's order (47 values), e.g. "t4"
    // sits right after the 3.
    return {11, "invoice.pdf", "/uploads/2024/05/invoice.pdf", "0123456789abcdef0123456789abcdef", kAt, kAt + 1000,
            kAt + 2000, 0, true, "[1,2,3]", "application/pdf", 3, "t4", 0, QString(64, 'a'), QString(40, 'b'),
            QString(32, 'c'), "t8", 102400, "t9", 7, "t10", "t11", details(1), details(2), details(3), details(4),
            details(5), details(6), details(7), false, 9, 111, 5, 112, "t13", 107, 108, "t14", 109, 110,
            "https://src/invoice.pdf", 1, "t16", details(8), 3, "t17"};
}

QVariantList batchRow()
{
    // The id 21 is what the batch benchmark asks for; 22 values.
    return {21, "batch", "/uploads/batch", "fedcba9876543210fedcba9876543210", kAt, kAt + 1000, kAt + 2000, 0, true,
            "[7]", "t3", 3, "t4", 0, "t12", true, 4, "t13", 107, 108, 3, "t17"};
}

struct Fixture
{
    Fixture()
    {
        // The module must be installed, loaded and given its setup answer before manager.setup
        // runs, which is why these steps come in this order.
        install.add(QStringLiteral("dbpg"));
        manager.setInstallationFolder(install.path());
        manager.load(QStringLiteral("dbpg"));
        // The setup answer carries instance_id 3 for the module.
        fake().setSetupAnswer(QStringLiteral("dbpg"), 0, {{QStringLiteral("instance_id"), 3}});
        manager.setup({});
        // Scripted before db.setUp, so the version answer is already in place whenever setUp asks
        // for it.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"),
                          QVariantList{QVariant(QVariantList{vrk::sql::schemaVersion::scan})});
        vrk::registerAsset(assets, &manager);
        db.setUp(assets);
    }

    // One fake shared by the fixture and every benchmark; its scripted answers are global state.
    static test::FakeModule &fake() { return test::FakeModule::instance(); }

    // Untimed before each iteration: the fake keeps every call it answers.
    void script()
    {
        // Dropping the kept calls stops memory from growing over the rounds; the three answers are
        // scripted again after the reset.
        fake().reset();
        fake().setResults(kGetCached, QVariantList{QVariant(cachedRow())});
        fake().setResults(kGetFile, QVariantList{QVariant(fileRow())});
        fake().setResults(kGetBatch, QVariantList{QVariant(batchRow())});
    }

    // The baseline: the same loop shape and the same command, but the answered row is never turned
    // into a record.
    void bare(const QString &command, const QVariant &argument)
    {
        for (int i = 0; i < kReads; ++i) {
            QVariant result;
            QString error;
            // Aborting on a failed command keeps a broken fake from passing for a fast run.
            if (!db.runCommand(command, QVariantList{argument}, result, error))
                std::abort();
            benchmark::DoNotOptimize(result);
        }
    }

    test::FakeInstallation install;
    vrk::Extension::ExtensionManager manager;
    vrk::AssetMap assets;
    ScanDbPrivate db;
};

// Built on first use by whichever benchmark runs first and shared by all three; main's cleanup
// deletes it.
Fixture *fixture = nullptr;

Fixture &f()
{
    if (!fixture)
        fixture = new Fixture;
    return *fixture;
}

// Collects each compare() result; pairedMain prints them at the end.
vrk::bench::Pairs pairs;

void cached(benchmark::State &state)
{
    Fixture &x = f();
    // Arguments: label, goal ratio, the measured side, the baseline side, and the untimed script()
    // run before each iteration.
    pairs.compare(
        state, "cached row, 54 columns", 3.5,
        [&] {
            for (int i = 0; i < kReads; ++i) {
                std::unique_ptr<ScanRequest> r;
                QString error;
                if (!x.db.getCachedRequest(QStringLiteral("data-1"), r, error))
                    std::abort();
                benchmark::DoNotOptimize(r.get());
            }
        },
        [&] { x.bare(kGetCached, QStringLiteral("data-1")); }, [&] { x.script(); });
}

void file(benchmark::State &state)
{
    Fixture &x = f();
    pairs.compare(
        state, "file row, 47 columns", 2.2,
        [&] {
            for (int i = 0; i < kReads; ++i) {
                // Id 11 matches the first value of fileRow.
                std::unique_ptr<ScanRequest> r = x.db.getScanRequest(11, QStringLiteral("rest"));
                if (!r)
                    std::abort();
                benchmark::DoNotOptimize(r.get());
            }
        },
        [&] { x.bare(kGetFile, quint64(11)); }, [&] { x.script(); });
}

void batch(benchmark::State &state)
{
    Fixture &x = f();
    pairs.compare(
        state, "batch row, 22 columns", 2.2,
        [&] {
            for (int i = 0; i < kReads; ++i) {
                // Id 21 matches the first value of batchRow.
                std::unique_ptr<ScanRequest> r = x.db.getScanRequest(21, QStringLiteral("batch"));
                if (!r)
                    std::abort();
                benchmark::DoNotOptimize(r.get());
            }
        },
        [&] { x.bare(kGetBatch, quint64(21)); }, [&] { x.script(); });
}

const int kRounds = vrk::bench::rounds(21, 2);
// UseManualTime: the reported time is what pairs.compare sets, so the untimed script() step is
// left out of it.
BENCHMARK(cached)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);
BENCHMARK(file)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);
BENCHMARK(batch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    return vrk::bench::pairedMain(
        argc, argv, pairs,
        [] {
            return "row read / bare command over the scripted module, " + std::to_string(kReads)
                + " reads a side";
        },
        [] { delete fixture; });
}
