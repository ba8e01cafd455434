#pragma once
// The columns of the stored scan records, each declared once: its name in
// the database, the record member it holds and how the two convert. The row
// readers of ScanDbPrivate and the arguments of its whole-record writes
// follow from these tables; a test holds them against the statements of the
// dbpg module, where the SQL lives. The tables are those of
// common/sql/columntable.h, with the scan tables' own conversions.
//
//   using namespace vrk::core;
//   ScanRequest r;
//   scandb::cachedRequestTable().read(row, r);   // row as getCachedRequest answers it
//   QVariantList arguments{instanceId};
//   scandb::insertCachedRequestColumns().append(arguments, r);
//
// Thread safety: the tables are constant.

#include "common/sql/columntable.h"
#include "core/scancache/scanrequest.h"

#include <QSet>
#include <QVariant>
#include <QVariantList>

namespace vrk {
namespace core {
namespace scandb {

using sql::Binding;
using sql::Column;
using sql::column;
using sql::Plain;
using sql::positionsOf;
using sql::Table;

// The scan tables store "not known yet" as NULL, which reads as -1; a column
// the row lacks still reads as 0.
struct NullAsMinusOne
{
    static void read(const QVariantList &row, int at, qint64 &m)
    {
        if (at >= row.size())
            m = 0;
        else
            m = row.at(at).isValid() ? row.at(at).toLongLong() : -1;
    }
    static QVariant write(qint64 m) { return m; }
};

// An integer set as the JSON array text the tables keep.
struct IntSetText
{
    static void read(const QVariantList &row, int at, QSet<int> &m)
    {
        m = ScanRequest::intSetFromJson(row.value(at).toString());
    }
    static QVariant write(const QSet<int> &m) { return ScanRequest::intSetToJson(m); }
};

// A value list as JSON array text; an empty text leaves the list as it was.
struct ValueListText
{
    static void read(const QVariantList &row, int at, QVariantList &m)
    {
        ScanRequest::readValueList(row.value(at).toString(), m);
    }
    static QVariant write(const QVariantList &m) { return ScanRequest::valueListToJson(m); }
};

// scan.file as "scan.getFile" answers it, scan.batch as "scan.getBatch"
// does, scan.cached_request as "cached_scan.getCachedRequest" does, and
// scan.cached_result as "cached_scan.insertResult" binds it.
const Table<ScanRequest> &fileTable();
const Table<ScanRequest> &batchTable();
const Table<ScanRequest> &cachedRequestTable();
const Table<ScanResult> &cachedResultTable();

// The whole-record writes' columns after the instance id.
const Binding<ScanRequest> &insertCachedRequestColumns();
const Binding<ScanRequest> &updateCachedRequestColumns();
const Binding<ScanResult> &insertResultColumns();

} // namespace scandb
} // namespace core
} // namespace vrk
