// Commands of the schema "engine": the package tables of engine and database packages.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> engineCommands()
{
    return {};
}

} // namespace dbpg
