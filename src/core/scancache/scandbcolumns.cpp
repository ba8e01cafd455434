/*
 * Builds constant column tables at compile time for the finished file and batch tables, the cached
 * request table and the cached result table. The two finished tables share their 14 leading
 * columns and differ only in the columns that follow them. Each whole-record write names a subset
 * of a cached table's columns in its own order. Those names are turned into an array of positions
 * in that table, and the array is wrapped with its table in a Binding. The public functions only
 * hand out references to these constants.
 */
#include "core/scancache/scandbcolumns.h"

namespace vrk {
namespace core {
namespace scandb {

namespace {

// Copies all A columns of a, then all B columns of b, so b's column i ends up at A + i. Being
// constexpr, it runs at compile time for the namespace-scope tables below.
template <class Record, std::size_t A, std::size_t B>
constexpr std::array<Column<Record>, A + B> joined(const Column<Record> (&a)[A], const Column<Record> (&b)[B])
{
    std::array<Column<Record>, A + B> out{};
    for (std::size_t i = 0; i < A; ++i)
        out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i)
        out[A + i] = b[i];
    return out;
}

using R = ScanRequest;

// The columns scan.file and scan.batch begin with alike.
constexpr Column<R> kFinishedLeading[] = {
    column<&R::requestId>("request_id"),
    column<&R::text1>("text1"),
    column<&R::text2>("text2"),
    column<&R::dataId>("data_id"),
    column<&R::number1>("number1"),
    column<&R::number2>("number2"),
    column<&R::completion, NullAsMinusOne>("completion"),
    column<&R::verdict>("verdict"),
    column<&R::requestFlag>("request_flag"),
    column<&R::intSet2, IntSetText>("int_set2"),
    column<&R::text3>("text3"),
    column<&R::number3>("number3"),
    column<&R::text4>("text4"),
    column<&R::number4>("number4"),
};

// These follow the 14 leading columns in the file table, so the column at index i here sits at
// index 14 + i there: text5 is at 14 and direct_children (index 19) is at 33.
constexpr Column<R> kFileOwn[] = {
    column<&R::text5>("text5"),
    column<&R::text6>("text6"),
    column<&R::text7>("text7"),
    column<&R::text8>("text8"),
    column<&R::number5>("number5"),
    column<&R::text9>("text9"),
    column<&R::number6, NullAsMinusOne>("number6"),
    column<&R::text10>("text10"),
    column<&R::text11>("text11"),
    column<&R::details1>("filetype_details"),
    column<&R::details2>("details2"),
    column<&R::details3>("details3"),
    column<&R::details4>("details4"),
    column<&R::details5>("details5"),
    column<&R::details6>("details6"),
    column<&R::details7>("details7"),
    column<&R::flag2>("flag2"),
    column<&R::code1>("code1"),
    column<&R::number11>("number11"),
    // -1: not counted yet; the reader counts them then.
    column<&R::directChildren>("direct_children"),
    column<&R::number12>("number12"),
    column<&R::text13>("text13"),
    column<&R::number7>("number7"),
    column<&R::number8>("number8"),
    column<&R::text14>("text14"),
    column<&R::number9>("number9"),
    column<&R::number10>("number10"),
    column<&R::downloadSource>("download_source"),
    column<&R::downloadStatus>("download_status"),
    column<&R::text16>("text16"),
    column<&R::details8>("details8"),
    column<&R::instanceId>("instance_id"),
    column<&R::text17>("text17"),
};

// In the batch table these start at index 14 too, so direct_children (index 2 here) is at 16. It
// is therefore at a different position than in the file table.
constexpr Column<R> kBatchOwn[] = {
    column<&R::text12>("text12"),
    column<&R::flag3>("flag3"),
    column<&R::directChildren>("direct_children"),
    column<&R::text13>("text13"),
    column<&R::number7>("number7"),
    column<&R::number8>("number8"),
    column<&R::instanceId>("instance_id"),
    column<&R::text17>("text17"),
};

// The file table has 14 + 33 = 47 columns and the batch table 14 + 8 = 22. Adding or removing a
// leading column shifts every column that comes after it in both tables.
constexpr auto kFileColumns = joined(kFinishedLeading, kFileOwn);
constexpr auto kBatchColumns = joined(kFinishedLeading, kBatchOwn);

// No NULL rule here: every column of the cached table has a default.
constexpr Column<R> kCachedRequestColumns[] = {
    column<&R::requestId>("request_id"),
    column<&R::text1>("text1"),
    column<&R::text2>("text2"),
    column<&R::dataId>("data_id"),
    column<&R::number1>("number1"),
    column<&R::number2>("number2"),
    column<&R::completion>("completion"),
    column<&R::verdict>("verdict"),
    column<&R::requestFlag>("request_flag"),
    column<&R::intSet2, IntSetText>("int_set2"),
    column<&R::text3>("text3"),
    column<&R::number3>("number3"),
    column<&R::number4>("number4"),
    column<&R::text5>("text5"),
    column<&R::text6>("text6"),
    column<&R::text7>("text7"),
    column<&R::text8>("text8"),
    column<&R::number5>("number5"),
    column<&R::text9>("text9"),
    column<&R::number6>("number6"),
    column<&R::text10>("text10"),
    column<&R::text11>("text11"),
    column<&R::details1>("filetype_details"),
    column<&R::details2>("details2"),
    column<&R::details3>("details3"),
    column<&R::details4>("details4"),
    column<&R::details5>("details5"),
    column<&R::details6>("details6"),
    column<&R::details7>("details7"),
    column<&R::flag2>("flag2"),
    column<&R::text12>("text12"),
    column<&R::flag3>("flag3"),
    column<&R::text13>("text13"),
    column<&R::number7>("number7"),
    column<&R::number8>("number8"),
    column<&R::text15>("text15"),
    column<&R::parentDataId>("parent_data_id"),
    column<&R::number12>("number12"),
    column<&R::directChildren>("direct_children"),
    column<&R::code1>("code1"),
    column<&R::number13>("number13"),
    column<&R::number14>("number14"),
    column<&R::downloadStatus>("download_status"),
    column<&R::downloadSource>("download_source"),
    column<&R::text16>("text16"),
    column<&R::number15>("number15"),
    column<&R::number11>("number11"),
    column<&R::valueList, ValueListText>("value_list"),
    column<&R::text4>("text4"),
    column<&R::intSet1, IntSetText>("int_set1"),
    column<&R::details8>("details8"),
    column<&R::text14>("text14"),
    column<&R::number9>("number9"),
    column<&R::number10>("number10"),
};

// The insert below leaves out id, so it binds 12 of these 13 columns.
constexpr Column<ScanResult> kCachedResultColumns[] = {
    column<&ScanResult::value0>("id"),
    column<&ScanResult::requestId>("request_id"),
    column<&ScanResult::code>("code"),
    column<&ScanResult::text1>("text1"),
    column<&ScanResult::number1>("number1"),
    column<&ScanResult::text2>("text2"),
    column<&ScanResult::text3>("text3"),
    column<&ScanResult::text4>("text4"),
    column<&ScanResult::text5>("text5"),
    column<&ScanResult::text6>("text6"),
    column<&ScanResult::text7>("text7"),
    column<&ScanResult::number2>("number2"),
    column<&ScanResult::number3>("number3"),
};

// Each Table keeps a reference to an array of static storage duration. This is what keeps the
// references returned below valid for the life of the program.
constexpr Table<R> kFileTable{kFileColumns};
constexpr Table<R> kBatchTable{kBatchColumns};
constexpr Table<R> kCachedRequestTable{kCachedRequestColumns};
constexpr Table<ScanResult> kCachedResultTable{kCachedResultColumns};

// The insert leaves what the scan sets later to the table's defaults.
constexpr const char *kInsertCachedRequest[] = {
    "request_id", "text1",    "text2",   "data_id",         "number1",         "number2", "text3",
    "number3",    "number4",  "text5",   "text6",           "text7",           "text8",   "number5",
    "text9",      "details7", "flag2",   "text12",          "flag3",           "text13",  "number7",
    "number8",    "text14",   "number9", "number10",        "parent_data_id",  "code1",   "number13",
    "number14",   "download_status",     "download_source", "text16",          "number11", "text4",
    "int_set1"};

// By data id; details1 has its own write, and what only the scan tables or
// the insert set stays.
constexpr const char *kUpdateCachedRequest[] = {
    "data_id",        "number2",         "completion", "verdict",    "request_flag", "int_set2", "number6",
    "text10",         "text11",          "details2",   "details3",   "details4",     "details5", "details6",
    "details7",       "text12",          "flag3",      "text13",     "number7",      "number8",  "text14",
    "number9",        "number10",        "parent_data_id",           "number12",     "code1",    "number13",
    "number14",       "download_status", "download_source",          "text16",       "number15", "number11",
    "value_list",     "details8"};

// The insert's order is not the table's order. With the table order id 0, request_id 1, code 2,
// text1 3, number1 4, text2 5, text3 6, text4 7, text5 8, text6 9, text7 10, number2 11, number3
// 12, its positions come out as 1, 6, 7, 9, 8, 10, 11, 4, 2, 5, 3, 12. The array's order is what
// sets the order of the arguments, so reordering it changes the write.
constexpr const char *kInsertResult[] = {"request_id", "text3",   "text4", "text6", "text5", "text7",
                                         "number2",    "number1", "code",  "text2", "text1", "number3"};

// Each position array has one int per name, in the write's order. The cached request insert and
// update each name 35 columns, and the result insert names 12. The arrays are namespace-scope
// constants because the bindings below keep pointers into them.
constexpr auto kInsertCachedRequestPositions = positionsOf(kCachedRequestTable, kInsertCachedRequest);
constexpr auto kUpdateCachedRequestPositions = positionsOf(kCachedRequestTable, kUpdateCachedRequest);
constexpr auto kInsertResultPositions = positionsOf(kCachedResultTable, kInsertResult);

// Stores only the table's address and the positions' data pointer, plus the count. Both arguments
// must therefore outlive the Binding, which holds here because both are namespace-scope constants.
// Passing a temporary array would leave the pointer dangling.
template <class Record, std::size_t N>
constexpr Binding<Record> binding(const Table<Record> &table, const std::array<int, N> &positions)
{
    return {&table, positions.data(), int(N)};
}

constexpr Binding<R> kInsertCachedRequestBinding = binding(kCachedRequestTable, kInsertCachedRequestPositions);
constexpr Binding<R> kUpdateCachedRequestBinding = binding(kCachedRequestTable, kUpdateCachedRequestPositions);
constexpr Binding<ScanResult> kInsertResultBinding = binding(kCachedResultTable, kInsertResultPositions);

} // namespace

// Each of these accessors returns a reference to a compile-time constant, with no copy and no lazy
// set-up. Callers on any thread may keep the reference for the life of the program.
const Table<ScanRequest> &fileTable()
{
    return kFileTable;
}

const Table<ScanRequest> &batchTable()
{
    return kBatchTable;
}

const Table<ScanRequest> &cachedRequestTable()
{
    return kCachedRequestTable;
}

const Table<ScanResult> &cachedResultTable()
{
    return kCachedResultTable;
}

// The bindings pair a cached table with one write's positions. A name taken out of the table
// therefore has to be taken out of these lists too, because each position is looked up in that
// table.
const Binding<ScanRequest> &insertCachedRequestColumns()
{
    return kInsertCachedRequestBinding;
}

const Binding<ScanRequest> &updateCachedRequestColumns()
{
    return kUpdateCachedRequestBinding;
}

const Binding<ScanResult> &insertResultColumns()
{
    return kInsertResultBinding;
}

} // namespace scandb
} // namespace core
} // namespace vrk
