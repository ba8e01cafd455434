// Commands of the schema "quarantine": quarantined files. The columns of a
// file row are listed in quarantine.sql.

#include "commandtable.h"

namespace dbpg {

// The 14 columns of a file row, from f (quarantine.file) and i
// (utils.instance).
#define VRK_QUARANTINE_FILE_COLUMNS                                                                         \
    "f.file_id, f.file_name, f.original_path, f.sha256, f.threat_name, f.password_protected::integer,"      \
    " f.quarantined_by, f.quarantined_at, f.scan_id, f.detection_count, f.scan_result,"                     \
    " coalesce((SELECT string_agg(r.request_id, ',' ORDER BY r.created_at, r.request_id) FROM cloud.request r" \
    " WHERE r.instance_id = f.instance_id AND r.file_id = f.file_id), '') AS cloud_request_ids,"           \
    " coalesce(i.name, '') AS instance_name, f.instance_id"

#define VRK_QUARANTINE_SENT_TO_CLOUD                                                                        \
    "EXISTS (SELECT 1 FROM cloud.request r WHERE r.instance_id = f.instance_id AND r.file_id = f.file_id"  \
    " AND r.state IN ('FINISHED', 'UPLOADING', 'ANALYZING'))"

// The listing filter over f, with v.kind (quarantine.view_kind),
// v.pattern (quarantine.contains_pattern) and the instance id parameter
// (0 or none: every instance). v is computed in a subquery of its own that the
// file rows are joined to laterally: view_kind is volatile, so the planner
// keeps it there and runs it once even when no file matches, and an unknown
// view fails every time.
#define VRK_QUARANTINE_FILTER(instance)                                                                     \
    " WHERE (coalesce(" instance ", 0) = 0 OR f.instance_id = " instance ")"                             \
    " AND (v.pattern = '%%' OR f.file_id ILIKE v.pattern OR f.file_name ILIKE v.pattern)"                \
    " AND (v.kind = 0 OR (v.kind = 1) = " VRK_QUARANTINE_SENT_TO_CLOUD ")"

std::vector<Command> quarantineCommands()
{
    using namespace pgtype;
    return {
        // {search_term, instance_id, offset, limit, view} -> one row per file,
        // by file id and instance id; offset and limit count files
        {"quarantine.getFiles",
         "SELECT " VRK_QUARANTINE_FILE_COLUMNS
         " FROM (SELECT quarantine.view_kind($5) AS kind, quarantine.contains_pattern($1) AS pattern) v"
         " CROSS JOIN LATERAL (SELECT f.* FROM quarantine.file f" VRK_QUARANTINE_FILTER("$2")
         " ORDER BY f.file_id, f.instance_id OFFSET $3 LIMIT $4) f"
         " LEFT JOIN utils.instance i ON i.instance_id = f.instance_id"
         " ORDER BY f.file_id, f.instance_id",
         {text, int2, int8, int8, text},
         false,
         {"search_term", "instance_id", "offset", "limit", "view"}},
        // {search_term, instance_id, view} -> [[count]] for the same filter
        {"quarantine.countFiles",
         "SELECT count(*)"
         " FROM (SELECT quarantine.view_kind($3) AS kind, quarantine.contains_pattern($1) AS pattern) v"
         " CROSS JOIN LATERAL (SELECT 1 FROM quarantine.file f" VRK_QUARANTINE_FILTER("$2") ") f",
         {text, int2, text},
         false,
         {"search_term", "instance_id", "view"}},
        // [instance id or 0, file id] -> the file row, at most one (0: the
        // lowest instance holding the file)
        {"quarantine.getQuarantinedFileByFileId",
         "SELECT " VRK_QUARANTINE_FILE_COLUMNS " FROM quarantine.file f"
         " LEFT JOIN utils.instance i ON i.instance_id = f.instance_id"
         " WHERE f.file_id = $2 AND ($1 = 0 OR f.instance_id = $1) ORDER BY f.instance_id LIMIT 1",
         {int2, text}},
        // [instance id] -> [[file id]] of the files no cloud request has
        // taken to the cloud yet, by file id
        {"quarantine.getNotAnalyzedFileIds",
         "SELECT f.file_id FROM quarantine.file f WHERE f.instance_id = $1 AND NOT " VRK_QUARANTINE_SENT_TO_CLOUD
         " ORDER BY f.file_id",
         {int2}},
    };
}

#undef VRK_QUARANTINE_FILTER
#undef VRK_QUARANTINE_SENT_TO_CLOUD
#undef VRK_QUARANTINE_FILE_COLUMNS

} // namespace dbpg
