// Commands of the schema "quarantine": quarantined files.

#include "commandtable.h"

namespace dbpg {

std::vector<Command> quarantineCommands()
{
    return {};
}

} // namespace dbpg
