#pragma once
// How a schema's stored version compares with this build's, as the core's
// start and the schema programs both judge it, so that the two never
// disagree about a database.
//
//   vrk::core::StoredSchemaVersion stored = ...;   // rows of versionRowsSql()
//   if (vrk::core::schemaAge(stored, 34) == vrk::core::SchemaAge::Newer)
//       refuse(vrk::core::newerDatabaseText(db, host, port, "scan", stored.highest, 34));
//
// Thread safety: plain functions; readStoredVersion on the connection's thread.

#include <QString>

namespace vrk::core {

class PgConnection;

// What "<schema>.schema_version" holds.
struct StoredSchemaVersion
{
    bool tablePresent = false;
    int rows = 0;
    int lowest = -1;  // of the rows; -1 without any
    int highest = -1;
};

enum class SchemaAge {
    Older,   // an upgrade brings it to the build's version
    Current,
    Newer,   // a newer build wrote it: never upgraded or rewritten
};

// A missing table, one without a row, or one holding several rows counts
// as older: the upgrade leaves exactly one row at the build's version. Any
// row above the build's makes it newer.
SchemaAge schemaAge(const StoredSchemaVersion &stored, int built);

// One statement, the table's name as text in $1: whether it exists.
QString versionTableExistsSql();
// One statement over the quoted table: count(*), min(version), max(version).
QString versionRowsSql(const QString &quotedTable);

// Reads "<schema>.schema_version" over db, the schema's name quoted; false
// with error (and db's SQLSTATE) when a statement failed, whose text then
// goes to statement when given.
bool readStoredVersion(PgConnection &db, const QString &schema, StoredSchemaVersion &stored, QString &error,
                       QString *statement = nullptr);

// The one line that refuses a database a newer build has written.
QString newerDatabaseText(const QString &database, const QString &host, int port, const QString &schema, int stored,
                          int built);

} // namespace vrk::core
