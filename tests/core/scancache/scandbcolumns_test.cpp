// The column tables against the dbpg module's statements: a read must
// answer the table's columns in the table's order, and a whole-record write
// must bind, after the instance id, the columns the core sends in the order
// it sends them. A column added, dropped or moved on one side only fails
// here rather than shifting every later field by one.

#include "commandtable.h"

#include "core/scancache/scandbcolumns.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QRegularExpression>

#include <functional>
#include <ostream>

using namespace vrk::core;

namespace {

const dbpg::Command *find(const char *name)
{
    const int index = dbpg::commandIndex(QLatin1String(name));
    return index < 0 ? nullptr : &dbpg::command(index);
}

QStringList trimmed(const QStringList &parts)
{
    QStringList out;
    for (const QString &part : parts)
        out << part.trimmed();
    return out;
}

// "SELECT a, b FROM ..." -> [a, b]
QStringList selected(const QString &sql)
{
    const int from = sql.indexOf(QLatin1String(" FROM "));
    if (!sql.startsWith(QLatin1String("SELECT ")) || from < 0)
        return {};
    return trimmed(sql.mid(7, from - 7).split(QLatin1Char(',')));
}

// The column each parameter $1, $2, ... goes to, by parameter number: an
// INSERT's column list against its VALUES, or an UPDATE's "column = $n"
// in its SET and WHERE clauses.
QStringList bound(const QString &sql)
{
    QMap<int, QString> byParameter;
    const QRegularExpression parameter(QStringLiteral("\\$(\\d+)"));
    if (sql.startsWith(QLatin1String("INSERT "))) {
        const QRegularExpression shape(QStringLiteral("^INSERT INTO [\\w.]+ \\(([^)]*)\\) VALUES \\(([^)]*)\\)"));
        const QRegularExpressionMatch m = shape.match(sql);
        if (!m.hasMatch())
            return {};
        const QStringList columns = trimmed(m.captured(1).split(QLatin1Char(',')));
        const QStringList values = m.captured(2).split(QLatin1Char(','));
        if (columns.size() != values.size())
            return {};
        for (int i = 0; i < columns.size(); ++i)
            byParameter.insert(parameter.match(values[i]).captured(1).toInt(), columns[i]);
    } else {
        const QRegularExpression assignment(QStringLiteral("(\\w+) = \\$(\\d+)"));
        auto it = assignment.globalMatch(sql);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            byParameter.insert(m.captured(2).toInt(), m.captured(1));
        }
    }
    QStringList out;
    for (int n = 1; n <= byParameter.size(); ++n)
        out << byParameter.value(n, QStringLiteral("<$%1 unbound>").arg(n));
    return out;
}

struct ReadCase
{
    const char *command;
    std::function<QStringList()> columns;
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.command;
}

class ReadColumns : public ::testing::TestWithParam<ReadCase>
{
};

INSTANTIATE_TEST_SUITE_P(
    Tables, ReadColumns,
    ::testing::Values(ReadCase{"scan.getFile", [] { return scandb::fileTable().names(); }},
                      ReadCase{"scan.getBatch", [] { return scandb::batchTable().names(); }},
                      ReadCase{"cached_scan.getCachedRequest", [] { return scandb::cachedRequestTable().names(); }}));

TEST_P(ReadColumns, AnswerTheTablesColumnsInItsOrder)
{
    const dbpg::Command *command = find(GetParam().command);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(selected(QLatin1String(command->sql)), GetParam().columns());
}

struct WriteCase
{
    const char *command;
    std::function<QStringList()> columns;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.command;
}

class WriteColumns : public ::testing::TestWithParam<WriteCase>
{
};

INSTANTIATE_TEST_SUITE_P(
    Bindings, WriteColumns,
    ::testing::Values(
        WriteCase{"cached_scan.insertCachedRequest", [] { return scandb::insertCachedRequestColumns().names(); }},
        WriteCase{"cached_scan.updateCachedRequest", [] { return scandb::updateCachedRequestColumns().names(); }},
        WriteCase{"cached_scan.insertResult", [] { return scandb::insertResultColumns().names(); }}));

TEST_P(WriteColumns, BindTheInstanceIdThenTheSentColumnsInOrder)
{
    const dbpg::Command *command = find(GetParam().command);
    ASSERT_NE(command, nullptr);
    const QStringList expected = QStringList{QStringLiteral("instance_id")} + GetParam().columns();
    EXPECT_EQ(bound(QLatin1String(command->sql)), expected);
    EXPECT_EQ(int(command->parameterTypes.size()), expected.size());
}

// The parsers above, on statements of the same shapes.
TEST(StatementColumns, ParsersReadTheirShapes)
{
    EXPECT_EQ(selected(QStringLiteral("SELECT a, b,c FROM t WHERE x = $1")), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(bound(QStringLiteral("INSERT INTO s.t (instance_id, a, b) VALUES ($1, $3 <> 0, $2)")),
              (QStringList{"instance_id", "b", "a"}));
    EXPECT_EQ(bound(QStringLiteral("UPDATE s.t SET b = $3, c = $4 <> 0 WHERE instance_id = $1 AND a = $2")),
              (QStringList{"instance_id", "a", "b", "c"}));
}

} // namespace
