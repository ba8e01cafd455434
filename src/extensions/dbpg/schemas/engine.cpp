// Commands of the schema "engine": the package tables of engine and database
// packages, the engines' configurations and pins, and the update sources'
// accepted offers.
//
// Sets of states arrive as one text of codes joined by ", " and are cast in
// the statement, so a malformed set fails the command. An engine id holding
// "\" is a LIKE pattern (escape "\"); any other id is compared as it is.

#include "commandtable.h"

// The columns of a package row, in the order the package reads answer.
#define VRK_PACKAGE_ROW "engine_id, version, name, engine_type, folder, archive, state, d_time, generated"
#define VRK_IN_STATE_SET(param) "state = ANY (string_to_array(" param ", ', ')::smallint[])"

namespace dbpg {

std::vector<Command> engineCommands()
{
    using namespace pgtype;
    return {
        // [instance, engine key]
        {"engine.addBlankConfiguration",
         "INSERT INTO engine.configuration (instance_id, engine_key) VALUES ($1, $2) ON CONFLICT DO NOTHING",
         {int2, text}},
        // [instance, engine key] -> [[configuration]] or no row
        {"engine.getConfiguration",
         "SELECT configuration FROM engine.configuration WHERE instance_id = $1 AND engine_key = $2", {int2, text}},
        // [instance, engine key, configuration]
        {"engine.updateConfiguration",
         "INSERT INTO engine.configuration (instance_id, engine_key, configuration) VALUES ($1, $2, $3)"
         " ON CONFLICT (instance_id, engine_key) DO UPDATE SET configuration = EXCLUDED.configuration",
         {int2, text, text}},
        // [instance, engine key] -> [[schema]] or no row
        {"engine.getSchema", "SELECT schema FROM engine.configuration WHERE instance_id = $1 AND engine_key = $2",
         {int2, text}},
        // [instance, engine key, schema]
        {"engine.updateEngineSchema",
         "INSERT INTO engine.configuration (instance_id, engine_key, schema) VALUES ($1, $2, $3)"
         " ON CONFLICT (instance_id, engine_key) DO UPDATE SET schema = EXCLUDED.schema",
         {int2, text, text}},

        // [instance, type, engine key] -> [[pinned]] or no row
        {"engine.isPinned", "SELECT pinned FROM engine.pin WHERE instance_id = $1 AND type = $2 AND engine_key = $3",
         {int2, int2, text}},
        // [instance, engine key, type, pinned] -> [[engine key]]
        {"engine.pinEngine",
         "INSERT INTO engine.pin (instance_id, engine_key, type, pinned) VALUES ($1, $2, $3, $4)"
         " ON CONFLICT (instance_id, type, engine_key) DO UPDATE SET pinned = EXCLUDED.pinned RETURNING engine_key",
         {int2, text, int2, int2}},
        // [instance, type, state set, engine key, state] -> [[rows changed]]
        {"engine.toggleEngineOnOff",
         "WITH changed AS (UPDATE engine.package SET state = $5"
         " WHERE instance_id = $1 AND type = $2 AND engine_key = $4 AND " VRK_IN_STATE_SET("$3") " RETURNING 1)"
         " SELECT count(*) FROM changed",
         {int2, int2, text, text, int2}},

        // [instance, type, folder, removed, download failed] -> a row when
        // any package, of any instance or kind, has that folder name
        {"engine.isUniqueEngineFolder", "SELECT 1 FROM engine.package WHERE folder = $3 LIMIT 1",
         {int2, int2, text, int2, int2}},
        // [instance, engine key, engine id, type, version, folder, generated,
        //  time ms, state] -> [[engine key]] when the engine has a
        // configuration, else no row
        {"engine.insertPackage",
         "WITH added AS (INSERT INTO engine.package"
         " (instance_id, engine_key, engine_id, type, version, folder, generated, d_time, state)"
         " VALUES ($1, $2, $3, $4, $5, $6, $7 <> 0, $8, $9) RETURNING 1)"
         " SELECT engine_key FROM engine.configuration WHERE instance_id = $1 AND engine_key = $2",
         {int2, text, text, int2, text, text, int2, int8, int2}},
        // [instance, type, archive name, engine name, engine type, folder]
        {"engine.updateArchive",
         "UPDATE engine.package SET archive = $3, name = $4, engine_type = $5"
         " WHERE instance_id = $1 AND type = $2 AND folder = $6",
         {int2, int2, text, text, text, text}},
        // [instance, type, state, folder]
        {"engine.updateState",
         "UPDATE engine.package SET state = $3 WHERE instance_id = $1 AND type = $2 AND folder = $4",
         {int2, int2, int2, text}},
        // [instance, type, staging folder, production folder or ""] ->
        // [[folder, state]] of the rows changed: the staging row now in
        // production and the production row removed, or no row when either
        // was not in its state (engine.activate_package)
        {"engine.activatePackage",
         "SELECT changed_folder, changed_state FROM engine.activate_package($1, $2, $3, $4)",
         {int2, int2, text, text}},
        // [instance, type, folder, download failed]
        {"engine.setErrorPackage",
         "UPDATE engine.package SET state = $4 WHERE instance_id = $1 AND type = $2 AND folder = $3",
         {int2, int2, text, int2}},
        // [instance, type, folder] -> [[folder]] of the deleted row, or no row
        {"engine.removePackage",
         "DELETE FROM engine.package WHERE instance_id = $1 AND type = $2 AND folder = $3 RETURNING folder",
         {int2, int2, text}},

        // [instance, type, state] -> [[engine id]] per engine
        {"engine.getEngineIdsByState",
         "SELECT DISTINCT engine_id FROM engine.package WHERE instance_id = $1 AND type = $2 AND state = $3"
         " ORDER BY engine_id",
         {int2, int2, int2}},
        // [instance, type, engine key, state] -> package rows, newest first
        {"engine.fetchPackageOfEngine",
         "SELECT " VRK_PACKAGE_ROW " FROM engine.package"
         " WHERE instance_id = $1 AND type = $2 AND engine_key = $3 AND state = $4 ORDER BY d_time DESC, id DESC",
         {int2, int2, text, int2}},
        // [instance, type, production, removed] -> package rows not removed,
        // oldest first
        {"engine.fetchPackages",
         "SELECT " VRK_PACKAGE_ROW " FROM engine.package"
         " WHERE instance_id = $1 AND type = $2 AND state <> $4 ORDER BY d_time, id",
         {int2, int2, int2, int2}},
        // [instance, type, state] -> package rows, oldest first
        {"engine.fetchPackagesByState",
         "SELECT " VRK_PACKAGE_ROW " FROM engine.package"
         " WHERE instance_id = $1 AND type = $2 AND state = $3 ORDER BY d_time, id",
         {int2, int2, int2}},
        // [type, removed] -> [[name, engine id]] of every instance
        {"engine.fetchGlobalAVNames",
         "SELECT DISTINCT name, engine_id FROM engine.package WHERE type = $1 AND state <> $2"
         " ORDER BY name, engine_id",
         {int2, int2}},
        // [instance, type, folder] -> [[state]] or no row
        {"engine.fetchPackageStateByFolder",
         "SELECT state FROM engine.package WHERE instance_id = $1 AND type = $2 AND folder = $3",
         {int2, int2, text}},
        // [instance, type, engine id, removed] -> package rows of that exact
        // engine id in every state but removed, oldest first
        {"engine.fetchKeptPackagesOfEngine",
         "SELECT " VRK_PACKAGE_ROW " FROM engine.package"
         " WHERE instance_id = $1 AND type = $2 AND engine_id = $3 AND state <> $4 ORDER BY d_time, id",
         {int2, int2, text, int2}},
        // [instance, type, engine id or pattern, state set] -> [[folder]] of
        // the latest package, or no row
        {"engine.selectLatestFolderById",
         "SELECT folder FROM engine.package WHERE instance_id = $1 AND type = $2"
         " AND CASE WHEN strpos($3, '\\') > 0 THEN engine_id LIKE $3 ESCAPE '\\' ELSE engine_id = $3 END"
         " AND " VRK_IN_STATE_SET("$4") " ORDER BY d_time DESC, id DESC LIMIT 1",
         {int2, int2, text, text}},
        // [instance, type, engine id, state set] -> [[state, folder]], oldest
        // first
        {"engine.fetchManualUpdatable",
         "SELECT state, folder FROM engine.package WHERE instance_id = $1 AND type = $2 AND engine_id = $3"
         " AND " VRK_IN_STATE_SET("$4") " ORDER BY d_time, id",
         {int2, int2, text, text}},
        // [instance, type, engine id, version, downloading, content invalid,
        //  download failed] -> [[folder]] of that version in any other state
        {"engine.fetchDownloaded",
         "SELECT folder FROM engine.package WHERE instance_id = $1 AND type = $2 AND engine_id = $3"
         " AND version = $4 AND state NOT IN ($5, $6, $7)",
         {int2, int2, text, text, int2, int2, int2}},
        // [instance, type, engine id, version, download failed, staging] ->
        // [[folder]] of a staging package, or of that version not failed; no
        // row when the version is an update
        {"engine.fetchUpdatable",
         "SELECT folder FROM engine.package WHERE instance_id = $1 AND type = $2 AND engine_id = $3"
         " AND (state = $6 OR (version = $4 AND state <> $5))",
         {int2, int2, text, text, int2, int2}},

        // [source, serial, sha256] -> [[serial, sha256]] of the source's
        // accepted offer once this one is recorded: this one when its serial
        // is above the stored one or none is stored, else the stored one,
        // unchanged. The row is always locked and written, so its answer is
        // the newest even while another core records an offer.
        {"engine.acceptOffer",
         "INSERT INTO engine.accepted_offer AS a (source, serial, sha256) VALUES ($1, $2, $3)"
         " ON CONFLICT (source) DO UPDATE SET"
         " serial = CASE WHEN EXCLUDED.serial > a.serial THEN EXCLUDED.serial ELSE a.serial END,"
         " sha256 = CASE WHEN EXCLUDED.serial > a.serial THEN EXCLUDED.sha256 ELSE a.sha256 END"
         " RETURNING serial, sha256",
         {text, int8, text}},
    };
}

} // namespace dbpg

#undef VRK_PACKAGE_ROW
#undef VRK_IN_STATE_SET
