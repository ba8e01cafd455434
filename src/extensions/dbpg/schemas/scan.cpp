// Commands of the schema "scan": scanned files and batches.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> scanCommands()
{
    return {};
}

} // namespace dbpg
