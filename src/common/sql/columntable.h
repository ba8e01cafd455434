#pragma once
// Column tables: the columns of a row that a database command answers (or a
// write binds), each declared once with its name in the database, the record
// member it holds and how the two convert. A component reads its rows
// through its table instead of by bare positions.
//
//   struct Request { QString id; qint64 created = 0; };
//   constexpr vrk::sql::Column<Request> kColumns[] = {
//       vrk::sql::column<&Request::id>("request_id"),
//       vrk::sql::column<&Request::created>("created_at"),
//   };
//   constexpr vrk::sql::Table<Request> kTable{kColumns};
//   Request r;
//   kTable.read(row, r);   // row as the command answers it
//
// Positions are those of the declarations; a row is read in one pass with
// no look-up by name, and a write's columns are resolved to positions when
// the program is compiled (positionsOf, Binding).
//
// Thread safety: the tables are constant.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace vrk::sql {

// Conversions between a member and the module's value. Each reads row[at]
// into the member and, when the column is also written, writes the member as
// the module's commands take it.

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

template <class Record>
struct Column
{
    const char *name;
    void (*read)(const QVariantList &row, int at, Record &record);
    // Null for a column that is only read.
    QVariant (*write)(const Record &record);
    // Whether write is set, for tests at compile time: where null-pointer
    // checks are kept (as the undefined-behaviour sanitizer keeps them), a
    // function's address compared with null is no constant expression.
    bool writes;
};

template <class P>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*>
{
    using Record = R;
    using Type = T;
};

template <class As, class T, class = void>
struct Writes : std::false_type
{
};
template <class As, class T>
struct Writes<As, T, std::void_t<decltype(As::write(std::declval<const T &>()))>> : std::true_type
{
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

// A column named name holding member, converted as As says. A conversion
// without write makes a column that is only read.
template <auto member, class As = Plain>
constexpr Column<typename MemberPointer<decltype(member)>::Record> column(const char *name)
{
    using M = MemberPointer<decltype(member)>;
    if constexpr (Writes<As, typename M::Type>::value)
        return {name, &readMember<member, As>, &writeMember<member, As>, true};
    else
        return {name, &readMember<member, As>, nullptr, false};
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
// expression, compilation fails when a name is not one of its columns or
// names a column that is only read.
template <class Record, std::size_t N>
constexpr std::array<int, N> positionsOf(const Table<Record> &table, const char *const (&names)[N])
{
    std::array<int, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const int position = table.indexOf(names[i]);
        if (position < 0)
            throw "not a column of the table";
        if (!table.at(position).writes)
            throw "a column that is only read";
        out[i] = position;
    }
    return out;
}

} // namespace vrk::sql
