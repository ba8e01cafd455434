// Commands of the schema "cached_scan": the scan-request cache, over the
// tables scan.cached_request, scan.cached_result and scan.size_estimate.
// Writes start with the instance id and touch only that instance's rows;
// flags arrive as 0 or 1. The reads carry no instance id.
//
// The core reads the cached row and binds the whole-record writes by
// position, from its column tables (src/core/scancache/scandbcolumns.cpp):
// a column list changed here changes there too; core_scandbcolumns_test
// compares them.

#include "commandtable.h"

namespace dbpg {

// The writes that name a cached request by its data id.
#define VRK_CACHED_REQUEST_UPDATE(assignment) \
    "UPDATE scan.cached_request SET " assignment " WHERE instance_id = $1 AND data_id = $2"

std::vector<Command> cached_scanCommands()
{
    using namespace pgtype;
    return {
        // [data id] -> the cached row, 54 columns
        {"cached_scan.getCachedRequest",
         "SELECT request_id, text1, text2, data_id, number1, number2, completion, verdict, request_flag, int_set2,"
         " text3, number3, number4, text5, text6, text7, text8, number5, text9, number6, text10, text11,"
         " filetype_details, details2, details3, details4, details5, details6, details7, flag2, text12, flag3,"
         " text13, number7, number8, text15, parent_data_id, number12, direct_children, code1, number13, number14,"
         " download_status, download_source, text16, number15, number11, value_list, text4, int_set1, details8,"
         " text14, number9, number10"
         " FROM scan.cached_request WHERE data_id = $1",
         {text}},
        // [request id] -> [[current size, size estimate]] or no row
        {"cached_scan.getSizeEst",
         "SELECT current_size, size_estimate FROM scan.size_estimate WHERE request_id = $1"
         " ORDER BY instance_id LIMIT 1",
         {int8}},

        // [instance id, request id, text1, text2, data id, number1, number2,
        //  text3, number3, number4, text5, text6, text7, text8, number5, text9,
        //  details7, flag2, text12, flag3, text13, number7, number8, text14,
        //  number9, number10, parent data id, code1, number13, number14,
        //  download status, download source, text16, number11, text4, intSet1];
        // a cached data id is a unique violation
        {"cached_scan.insertCachedRequest",
         "INSERT INTO scan.cached_request (instance_id, request_id, text1, text2, data_id, number1, number2, text3,"
         " number3, number4, text5, text6, text7, text8, number5, text9, details7, flag2, text12, flag3, text13,"
         " number7, number8, text14, number9, number10, parent_data_id, code1, number13, number14, download_status,"
         " download_source, text16, number11, text4, int_set1)"
         " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18 <> 0, $19,"
         " $20 <> 0, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33, $34, $35, $36)",
         {int2, int8, text, text, text, int8, int8, text, int8, int8, text, text, text, text, int8, text, text, int2,
          text, int2, text, int8, int8, text, int8, int8, text, int2, int4, int8, int2, text, text, int8, text, text}},
        // [instance id, data id, number2, completion, verdict, requestFlag,
        //  intSet2, number6, text10, text11, details2 .. details7, text12,
        //  flag3, text13, number7, number8, text14, number9, number10,
        //  parent data id, number12, code1, number13, number14, download
        //  status, download source, text16, number15, number11, valueList,
        //  details8]
        {"cached_scan.updateCachedRequest",
         VRK_CACHED_REQUEST_UPDATE(
             "number2 = $3, completion = $4, verdict = $5, request_flag = $6 <> 0, int_set2 = $7, number6 = $8,"
             " text10 = $9, text11 = $10, details2 = $11, details3 = $12, details4 = $13, details5 = $14,"
             " details6 = $15, details7 = $16, text12 = $17, flag3 = $18 <> 0, text13 = $19, number7 = $20,"
             " number8 = $21, text14 = $22, number9 = $23, number10 = $24, parent_data_id = $25, number12 = $26,"
             " code1 = $27, number13 = $28, number14 = $29, download_status = $30, download_source = $31,"
             " text16 = $32, number15 = $33, number11 = $34, value_list = $35, details8 = $36"),
         {int2, text, int8, int8, int2, int2, text, int8, text, text, text, text, text, text, text, text, text, int2,
          text, int8, int8, text, int8, int8, text, int8, int2, int4, int8, int2, text, text, int8, int8, text, text}},
        // [instance id, request id, number5, text5, text6, text7, verdict,
        //  download status, text16]
        {"cached_scan.updateCacheOnFileDownloaded",
         "UPDATE scan.cached_request SET number5 = $3, text5 = $4, text6 = $5, text7 = $6, verdict = $7,"
         " download_status = $8, text16 = $9 WHERE instance_id = $1 AND request_id = $2",
         {int2, int8, int8, text, text, text, int2, int2, text}},
        // [instance id, data ids joined with ","]; their results and size
        // estimates go with their own commands
        {"cached_scan.removeCachedRequest",
         "DELETE FROM scan.cached_request WHERE instance_id = $1 AND data_id = ANY (string_to_array($2, ','))",
         {int2, text}},
        // [instance id, data id, value]
        {"cached_scan.updateFileTypeCachedRequest", VRK_CACHED_REQUEST_UPDATE("filetype_details = $3"),
         {int2, text, text}},
        {"cached_scan.updateDSDetails", VRK_CACHED_REQUEST_UPDATE("details2 = $3"), {int2, text, text}},
        {"cached_scan.updateDLPDetails", VRK_CACHED_REQUEST_UPDATE("details3 = $3"), {int2, text, text}},
        {"cached_scan.updateCachedCallBackStatus", VRK_CACHED_REQUEST_UPDATE("callback_status = $3"),
         {int2, text, int4}},
        {"cached_scan.updateCachedSanitizedCallBackStatus",
         VRK_CACHED_REQUEST_UPDATE("sanitized_callback_status = $3"), {int2, text, int4}},
        {"cached_scan.updateCachedSanitizedCallBackRetry", VRK_CACHED_REQUEST_UPDATE("sanitized_callback_retry = $3"),
         {int2, text, int4}},
        {"cached_scan.updateAVEngineCount", VRK_CACHED_REQUEST_UPDATE("av_engine_count = $3"), {int2, text, int2}},
        {"cached_scan.setCachedLatestProcessedName", VRK_CACHED_REQUEST_UPDATE("latest_processed_name = $3"),
         {int2, text, text}},
        {"cached_scan.updateDownloadProgress", VRK_CACHED_REQUEST_UPDATE("download_progress = $3"),
         {int2, text, int4}},
        // [instance id, archive's data id]
        {"cached_scan.increaseCachedExtractedNum", VRK_CACHED_REQUEST_UPDATE("extracted_count = extracted_count + 1"),
         {int2, text}},
        // [instance id, request id, parent data id]
        {"cached_scan.setCachedParentDataId",
         "UPDATE scan.cached_request SET parent_data_id = $3 WHERE instance_id = $1 AND request_id = $2",
         {int2, int8, text}},

        // [instance id, request id, text3, text4, text6, text5, text7,
        //  number2, number1, code, text2, text1, number3]
        {"cached_scan.insertResult",
         "INSERT INTO scan.cached_result (instance_id, request_id, text3, text4, text6, text5, text7, number2,"
         " number1, code, text2, text1, number3) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
         {int2, int8, text, text, text, text, text, int8, int8, int4, text, text, int8}},
        // [instance id, request id]
        {"cached_scan.deleteCachedScanResults",
         "DELETE FROM scan.cached_result WHERE instance_id = $1 AND request_id = $2", {int2, int8}},

        // [instance id, request id, size estimate]; a second estimate for
        // the archive replaces the first
        {"cached_scan.insertEstSize",
         "INSERT INTO scan.size_estimate (instance_id, request_id, size_estimate) VALUES ($1, $2, $3)"
         " ON CONFLICT (instance_id, request_id) DO UPDATE SET size_estimate = EXCLUDED.size_estimate",
         {int2, int8, int8}},
        // [instance id, request id, current extracted size]
        {"cached_scan.updateCurrentSize",
         "UPDATE scan.size_estimate SET current_size = $3 WHERE instance_id = $1 AND request_id = $2",
         {int2, int8, int8}},
        // [instance id, request id]
        {"cached_scan.deleteEstSize", "DELETE FROM scan.size_estimate WHERE instance_id = $1 AND request_id = $2",
         {int2, int8}},
    };
}

#undef VRK_CACHED_REQUEST_UPDATE

} // namespace dbpg
