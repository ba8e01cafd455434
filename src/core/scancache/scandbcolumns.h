#pragma once
// The columns of the stored scan records, each declared once: its name in
// the database, the record member it holds and how the two convert. The row
// readers of ScanDbPrivate and the arguments of its whole-record writes
// follow from these tables; a test holds them against the statements of the
// dbpg module, where the SQL lives.
//
//   using namespace vrk::core;
//   ScanRequest r;
//   scandb::cachedRequestTable().read(row, r);   // row as getCachedRequest answers it
//   QVariantList arguments{instanceId};
//   scandb::insertCachedRequestColumns().append(arguments, r);
//
// Positions are those of the declarations; a row is read in one pass with
// no look-up by name, and a write's columns are resolved to positions when
// the program is compiled.
//
// Thread safety: the tables are constant.

#include "core/scancache/scanrequest.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <array>
#include <cstddef>
#include <type_traits>

namespace vrk {
namespace core {
namespace scandb {

// Conversions between a member and the module's value. Each reads row[at]
// into the member and writes the member as the module's commands take it.

// Qt's own conversion to the member's type. Flags and codes go as 8-bit
// numbers: the statements compare them or widen them themselves.
struct Plain
{
    static void read(const QVariantList &row, int at, QString &m) { m = row.value(at).toString(); }
    static void read(const QVariantList &row, int at, bool &m) { m = row.value(at).toBool(); }
    static void read(const QVariantList &row, int at, quint64 &m) { m = row.value(at).toULongLong(); }
    static void read(const QVariantList &row, int at, qint64 &m) { m = row.value(at).toLongLong(); }
    static void read(const QVariantList &row, int at, quint32 &m) { m = row.value(at).toUInt(); }
    static void read(const QVariantList &row, int at, qint32 &m) { m = row.value(at).toInt(); }
    static void read(const QVariantList &row, int at, quint16 &m) { m = quint16(row.value(at).toUInt()); }
    static void read(const QVariantList &row, int at, quint8 &m) { m = quint8(row.value(at).toUInt()); }
    template <class E, class = std::enable_if_t<std::is_enum<E>::value>>
    static void read(const QVariantList &row, int at, E &m)
    {
        m = E(row.value(at).toInt());
    }

    static QVariant write(const QString &m) { return m; }
    static QVariant write(bool m) { return QVariant::fromValue(quint8(m ? 1 : 0)); }
    template <class T>
    static QVariant write(T m)
    {
        if constexpr (std::is_enum<T>::value)
            return QVariant::fromValue(quint8(quint32(m)));
        else
            return QVariant::fromValue(m);
    }
};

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

template <class Record>
struct Column
{
    const char *name;
    void (*read)(const QVariantList &row, int at, Record &record);
    QVariant (*write)(const Record &record);
};

template <class P>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*>
{
    using Record = R;
};

template <auto member, class As>
void readMember(const QVariantList &row, int at, typename MemberPointer<decltype(member)>::Record &record)
{
    As::read(row, at, record.*member);
}

template <auto member, class As>
QVariant writeMember(const typename MemberPointer<decltype(member)>::Record &record)
{
    return As::write(record.*member);
}

// A column named name holding member, converted as As says.
template <auto member, class As = Plain>
constexpr Column<typename MemberPointer<decltype(member)>::Record> column(const char *name)
{
    return {name, &readMember<member, As>, &writeMember<member, As>};
}

constexpr bool sameName(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The columns of one table, in the order its read statement answers them
// (or, for a table nothing reads, its write binds them).
template <class Record>
class Table
{
public:
    template <std::size_t N>
    constexpr Table(const Column<Record> (&columns)[N]) : m_columns(columns), m_size(int(N))
    {
    }
    template <std::size_t N>
    constexpr Table(const std::array<Column<Record>, N> &columns) : m_columns(columns.data()), m_size(int(N))
    {
    }

    constexpr int size() const { return m_size; }
    constexpr const Column<Record> &at(int i) const { return m_columns[i]; }

    // -1 for a name the table does not declare.
    constexpr int indexOf(const char *name) const
    {
        for (int i = 0; i < m_size; ++i) {
            if (sameName(m_columns[i].name, name))
                return i;
        }
        return -1;
    }

    // Every column from its place in the row; one the row lacks reads as
    // its conversion reads a missing value.
    void read(const QVariantList &row, Record &record) const
    {
        for (int i = 0; i < m_size; ++i)
            m_columns[i].read(row, i, record);
    }

    QStringList names() const
    {
        QStringList out;
        for (int i = 0; i < m_size; ++i)
            out << QLatin1String(m_columns[i].name);
        return out;
    }

private:
    const Column<Record> *m_columns;
    int m_size;
};

// Columns of a table that one write binds, in the order of its parameters.
template <class Record>
struct Binding
{
    const Table<Record> *table;
    const int *positions;
    int size;

    void append(QVariantList &arguments, const Record &record) const
    {
        arguments.reserve(arguments.size() + size);
        for (int i = 0; i < size; ++i)
            arguments.append(table->at(positions[i]).write(record));
    }

    QStringList names() const
    {
        QStringList out;
        for (int i = 0; i < size; ++i)
            out << QLatin1String(table->at(positions[i]).name);
        return out;
    }
};

// The names' positions in the table, for a Binding; as a constant
// expression, compilation fails when a name is not one of its columns.
template <class Record, std::size_t N>
constexpr std::array<int, N> positionsOf(const Table<Record> &table, const char *const (&names)[N])
{
    std::array<int, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const int position = table.indexOf(names[i]);
        if (position < 0)
            throw "not a column of the table";
        out[i] = position;
    }
    return out;
}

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
