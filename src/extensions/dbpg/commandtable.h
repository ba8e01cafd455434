#pragma once
// The fixed table from command name to parameterised statement. Every value
// a caller sends is bound as a parameter; no caller text ever becomes SQL.
// Each command's arguments arrive as a list, bound in order as $1, $2, ...
// with the parameter types given here (so an argument a statement does not
// use, such as an instance id, still has a type).

#include <QString>

#include <libpq-fe.h>

#include <vector>

namespace dbpg {

struct Command
{
    const char *name;
    const char *sql;
    std::vector<Oid> parameterTypes;
};

// The command's position in the table (its prepared statement's name is
// built from it), or -1 for an unknown name.
int commandIndex(const QString &name);
const Command &command(int index);
int commandCount();

} // namespace dbpg
