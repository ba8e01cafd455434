// A settings write through ConfigDb::setConfig (validator, parameter update,
// one audit row, one listener) over the real dbpg module, against the same
// two statements prepared over libpq on one connection; and a cached
// getConfig against parsing the same text. Both sides of a pair run in every
// iteration, alternating which goes first, so a busy machine slows both
// alike. Prints p50 and p99 side by side with their ratios; the goals are at
// most 1.25x (write) and 1.2x (cached read) at p50.
#include "common/audit/auditlog.h"
#include "common/extension/extensionmanager.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "platform/system/cryptoatexit.h"
#include "support/alternating_samples.h"
#include "support/dbpg_reference.h"
#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <string>

namespace {

using vrk::bench::Percentiles;
using vrk::bench::percentiles;

const int kWriteIterations = vrk::bench::rounds(5000, 100);
const int kReadIterations = vrk::bench::rounds(20000, 500);
const int kWarmUp = vrk::bench::rounds(200, 10);

const QString kPath = QStringLiteral("/admin/config/scan");
// The reference writes its own row, so the store's cache keeps telling the
// truth about kPath.
const char kReferenceKey[] = "/admin/config/scan_reference";
const QString kUser = QStringLiteral("admin");
const QString kChangedKey = QStringLiteral("port");

const char kUpdateSql[] =
    "WITH changed AS (UPDATE setup.shared_parameter SET value = $2, last_time = $3 WHERE key = $1 RETURNING 1)"
    " SELECT count(*) FROM changed";
const char kInsertLogSql[] =
    "INSERT INTO auditlog.log (instance_id, category, subject, action, description, created_at, value, username)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";

// A settings document of about 1 KB as the administration pages write them:
// mostly short strings and numbers, a flag, a list and one nested object.
QVariantMap document(int port)
{
    QVariantMap doc{
        {QStringLiteral("enabled"), true},
        {QStringLiteral("host"), QStringLiteral("mail.internal.example.org")},
        {QStringLiteral("port"), port},
        {QStringLiteral("sender"), QStringLiteral("alerts@internal.example.org")},
        {QStringLiteral("recipients"), QVariantList{QStringLiteral("ops@internal.example.org"),
                                                    QStringLiteral("security@internal.example.org"),
                                                    QStringLiteral("audit@internal.example.org")}},
        {QStringLiteral("proxy"), QVariantMap{{QStringLiteral("host"), QStringLiteral("proxy.internal.example.org")},
                                              {QStringLiteral("port"), 3128},
                                              {QStringLiteral("user"), QStringLiteral("scanner")}}},
        {QStringLiteral("timeout"), 30},
        {QStringLiteral("retries"), 3},
        {QStringLiteral("depth"), 8},
        {QStringLiteral("max_file_size"), 104857600},
        {QStringLiteral("subject_prefix"), QStringLiteral("[Scan report] ")},
        {QStringLiteral("language"), QStringLiteral("en-GB")},
    };
    for (int i = 0; i < 24; ++i)
        doc.insert(QStringLiteral("option_%1").arg(i, 2, 10, QLatin1Char('0')),
                   QStringLiteral("value-%1").arg(i * 7919));
    return doc;
}

QByteArray compactJson(const QVariantMap &doc)
{
    return QJsonDocument(QJsonObject::fromVariantMap(doc)).toJson(QJsonDocument::Compact);
}

class AcceptAll : public vrk::rest::ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &) const override { return QString(); }
};

class CountingListener : public vrk::rest::ConfigDb::Listener
{
public:
    void configurationChanged(const QString &, const QVariantMap &document) override
    {
        ++calls;
        lastPort = document.value(kChangedKey).toInt();
    }
    QStringList watchedPaths() override { return {kPath}; }
    int calls = 0;
    int lastPort = 0;
};

// The two statements a write with one changed key sends, prepared on one
// connection.
class LibpqPair
{
public:
    bool open(const test::PgCluster &pg, const QString &dbname, QString *error)
    {
        using namespace vrk::bench;
        const Oid updateTypes[] = {kTextOid, kTextOid, kInt8Oid};
        const Oid insertTypes[] = {kInt2Oid, kTextOid, kTextOid, kTextOid, kTextOid, kInt8Oid, kInt4Oid, kTextOid};
        return m_db.open(pg, dbname, error) && m_db.prepare("update", kUpdateSql, 3, updateTypes, error)
               && m_db.prepare("insert", kInsertLogSql, 8, insertTypes, error);
    }

