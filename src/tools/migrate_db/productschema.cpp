#include "tools/migrate_db/productschema.h"

#include "common/sql/dbschemas.h"
#include "core/postgres/lockwatch.h"
#include "core/postgres/pgconnection.h"
#include "core/postgres/schemaversion.h"
#include "platform/postgres/lockholder.h"

#include <QFile>

// Resources of a static library are registered by hand, outside any namespace.
static void initProductSchemaResources()
{
    Q_INIT_RESOURCE(productschema);
}

namespace vrk::tools {

using core::isLockTimeout;
using core::lockWaitFailure;
using core::PgConnection;
using core::readStoredVersion;

namespace {

// Shared by every program that changes the product schema: a run holds it
// for its whole length, and each step's transaction takes it as well, which
// is what programs of earlier builds take.
const QString kLockStatement =
    QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(platform::kSchemaProgramsLockKey);
const QString kRunLockStatement = QStringLiteral("SELECT pg_advisory_lock(%1)").arg(platform::kSchemaProgramsLockKey);

QString dbpgScript()
{
    initProductSchemaResources();
    QFile file(QStringLiteral(":/productschema/dbpg_schema.sql"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString versionedSchema(const char *schema, const char *tables)
{
    return QStringLiteral("CREATE SCHEMA IF NOT EXISTS %1;\n"
                          "CREATE TABLE IF NOT EXISTS %1.schema_version (\n"
                          "    version integer NOT NULL\n"
                          ");\n")
               .arg(QLatin1String(schema)) +
           QString::fromUtf8(tables);
}

// Per instance, the last request already processed.
const char *const kWarehouseTables = R"sql(
CREATE TABLE IF NOT EXISTS warehouse.control_refresh (
    instance_id     smallint PRIMARY KEY,
    last_request_id bigint   NOT NULL DEFAULT 0
);
)sql";

// The tables this program creates itself, for the schemas it owns; the
// dbpg module's script makes the others' (scan.file, which the data
// normalizer rewrites, among them).
const char *ownTables(const QString &schema)
{
    if (schema == QLatin1String("warehouse"))
        return kWarehouseTables;
    return "";
}

} // namespace

QVector<SchemaStep> ProductSchema::steps()
{
    // The dbpg module's script first; it creates the tables of the module's
    // schemas but leaves their version rows to the versioned steps.
    QVector<SchemaStep> steps{{QStringLiteral("dbpg"), QString(), 0, dbpgScript()}};
    for (const sql::DbSchema &schema : sql::kDbSchemas) {
        if (schema.version <= 0)
            continue;
        const QString name = QString::fromLatin1(schema.name);
        steps.append({name, name, schema.version, versionedSchema(schema.name, ownTables(name))});
    }
    return steps;
}

bool ProductSchema::apply(PgConnection &db, const SchemaStep &step, Result &result, QString &error)
{
    result = Result();
    if (step.sql.isEmpty()) {
        error = QStringLiteral("the step has no statements");
        return false;
    }
    if (!db.exec(QStringLiteral("BEGIN"), error))
        return false;
    const auto failed = [&] {
        db.rollback();
        return false;
    };
    if (!db.exec(kLockStatement, error))
        return failed();

    if (step.schema.isEmpty()) {
        if (!db.exec(step.sql, error))
            return failed();
        result.outcome = Outcome::Applied;
        return db.exec(QStringLiteral("COMMIT"), error) || failed();
    }

    const QString table = db.quoteIdentifier(step.schema) + QStringLiteral(".schema_version");
    core::StoredSchemaVersion stored;
    if (!readStoredVersion(db, step.schema, stored, error))
        return failed();
    result.before = stored.rows > 0 ? stored.lowest : -1;

    const core::SchemaAge age = core::schemaAge(stored, step.version);
    if (age != core::SchemaAge::Older) {
        // Nothing to write: end the read-only transaction.
        db.rollback();
        result.outcome = age == core::SchemaAge::Newer ? Outcome::Newer : Outcome::Current;
        result.after = stored.highest;
        return true;
    }

    QVector<QStringList> rows;
    if (!db.exec(step.sql, error) || !db.exec(QStringLiteral("DELETE FROM %1").arg(table), error)
        || !db.query(QStringLiteral("INSERT INTO %1 (version) VALUES ($1::integer)").arg(table),
                     {QString::number(step.version)}, rows, error))
        return failed();
    if (!db.exec(QStringLiteral("COMMIT"), error))
        return failed();
    result.outcome = stored.rows > 0 ? Outcome::Upgraded : Outcome::Created;
    result.after = step.version;
    return true;
}

QString ProductSchema::describe(const SchemaStep &step, const Result &result)
{
    switch (result.outcome) {
    case Outcome::Applied:
        return QStringLiteral("%1: applied").arg(step.name);
    case Outcome::Created:
        return QStringLiteral("%1: created at version %2").arg(step.name).arg(result.after);
    case Outcome::Upgraded:
        return QStringLiteral("%1: upgraded from version %2 to %3").arg(step.name).arg(result.before).arg(result.after);
    case Outcome::Current:
        return QStringLiteral("%1: version %2, up to date").arg(step.name).arg(result.after);
    case Outcome::Newer:
        return QStringLiteral("%1: version %2 is newer than %3, left as it is")
            .arg(step.name)
            .arg(result.after)
            .arg(step.version);
    }
    return QString();
}

bool ProductSchema::applyAll(PgConnection &db, FILE *out, FILE *err, const Progress &progress, QString *failure)
{
    const auto fail = [&](const QString &line) {
        if (failure)
            *failure = line;
        else
            printText(err, line + QLatin1Char('\n'));
        return false;
    };
    core::LockWatch watch(db);
    QString error;
    // A lock_timeout the role, the database or PGOPTIONS sets is the
    // operator's choice; without one every wait would be for good.
    QString lockWait;
    if (!core::boundLockWait(db, core::kLockWaitMs, lockWait, error))
        return fail(error);
    watch.reportWaits(lockWait, [out, lockWait](const platform::LockHolder &holder, int waitedMs) {
        printText(out, lockWaitWarning(holder, waitedMs, lockWait));
    });

    // Held until the connection ends: nothing another run writes can come
    // between this run's reading of the versions and its last step.
    if (!db.exec(kRunLockStatement, error))
        return fail(isLockTimeout(db) ? lockWaitFailure(error, lockWait, watch)
                                      : QStringLiteral("the schema programs' lock could not be taken: %1").arg(error));

    const QVector<SchemaStep> all = steps();
    for (const SchemaStep &step : all) {
        if (step.schema.isEmpty())
            continue;
        watch.reset();
        core::StoredSchemaVersion stored;
        if (!readStoredVersion(db, step.schema, stored, error))
            return fail(QStringLiteral("%1: its version could not be read: %2")
                            .arg(step.name, isLockTimeout(db) ? lockWaitFailure(error, lockWait, watch) : error));
        if (core::schemaAge(stored, step.version) == core::SchemaAge::Newer)
            return fail(core::newerDatabaseText(db.database(), db.host(), db.port(), step.schema, stored.highest,
                                                step.version));
    }

    for (int i = 0; i < all.size(); ++i) {
        const SchemaStep &step = all.at(i);
        if (progress)
            progress(i, all.size(), step.name);
        Result result;
        watch.reset();
        if (!apply(db, step, result, error))
            return fail(QStringLiteral("%1: failed: %2")
                            .arg(step.name, isLockTimeout(db) ? lockWaitFailure(error, lockWait, watch) : error));
        // The run's lock keeps other runs out; a newer version here came
        // from elsewhere, and nothing more is written over it.
        if (result.outcome == Outcome::Newer)
            return fail(core::newerDatabaseText(db.database(), db.host(), db.port(), step.schema, result.after,
                                                step.version));
        printText(out, describe(step, result) + QLatin1Char('\n'));
    }
    if (progress)
        progress(all.size(), all.size(), QString());
    return true;
}

QString lockWaitWarning(const platform::LockHolder &holder, int waitedMs, const QString &lockWait)
{
    return QStringLiteral("WARNING: A statement waits for a lock: %1; waited %2 ms of at most %3 (lock_timeout)\n")
        .arg(holder.text())
        .arg(waitedMs)
        .arg(lockWait);
}

void printText(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace vrk::tools
