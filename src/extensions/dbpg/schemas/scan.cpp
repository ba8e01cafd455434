// Commands of the schema "scan": scanned files and batches. The reads carry
// no instance id: request ids come from one sequence for every instance.
//
// The core reads the file and batch rows by position, from its column
// tables (src/core/scancache/scandbcolumns.cpp): a column list changed here
// changes there too; core_scandbcolumns_test compares them.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> scanCommands()
{
    using namespace pgtype;
    return {
        // [data id] -> [[request id, kind]], kind "rest", "extracted",
        // "batched" or "batch"; the newest request when several match
        {"scan.getRequestIdByDataId",
         "(SELECT request_id, CASE kind WHEN 1 THEN 'rest' WHEN 3 THEN 'extracted' WHEN 4 THEN 'batched'"
         " ELSE kind::text END FROM scan.file WHERE data_id = $1)"
         " UNION ALL (SELECT request_id, 'batch' FROM scan.batch WHERE data_id = $1)"
         " ORDER BY 1 DESC LIMIT 1",
         {text}},
        // [request id] -> the file row, 47 columns, NULL kept
        {"scan.getFile",
         "SELECT request_id, text1, text2, data_id, number1, number2, completion, verdict, request_flag, int_set2,"
         " text3, number3, text4, number4, text5, text6, text7, text8, number5, text9, number6, text10, text11,"
         " filetype_details, details2, details3, details4, details5, details6, details7, flag2, code1, number11,"
         " direct_children, number12, text13, number7, number8, text14, number9, number10, download_source,"
         " download_status, text16, details8, instance_id, text17"
         " FROM scan.file WHERE request_id = $1 ORDER BY instance_id LIMIT 1",
         {int8}},
        // [request id] -> the batch row, 22 columns, NULL kept
        {"scan.getBatch",
         "SELECT request_id, text1, text2, data_id, number1, number2, completion, verdict, request_flag, int_set2,"
         " text3, number3, text4, number4, text12, flag3, direct_children, text13, number7, number8, instance_id,"
         " text17 FROM scan.batch WHERE request_id = $1",
         {int8}},
        // [request id of an extracted file] -> [[archive's data id]] or no row
        {"scan.getArchiveParentDataId",
         "SELECT p.data_id FROM scan.file f JOIN scan.file p ON p.request_id = f.parent_id"
         " WHERE f.request_id = $1 LIMIT 1",
         {int8}},
        // [request id of a batched file] -> [[batch's data id]] or no row
        {"scan.getBatchParentDataId",
         "SELECT p.data_id FROM scan.file f JOIN scan.batch p ON p.request_id = f.parent_id"
         " WHERE f.request_id = $1 LIMIT 1",
         {int8}},
        // [request id of an archive or batch] -> [[count]], also stored as
        // its direct_children
        {"scan.updateNumberOfDirectChildren",
         "WITH counted AS (SELECT count(*) AS n FROM scan.file WHERE parent_id = $1),"
         " files AS (UPDATE scan.file SET direct_children = (SELECT n FROM counted) WHERE request_id = $1),"
         " batches AS (UPDATE scan.batch SET direct_children = (SELECT n FROM counted) WHERE request_id = $1)"
         " SELECT n FROM counted",
         {int8}},
    };
}

} // namespace dbpg
