// Commands of the schema "auditlog": the audit trail.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> auditlogCommands()
{
    using namespace pgtype;
    return {
        // [instance id, category, subject, action, description, time ms, value, user]
        {"audit.insertLog",
         "INSERT INTO auditlog.log (instance_id, category, subject, action, description, created_at, value, username)"
         " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
         {int2, text, text, text, text, int8, int4, text}},
    };
}

} // namespace dbpg
