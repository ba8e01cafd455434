// Commands of the schema "utils": the schema versions of the others.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> utilsCommands()
{
    using namespace pgtype;
    return {
        // [instance id, schema name] -> [[version]] or no row
        {"utils.getSchemaVersion", "SELECT v FROM utils.get_schema_version($2) AS v", {int2, text}},
        // [instance id, schema name, version]
        {"utils.setSchemaVersion", "SELECT utils.set_schema_version($2, $3)", {int2, text, int4}},
    };
}

} // namespace dbpg
