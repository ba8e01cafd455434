// Commands of the schema "setup": the configuration store's document and its
// history (one per database, so no instance id), the parameters and the
// secrets.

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

        // [key] / [instance id, key] -> [[value]] or no row
        {"setup.fetchSharedParameter", "SELECT value FROM setup.shared_parameter WHERE key = $1", {text}},
        {"setup.fetchPrivateParameter",
         "SELECT value FROM setup.private_parameter WHERE instance_id = $1 AND key = $2", {int2, text}},
        // [key, value, time ms] / [instance id, key, value]; an existing key
        // is a unique violation, never overwritten
        {"setup.addSharedParameter", "INSERT INTO setup.shared_parameter (key, value, last_time) VALUES ($1, $2, $3)",
         {text, text, int8}},
        {"setup.addPrivateParameter",
         "INSERT INTO setup.private_parameter (instance_id, key, value) VALUES ($1, $2, $3)", {int2, text, text}},
        // [key, value, time ms] / [instance id, key, value] -> [[rows changed]]
        {"setup.updateSharedParameter",
         "WITH changed AS (UPDATE setup.shared_parameter SET value = $2, last_time = $3 WHERE key = $1 RETURNING 1)"
         " SELECT count(*) FROM changed",
         {text, text, int8}},
        {"setup.updatePrivateParameter",
         "WITH changed AS (UPDATE setup.private_parameter SET value = $3 WHERE instance_id = $1 AND key = $2"
         " RETURNING 1) SELECT count(*) FROM changed",
         {int2, text, text}},
        // [key] -> [secret] or []
        {"setup.getSecret", "SELECT value FROM setup.secret WHERE key = $1", {text}, true},
        // [key, value]; a stored secret stays unless it is empty, so
        // instances starting together agree on the first one
        {"setup.setSecret",
         "INSERT INTO setup.secret (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"
         " WHERE setup.secret.value IS NULL OR setup.secret.value = ''",
         {text, text}},
    };
}

} // namespace dbpg
