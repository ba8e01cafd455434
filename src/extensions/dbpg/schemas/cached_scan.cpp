// Commands of the schema "cached_scan": the scan-request cache.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> cached_scanCommands()
{
    return {};
}

} // namespace dbpg
