/*
 * Builds the command table once, on first use, by joining the part of each schema that
 * dbschemas.def lists; commandIndex maps names to positions in that same table, so an index it
 * returns is one command() accepts.
 */
#include "commandtable.h"

#include <QHash>

namespace dbpg {

namespace {

const std::vector<Command> &table()
{
    static const std::vector<Command> commands = [] {
        std::vector<Command> all;
        const auto append = [&all](std::vector<Command> part) {
            all.insert(all.end(), part.begin(), part.end());
        };
#define VRK_DBPG_APPEND_Dbpg(name) append(name##Commands());
#define VRK_DBPG_APPEND_Migration(name)
#define VRK_DBPG_APPEND_Reserved(name)
// Only schemas owned by Dbpg add a part; Migration and Reserved entries expand to nothing.
#define VRK_DB_SCHEMA(name, version, owner) VRK_DBPG_APPEND_##owner(name)
#include "common/sql/dbschemas.def"
#undef VRK_DB_SCHEMA
        for (const Command &c : all) {
            // A keyed command must name exactly one key per parameter; any mismatch stops the
            // process at first use.
            if (!c.argumentKeys.empty() && c.argumentKeys.size() != c.parameterTypes.size())
                qFatal("dbpg: command %s names %zu keys for %zu parameters", c.name, c.argumentKeys.size(),
                       c.parameterTypes.size());
        }
        return all;
    }();
    return commands;
}

} // namespace

int commandIndex(const QString &name)
{
    static const QHash<QString, int> index = [] {
        QHash<QString, int> h;
        for (int i = 0; i < int(table().size()); ++i)
            h.insert(QString::fromLatin1(table()[i].name), i);
        return h;
    }();
    return index.value(name, -1);
}

const Command &command(int index)
{
    return table()[size_t(index)];
}

int commandCount()
{
    return int(table().size());
}

} // namespace dbpg