    QString setting(const char *name)
    {
        const std::string sql = std::string("SHOW ") + name;
        PGresult *result = PQexec(m_db.get(), sql.c_str());
        const QString value = PQresultStatus(result) == PGRES_TUPLES_OK ? QString::fromUtf8(PQgetvalue(result, 0, 0))
                                                                          : QString();
        PQclear(result);
        return value;
    }

    // One parameter update, then one audit row, each in its own transaction
    // as the store sends them.
    bool write(const QByteArray &text, const QByteArray &description, const QByteArray &instance)
    {
        const QByteArray now = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
        const char *update[] = {kReferenceKey, text.constData(), now.constData()};
        PGresult *result = PQexecPrepared(m_db.get(), "update", 3, update, nullptr, nullptr, 0);
        bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                  && qstrcmp(PQgetvalue(result, 0, 0), "1") == 0;
        PQclear(result);
        if (!ok)
            return false;
        const char *insert[] = {instance.constData(), "config", "settings", "update", description.constData(),
                                now.constData(), "0", "admin"};
        result = PQexecPrepared(m_db.get(), "insert", 8, insert, nullptr, nullptr, 0);
        ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    }

private:
    vrk::bench::LibpqConnection m_db;
};

vrk::rest::ConfigDb *configDb = nullptr;
CountingListener *listener = nullptr;
LibpqPair *libpq = nullptr;
QByteArray instanceText;
QVariantMap documents[2];
QByteArray texts[2];
QByteArray descriptions[2];
vrk::bench::Samples writes;
vrk::bench::Samples reads;

// Every call changes exactly the one key the two documents differ in, so
// each write audits one change. The documents are picked by parity and the
// store's copy starts as documents[1], so iteration i writes documents[i % 2]
// over documents[(i + 1) % 2] on either side.
int listenerCallsInWrites = 0;
int listenerPortAfterWrites = 0;

void BM_SetConfig(benchmark::State &state)
{
    const int callsBefore = listener->calls;
    for (long i = 0; i < kWarmUp; ++i) {
        if (!configDb->setConfig(kPath, documents[i % 2], kUser)
            || !libpq->write(texts[i % 2], descriptions[i % 2], instanceText)) {
            state.SkipWithError("warm-up write failed");
            return;
        }
    }
    vrk::bench::alternate(
        state, writes, [](long i) { return configDb->setConfig(kPath, documents[i % 2], kUser); },
        [](long i) { return libpq->write(texts[i % 2], descriptions[i % 2], instanceText); });
    listenerCallsInWrites = listener->calls - callsBefore;
    listenerPortAfterWrites = listener->lastPort;
}

void BM_CachedGetConfig(benchmark::State &state)
{
    // Both sides read the same text.
    if (!configDb->setConfig(kPath, documents[1], QString())) {
        state.SkipWithError("write failed");
        return;
    }
    const QByteArray text = texts[1];
    const QVariantMap expected = documents[1];
    vrk::bench::alternate(
        state, reads, [&](long) { return configDb->getConfig(kPath).size() == expected.size(); },
        [&](long) { return QJsonDocument::fromJson(text).object().toVariantMap().size() == expected.size(); });
}

void printRow(const char *name, const vrk::bench::Samples &samples, double goal)
{
    const Percentiles o = percentiles(samples.ours);
    const Percentiles r = percentiles(samples.reference);
    if (samples.ours.empty() || r.p50 <= 0 || r.p99 <= 0)
        return;
    std::printf("%-36s %9.1f %9.1f %9.1f %9.1f %8.2fx %8.2fx   (goal p50 <= %.2fx)\n", name, o.p50, o.p99, r.p50,
                r.p99, o.p50 / r.p50, o.p99 / r.p99, goal);
}

} // namespace

