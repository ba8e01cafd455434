// Must not compile: a write naming a column the table lacks
// (VRK_REFUSE_MISSING) or one it only reads (VRK_REFUSE_READ_ONLY).
// CMakeLists.txt builds it once per case and expects the reason in the
// compiler's error.
#include "common/sql/columntable.h"

namespace {

struct Row
{
    QString id;
    qint64 seen = 0;
};

struct ReadOnly
{
    static void read(const QVariantList &row, int at, qint64 &m) { m = row.value(at).toLongLong(); }
};

constexpr vrk::sql::Column<Row> kColumns[] = {
    vrk::sql::column<&Row::id>("id"),
    vrk::sql::column<&Row::seen, ReadOnly>("seen"),
};
constexpr vrk::sql::Table<Row> kTable{kColumns};

#if defined(VRK_REFUSE_MISSING)
constexpr const char *kNames[] = {"id", "missing"};
#elif defined(VRK_REFUSE_READ_ONLY)
constexpr const char *kNames[] = {"id", "seen"};
#else
constexpr const char *kNames[] = {"id"};
#endif

} // namespace

constexpr auto kPositions = vrk::sql::positionsOf(kTable, kNames);

int refusedColumnPosition()
{
    return kPositions[0];
}
