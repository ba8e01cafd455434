#pragma once
// The product database's schemas and the version of each that this build
// works with, as listed once in dbschemas.def.
//
//   AuditLog() : DbPrivate(QStringLiteral("auditlog"), vrk::sql::schemaVersion::auditlog) {}
//   for (const vrk::sql::DbSchema &s : vrk::sql::kDbSchemas)
//       if (s.version > 0) ...;   // a versioned schema
//
// Thread safety: constants only.

namespace vrk::sql {

enum class SchemaOwner {
    Dbpg,      // the dbpg module carries its commands and tables
    Migration, // the migration program creates its tables
    Reserved,  // nothing but its version so far
};

struct DbSchema
{
    const char *name;
    int version; // 0: the schema keeps no version
    SchemaOwner owner;
};

// In the order of dbschemas.def.
inline constexpr DbSchema kDbSchemas[] = {
#define VRK_DB_SCHEMA(name, version, owner) {#name, version, SchemaOwner::owner},
#include "common/sql/dbschemas.def"
#undef VRK_DB_SCHEMA
};

// vrk::sql::schemaVersion::<name>: one constant per schema.
namespace schemaVersion {
#define VRK_DB_SCHEMA(name, version, owner) inline constexpr int name = version;
#include "common/sql/dbschemas.def"
#undef VRK_DB_SCHEMA
} // namespace schemaVersion

} // namespace vrk::sql
