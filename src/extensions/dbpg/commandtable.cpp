#include "commandtable.h"

#include <QHash>

namespace dbpg {

namespace {

constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;

// Later commands are appended; their statements and tables go with the
// schema script dbpg_schema.sql.
const std::vector<Command> &table()
{
    static const std::vector<Command> commands{
        // [instance id, schema name] -> [[version]] or no row
        {"utils.getSchemaVersion", "SELECT v FROM utils.get_schema_version($2) AS v", {kInt2, kText}},
        // [instance id, schema name, version]
        {"utils.setSchemaVersion", "SELECT utils.set_schema_version($2, $3)", {kInt2, kText, kInt4}},
        // [instance id, category, subject, action, description, time ms, value, user]
        {"audit.insertLog",
         "INSERT INTO auditlog.log (instance_id, category, subject, action, description, created_at, value, username)"
         " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
         {kInt2, kText, kText, kText, kText, kInt8, kInt4, kText}},
    };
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
