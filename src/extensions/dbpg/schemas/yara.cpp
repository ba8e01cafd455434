// Commands of the schema "yara": the yara rule sources and their issues.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> yaraCommands()
{
    using namespace pgtype;
    return {
        // [instance] -> [[source, type, state, number]] in the order added
        {"yara.getSourcesQuery",
         "SELECT source, type, state, number FROM yara.source WHERE instance_id = $1 ORDER BY id", {int2}},
        // [instance]
        {"yara.resetIssuesQuery", "DELETE FROM yara.issue WHERE instance_id = $1", {int2}},
        // [instance, source, issues]
        {"yara.setIssuesQuery",
         "INSERT INTO yara.issue (instance_id, source, issues) VALUES ($1, $2, $3)"
         " ON CONFLICT (instance_id, source) DO UPDATE SET issues = EXCLUDED.issues",
         {int2, text, text}},
        // [instance, source, seconds since the epoch]
        {"yara.updateTimeQuery", "UPDATE yara.source SET last_used = $3 WHERE instance_id = $1 AND source = $2",
         {int2, text, int8}},
    };
}

} // namespace dbpg
