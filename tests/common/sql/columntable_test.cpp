// The column tables' checks of a write's columns: at compile time (the
// constant below; columntable_refused.cpp holds what must not compile) and
// the same checks where positionsOf runs as ordinary code.
#include "common/sql/columntable.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vrk::sql::column;
using vrk::sql::Column;
using vrk::sql::Table;

// Row is the record the tables map. Its fields are indexed through kColumns below, not through
// their order here.
struct Row
{
    QString id;
    qint64 created = 0;
    qint64 seen = 0;
};

// Read from the database, never written back.
struct ReadOnly
{
    static void read(const QVariantList &row, int at, qint64 &m) { m = row.value(at).toLongLong(); }
};

// Column indices used below: id 0, created 1, seen 2. seen gets a reader-only policy, so the table
// treats it as read but never written.
constexpr Column<Row> kColumns[] = {
    column<&Row::id>("id"),
    column<&Row::created>("created"),
    column<&Row::seen, ReadOnly>("seen"),
};
constexpr Table<Row> kTable{kColumns};

constexpr const char *kWritten[] = {"created", "id"};
// positionsOf maps each written name to its index in kTable, so {"created", "id"} yields {1, 0}.
// Because the result is constexpr, an unknown or read-only name makes the initialiser ill-formed
// and stops the build.
constexpr auto kPositions = vrk::sql::positionsOf(kTable, kWritten);
static_assert(kPositions[0] == 1 && kPositions[1] == 0, "a write's columns by their places in the table");

TEST(ColumnTable, MarksTheColumnsItCanWrite)
{
    // Expected flags in table order. seen is only read, so it has neither the writes flag nor a
    // write function.
    const bool written[] = {true, true, false};
    for (int i = 0; i < kTable.size(); ++i) {
        EXPECT_EQ(kTable.at(i).writes, written[i]) << kTable.at(i).name;
        EXPECT_EQ(kTable.at(i).write != nullptr, written[i]) << kTable.at(i).name;
    }
}

TEST(ColumnTable, BindsAWritesColumnsInItsOrder)
{
    // append pushes values in the order of the positions, not the table. So created (42) comes
    // before id ("r1"), and seen (7) is never bound.
    const vrk::sql::Binding<Row> binding{&kTable, kPositions.data(), int(kPositions.size())};
    QVariantList arguments;
    binding.append(arguments, Row{QStringLiteral("r1"), 42, 7});
    EXPECT_EQ(arguments, (QVariantList{qint64(42), QStringLiteral("r1")}));
    EXPECT_EQ(binding.names(), (QStringList{QStringLiteral("created"), QStringLiteral("id")}));
}

struct Refusal
{
    const char *name;
    const char *reason;
};

TEST(ColumnTable, RefusesAWriteOfColumnsItCannotWrite)
{
    const Refusal cases[] = {
        {"missing", "not a column of the table"},
        {"seen", "a column that is only read"},
    };
    for (const Refusal &c : cases) {
        // At run time positionsOf reports a refusal by throwing its reason as a C string.
        const char *const names[] = {"id", c.name};
        // Starts empty so that a call that throws nothing fails the comparison.
        const char *thrown = "";
        try {
            vrk::sql::positionsOf(kTable, names);
        } catch (const char *reason) {
            thrown = reason;
        }
        EXPECT_STREQ(thrown, c.reason) << c.name;
    }
}

} // namespace
