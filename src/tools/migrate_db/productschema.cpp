#include "tools/migrate_db/productschema.h"

#include "common/sql/dbschemas.h"
#include "tools/migrate_db/pgconnection.h"

#include <QFile>

// Resources of a static library are registered by hand, outside any namespace.
static void initProductSchemaResources()
{
    Q_INIT_RESOURCE(productschema);
}

namespace vrk::tools {

namespace {

// Shared by every program that changes the product schema.
const char *const kLockStatement = "SELECT pg_advisory_xact_lock(7041968220317)";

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

void rollback(PgConnection &db)
{
    QString ignored;
    db.exec(QStringLiteral("ROLLBACK"), ignored);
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
        rollback(db);
        return false;
    };
    if (!db.exec(QString::fromLatin1(kLockStatement), error))
        return failed();

    if (step.schema.isEmpty()) {
        if (!db.exec(step.sql, error))
            return failed();
        result.outcome = Outcome::Applied;
        return db.exec(QStringLiteral("COMMIT"), error) || failed();
    }

    const QString table = db.quoteIdentifier(step.schema) + QStringLiteral(".schema_version");
    QVector<QStringList> rows;
    if (!db.query(QStringLiteral("SELECT to_regclass($1) IS NOT NULL"), {table}, rows, error))
        return failed();
    int rowCount = 0;
    int lowest = -1;
    int highest = -1;
    if (rows.value(0).value(0) == QLatin1String("t")) {
        if (!db.query(QStringLiteral("SELECT count(*), min(version), max(version) FROM %1").arg(table), {}, rows,
                      error))
            return failed();
        rowCount = rows.value(0).value(0).toInt();
        if (rowCount > 0) {
            lowest = rows.value(0).value(1).toInt();
            highest = rows.value(0).value(2).toInt();
        }
    }
    result.before = rowCount > 0 ? lowest : -1;

    if (rowCount == 1 && lowest >= step.version) {
        // Nothing to write: end the read-only transaction.
        rollback(db);
        result.outcome = lowest > step.version ? Outcome::Newer : Outcome::Current;
        result.after = lowest;
        return true;
    }

    const int target = qMax(step.version, highest);
    if (!db.exec(step.sql, error) || !db.exec(QStringLiteral("DELETE FROM %1").arg(table), error) ||
        !db.query(QStringLiteral("INSERT INTO %1 (version) VALUES ($1::integer)").arg(table),
                  {QString::number(target)}, rows, error))
        return failed();
    if (!db.exec(QStringLiteral("COMMIT"), error))
        return failed();
    result.outcome = rowCount > 0 ? Outcome::Upgraded : Outcome::Created;
    result.after = target;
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

bool ProductSchema::applyAll(PgConnection &db, FILE *out, FILE *err, const Progress &progress)
{
    const QVector<SchemaStep> all = steps();
    for (int i = 0; i < all.size(); ++i) {
        const SchemaStep &step = all.at(i);
        if (progress)
            progress(i, all.size(), step.name);
        Result result;
        QString error;
        if (!apply(db, step, result, error)) {
            printText(err, QStringLiteral("%1: failed: %2\n").arg(step.name, error));
            return false;
        }
        printText(result.outcome == Outcome::Newer ? err : out, describe(step, result) + QLatin1Char('\n'));
    }
    if (progress)
        progress(all.size(), all.size(), QString());
    return true;
}

void printText(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace vrk::tools
