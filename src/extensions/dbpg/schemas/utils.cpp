// Commands of the schema "utils": the schema versions of the others and the
// stored sequence numbers of batch senders.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> utilsCommands()
{
    using namespace pgtype;
    return {
        // [instance id, schema name] -> [[version]] or no row. Both read and
        // write the version tables, which a restore or a VACUUM FULL holds.
        {"utils.getSchemaVersion", "SELECT v FROM utils.get_schema_version($2) AS v", {int2, text}, false, {},
         nullptr, true},
        // [instance id, schema name, version]
        {"utils.setSchemaVersion", "SELECT utils.set_schema_version($2, $3)", {int2, text, int4}, false, {}, nullptr,
         true},
        // [instance id, sender] -> [[last committed batch sequence number]] or no row
        {"utils.getBatchSequence",
         "SELECT sequence FROM utils.batch_sequence WHERE instance_id = $1 AND sender = $2", {int2, text}},
    };
}

} // namespace dbpg
