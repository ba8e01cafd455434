// Commands of the schema "setup": the configuration store's document and its
// history. One configuration per database, so no instance id.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> setupCommands()
{
    using namespace pgtype;
    return {
        // [] -> [[updated at, configuration]] or no row
        {"setup.getLatestConfig", "SELECT updated_at, config FROM setup.config WHERE id = 1", {}},
        // [configuration, time ms]
        {"setup.upsertConfig",
         "INSERT INTO setup.config (id, config, updated_at) VALUES (1, $1, $2)"
         " ON CONFLICT (id) DO UPDATE SET config = EXCLUDED.config, updated_at = EXCLUDED.updated_at",
         {text, int8}},
        // [patch, MD5 of the replaced configuration, time ms]
        {"setup.addHistory", "INSERT INTO setup.config_history (patch, md5, created_at) VALUES ($1, $2, $3)",
         {text, text, int8}},
    };
}

} // namespace dbpg
