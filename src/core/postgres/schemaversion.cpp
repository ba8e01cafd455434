/*
 * Judges a schema's stored version against this build's version and reads that stored version from
 * PostgreSQL. readStoredVersion first asks whether "<schema>.schema_version" exists. Only if it
 * does, it counts the rows and takes their lowest and highest version into a StoredSchemaVersion,
 * which schemaAge then classifies. The same SQL builders make both the statement that runs and the
 * text reported when it fails, so the two always match.
 */
#include "core/postgres/schemaversion.h"

#include "core/postgres/pgconnection.h"

#include <QStringList>
#include <QVector>

namespace vrk::core {

SchemaAge schemaAge(const StoredSchemaVersion &stored, int built)
{
    // Newer is tested first, so rows at 3 and 40 against build 34 are Newer even though several
    // rows would otherwise count as Older.
    if (stored.tablePresent && stored.rows > 0 && stored.highest > built)
        return SchemaAge::Newer;
    // Examples for build 34: one row at 34 is Current, one row at 30 is Older, and two rows both
    // at 34 are Older.
    if (!stored.tablePresent || stored.rows != 1 || stored.lowest < built)
        return SchemaAge::Older;
    return SchemaAge::Current;
}

QString versionTableExistsSql()
{
    return QStringLiteral("SELECT to_regclass($1) IS NOT NULL");
}

QString versionRowsSql(const QString &quotedTable)
{
    return QStringLiteral("SELECT count(*), min(version), max(version) FROM %1").arg(quotedTable);
}

bool readStoredVersion(PgConnection &db, const QString &schema, StoredSchemaVersion &stored, QString &error,
                       QString *statement)
{
    // The reset lets the early return for a missing table leave zero rows and both bounds at -1.
    stored = StoredSchemaVersion();
    const QString table = db.quoteIdentifier(schema) + QStringLiteral(".schema_version");
    const auto failed = [&](const QString &sql) {
        if (statement)
            *statement = sql;
        return false;
    };
    QVector<QStringList> rows;
    if (!db.query(versionTableExistsSql(), {table}, rows, error))
        return failed(versionTableExistsSql());
    // PostgreSQL's text form of true is "t". A missing row or cell reads as an empty string, which
    // counts as absent.
    stored.tablePresent = rows.value(0).value(0) == QLatin1String("t");
    if (!stored.tablePresent)
        return true;
    if (!db.query(versionRowsSql(table), {}, rows, error))
        return failed(versionRowsSql(table));
    // count(*) always yields one row, but min and max are NULL on an empty table, so the bounds
    // are read only when rows > 0.
    stored.rows = rows.value(0).value(0).toInt();
    if (stored.rows > 0) {
        stored.lowest = rows.value(0).value(1).toInt();
        stored.highest = rows.value(0).value(2).toInt();
    }
    return true;
}

QString newerDatabaseText(const QString &database, const QString &host, int port, const QString &schema, int stored,
                          int built)
{
    return QStringLiteral("The database %1 on %2:%3 is newer than this build: its schema \"%4\" is at version %5, "
                          "this build's is at version %6; start a build of that version or later, or restore a "
                          "backup made before the newer build ran")
        .arg(database, host)
        .arg(port)
        .arg(schema)
        .arg(stored)
        .arg(built);
}

} // namespace vrk::core
