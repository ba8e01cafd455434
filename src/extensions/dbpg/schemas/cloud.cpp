// Commands of the schema "cloud": cloud and sandbox submissions. The columns
// of a request row are listed in cloud.sql.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> cloudCommands()
{
    using namespace pgtype;
    return {
        // [instance id, request id] -> the request row, or no row
        {"cloud.getRequest",
         "SELECT request_id, file_id, state, created_at, remote_id, verdict, error, report_url FROM cloud.request"
         " WHERE instance_id = $1 AND request_id = $2",
         {int2, text}},
    };
}

} // namespace dbpg
