#pragma once
// The fixed table from command name to parameterised statement. Every value
// a caller sends is bound as a parameter; no caller text ever becomes SQL.
// Each command's arguments arrive as a list, bound in order as $1, $2, ...
// with the parameter types given here (so an argument a statement does not
// use, such as an instance id, still has a type).
//
// The table is made of one part per schema that the module serves (see
// common/sql/dbschemas.def): schemas/<name>.cpp defines <name>Commands(),
// whose statements use the tables of schemas/<name>.sql.
//
//   std::vector<Command> auditlogCommands()
//   {
//       return {{"audit.insertLog", "INSERT INTO auditlog.log ...", {pgtype::int2, pgtype::text}}};
//   }

#include <QString>
#include <QVariantList>

#include <libpq-fe.h>

#include <vector>

namespace dbpg {

struct Command
{
    const char *name;
    const char *sql;
    std::vector<Oid> parameterTypes;
    // Answer the first column of the rows as one flat list instead of rows.
    bool flatFirstColumn = false;
    // When not empty the arguments arrive as a map: key i is bound as $i+1
    // with parameterTypes[i], an absent key as NULL; any other key is refused.
    std::vector<const char *> argumentKeys = {};
    // When set, turns the received argument list into the bound one (which
    // parameterTypes describes), checking its count itself; a non-empty
    // answer refuses the call as a bad request before anything runs.
    QString (*adaptArguments)(const QVariantList &received, QVariantList &bound) = nullptr;
    // A command of a component's set-up at the start, which must not wait
    // for good behind a lock: it runs in a transaction of its own whose
    // lock waits end at the set-up's limit (zel_setup's lock_wait_ms) where
    // the session has no lock_timeout.
    bool startCommand = false;
};

// Type oids of the parameter types the commands use (pg_type.dat).
namespace pgtype {
constexpr Oid int2 = 21;
constexpr Oid int4 = 23;
constexpr Oid int8 = 20;
constexpr Oid text = 25;
constexpr Oid textArray = 1009;
} // namespace pgtype

#define VRK_DBPG_DECLARE_Dbpg(name) std::vector<Command> name##Commands();
#define VRK_DBPG_DECLARE_Migration(name)
#define VRK_DBPG_DECLARE_Reserved(name)
#define VRK_DB_SCHEMA(name, version, owner) VRK_DBPG_DECLARE_##owner(name)
#include "common/sql/dbschemas.def"
#undef VRK_DB_SCHEMA
#undef VRK_DBPG_DECLARE_Dbpg
#undef VRK_DBPG_DECLARE_Migration
#undef VRK_DBPG_DECLARE_Reserved

// The command's position in the table (its prepared statement's name is
// built from it), or -1 for an unknown name.
int commandIndex(const QString &name);
const Command &command(int index);
int commandCount();

} // namespace dbpg
