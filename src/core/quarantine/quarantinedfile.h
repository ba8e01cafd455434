#pragma once
// One quarantined file as the quarantine's read commands answer it: a row
// of 14 columns (13 from older readers), whose meaning the database module
// documents with its tables. Each field's column is named once, in the
// column table; rows are read through it.
//
//   const QuarantinedFile file = QuarantinedFile::fromRow(rows.first().toList());
//   if (file.cloudIds.size() < 3) send(file.fileId);
//
// A plain value; copy it freely.

#include "common/sql/columntable.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector>

namespace vrk::core {

struct QuarantinedFile
{
    QString fileId;
    QString text1;
    QString text2;
    QString text3;
    QString text4;
    bool flag1 = false;       // the column is not 0
    qint64 number1 = 0;
    QString text5;
    QString text6;
    qint16 short1 = -1;       // low 16 bits of a 64-bit read; a row without it keeps -1
    qint16 short2 = 0;        // low 16 bits
    QStringList sandboxIds;   // no read fills it
    QStringList cloudIds;     // split at ","
    QString text7;            // only in rows of 14 columns or more
    quint8 number2 = 0;       // likewise

    // A record read from one row through columnTable(); the cloud request
    // ids are split at "," with empty parts dropped. Missing columns leave
    // their defaults.
    static QuarantinedFile fromRow(const QVariantList &row);

    // The columns in the order the read commands answer them.
    static const sql::Table<QuarantinedFile> &columnTable();
};

using QuarantinedFiles = QVector<QuarantinedFile>;

} // namespace vrk::core
