// Commands of the schema "yara": the yara rule sources and their issues.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> yaraCommands()
{
    return {};
}

} // namespace dbpg