BENCHMARK(BM_SetConfig)->Iterations(kWriteIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedGetConfig)->Iterations(kReadIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    test::PgCluster pg;
    const QString dbname = QStringLiteral("bench");
    // Both sides commit without waiting for the WAL flush, so the figures
    // compare the work of the client rather than the disk.
    if (!vrk::bench::startCluster(pg, dbname, {QStringLiteral("synchronous_commit = off")}))
        return 1;

    documents[0] = document(25);
    documents[1] = document(26);
    for (int i = 0; i < 2; ++i) {
        texts[i] = compactJson(documents[i]);
        // What the store writes for a change from the other document.
        const QVariantList change{kPath + QLatin1Char('.') + kChangedKey, documents[1 - i].value(kChangedKey),
                                  documents[i].value(kChangedKey)};
        descriptions[i] =
            QJsonDocument(QJsonArray::fromVariantList({QVariant(change)})).toJson(QJsonDocument::Compact);
    }

    vrk::Extension::ExtensionManager manager(QStringLiteral(VRK_INSTALL_ROOT));
    vrk::audit::AuditLog audit;
    vrk::rest::BaseConfig params;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&params, &assets};
    vrk::rest::ConfigDb db(&context, &audit, QString());
    CountingListener counting;
    const auto build = [&] {
        audit.setup(&manager);
        db.init(&manager);
    };
    if (!vrk::bench::setupDbpg(manager, pg, dbname, build))
        return 1;
    db.registerValidator(kPath, new AcceptAll);
    // The first write adds the row; the second leaves documents[1] stored.
    if (!db.setConfig(kPath, documents[0], QString()) || !db.setConfig(kPath, documents[1], QString())) {
        std::fprintf(stderr, "the first writes of %s failed\n", qPrintable(kPath));
        return 1;
    }
    db.addListener(&counting);
    instanceText = QByteArray::number(audit.instanceId());

    LibpqPair pair;
    QString error;
    if (!pair.open(pg, dbname, &error)
        || !pg.exec(dbname, QStringLiteral("INSERT INTO setup.shared_parameter (key, value, last_time)"
                                           " VALUES ('%1', '%2', 0)")
                                .arg(QLatin1String(kReferenceKey), QString::fromUtf8(texts[1])))) {
        std::fprintf(stderr, "libpq reference set-up failed: %s%s\n", qPrintable(error), qPrintable(pg.lastError()));
        return 1;
    }
    const QString syncCommit = pair.setting("synchronous_commit");
    if (syncCommit != QLatin1String("off")) {
        std::fprintf(stderr, "synchronous_commit is %s on the reference connection\n", qPrintable(syncCommit));
        return 1;
    }

    configDb = &db;
    listener = &counting;
    libpq = &pair;
    const qint64 auditRowsBefore =
        pg.query(dbname, QStringLiteral("SELECT count(*) FROM auditlog.log")).value(0).value(0).toLongLong();

    benchmark::RunSpecifiedBenchmarks();

    // --benchmark_filter may leave one out; one that ran must have run through.
    const bool wrote = !writes.ours.empty();
    if ((wrote && writes.ours.size() != size_t(kWriteIterations))
        || (!reads.ours.empty() && reads.ours.size() != size_t(kReadIterations))) {
        std::fprintf(stderr, "a benchmark stopped early\n");
        return 1;
    }
    // A write that did not audit exactly the one change the reference
    // writes, or did not reach the listener, would make the figures
    // meaningless.
    const QVector<QStringList> audited = pg.query(
        dbname, QStringLiteral("SELECT count(*), count(DISTINCT description) FROM auditlog.log"));
    const qint64 auditRows = audited.value(0).value(0).toLongLong() - auditRowsBefore;
    const qint64 writesDone = 2 * qint64(kWarmUp + kWriteIterations);
    const int lastPort = documents[(kWriteIterations - 1) % 2].value(kChangedKey).toInt();
    if (wrote
        && (auditRows != writesDone || audited.value(0).value(1) != QLatin1String("2")
            || listenerCallsInWrites != kWarmUp + kWriteIterations || listenerPortAfterWrites != lastPort)) {
        std::fprintf(stderr, "writes went wrong: %lld audit rows (%s distinct) for %lld writes, %d listener calls\n",
                     (long long)auditRows, qPrintable(audited.value(0).value(1)), (long long)writesDone,
                     listenerCallsInWrites);
        return 1;
    }

    // A cache hit sends nothing to the database: a row changed behind the
    // store's back must not show through.
    const QVariantMap cached = db.getConfig(kPath);
    if (!pg.exec(dbname, QStringLiteral("UPDATE setup.shared_parameter SET value = '{\"changed\":true}'"
                                        " WHERE key = '%1'")
                             .arg(kPath))
        || db.getConfig(kPath) != cached || cached.isEmpty()) {
        std::fprintf(stderr, "getConfig read the database on a cache hit\n");
        return 1;
    }

    std::printf("\ndocument: %d bytes, %d keys; one changed key per write, one audit row, one listener;"
                " synchronous_commit %s\n",
                int(texts[0].size()), int(documents[0].size()), qPrintable(syncCommit));
    vrk::bench::printSmokeNote();
    std::printf("%-36s %9s %9s %9s %9s %9s %9s\n", "ours / reference (us)", "ours p50", "ours p99", "ref p50",
                "ref p99", "p50", "p99");
    printRow("setConfig / libpq update+insert", writes, 1.25);
    printRow("cached getConfig / fromJson", reads, 1.2);
    std::fflush(stdout);

    configDb = nullptr;
    listener = nullptr;
    libpq = nullptr;
    benchmark::Shutdown();
    return 0;
}
