// Commands of the schema "cloud": cloud and sandbox submissions.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> cloudCommands()
{
    return {};
}

} // namespace dbpg
