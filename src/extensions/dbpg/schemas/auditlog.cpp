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
        // [instance id, category, records [[subject, action, description], ...], time ms, user]:
        // several records in one statement, so they land together and in
        // their order, or not at all.
        {"audit.insertLogs",
         "INSERT INTO auditlog.log (instance_id, category, subject, action, description, created_at, value, username)"
         " SELECT $1, $2, r.record->>0, r.record->>1, r.record->>2, $4, 0, $5"
         " FROM json_array_elements($3::json) WITH ORDINALITY AS r(record, n) ORDER BY r.n",
         {int2, text, text, int8, text}},
    };
}

} // namespace dbpg
