#pragma once
// Conversion between Qt variants and PostgreSQL's text forms: bound
// parameters on the way in, result cells on the way out (SQL NULL is an
// invalid QVariant both ways).

#include <QByteArray>
#include <QVariant>
#include <QVariantList>

#include <libpq-fe.h>

namespace dbpg {

struct BoundValue
{
    QByteArray data;
    bool null = false;
    bool binary = false;
};

BoundValue bindValue(const QVariant &value);

// All rows of a result, each row a list of column values.
QVariantList resultRows(const PGresult *result);
// The first column's values, one per row (null where a row has no columns).
QVariantList resultFirstColumn(const PGresult *result);

} // namespace dbpg
