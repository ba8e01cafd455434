#include "core/quarantine/quarantinedfile.h"

namespace vrk::core {

namespace {

using F = QuarantinedFile;

// Older readers answered 13 columns, whose last one is not the instance's
// name: the instance is read only from rows that carry all of them.
constexpr int kWholeRow = 14;

template <class As>
struct InWholeRow
{
    template <class T>
    static void read(const QVariantList &row, int at, T &m)
    {
        if (row.size() >= kWholeRow)
            As::read(row, at, m);
    }
};

struct NonZero
{
    static void read(const QVariantList &row, int at, bool &m) { m = row.value(at).toInt() != 0; }
};

struct Low16
{
    static void read(const QVariantList &row, int at, qint16 &m) { m = qint16(row.value(at).toInt()); }
};

// -1 stands for an unknown result, so a row without the column keeps it.
struct Low16OfWide
{
    static void read(const QVariantList &row, int at, qint16 &m)
    {
        if (at < row.size())
            m = qint16(row.at(at).toLongLong());
    }
};

struct CommaList
{
    static void read(const QVariantList &row, int at, QStringList &m)
    {
        m = row.value(at).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
};

using sql::column;

constexpr sql::Column<F> kColumns[] = {
    column<&F::fileId>("file_id"),
    column<&F::text1>("file_name"),
    column<&F::text2>("original_path"),
    column<&F::text3>("sha256"),
    column<&F::text4>("threat_name"),
    column<&F::flag1, NonZero>("password_protected"),
    column<&F::text5>("quarantined_by"),
    column<&F::number1>("quarantined_at"),
    column<&F::text6>("scan_id"),
    column<&F::short2, Low16>("detection_count"),
    column<&F::short1, Low16OfWide>("scan_result"),
    column<&F::cloudIds, CommaList>("cloud_request_ids"),
    column<&F::text7, InWholeRow<sql::Plain>>("instance_name"),
    column<&F::number2, InWholeRow<sql::Plain>>("instance_id"),
};

constexpr sql::Table<F> kTable{kColumns};
static_assert(kTable.size() == kWholeRow);

} // namespace

QuarantinedFile QuarantinedFile::fromRow(const QVariantList &row)
{
    QuarantinedFile file;
    kTable.read(row, file);
    return file;
}

const sql::Table<QuarantinedFile> &QuarantinedFile::columnTable()
{
    return kTable;
}

} // namespace vrk::core
