#pragma once
// One quarantined file as the quarantine's read commands answer it: a row
// of 14 columns (13 from older readers), whose meaning the database module
// documents with its tables.
//
//   const QuarantinedFile file = QuarantinedFile::fromRow(rows.first().toList());
//   if (file.cloudIds.size() < 3) send(file.fileId);
//
// A plain value; copy it freely.

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector>

namespace vrk::core {

struct QuarantinedFile
{
    QString fileId;           // column 0
    QString text1;            // 1
    QString text2;            // 2
    QString text3;            // 3
    QString text4;            // 4
    bool flag1 = false;       // 5, not 0
    qint64 number1 = 0;       // 7
    QString text5;            // 6
    QString text6;            // 8
    qint16 short1 = -1;       // 10, low 16 bits of a 64-bit read
    qint16 short2 = 0;        // 9, low 16 bits
    QStringList sandboxIds;   // no read fills it
    QStringList cloudIds;     // 11, split at ","
    QString text7;            // 12, only in rows of 14 columns or more
    quint8 number2 = 0;       // 13, likewise

    // A record read from one row; column 11 is split at "," with empty parts
    // dropped. Missing columns leave their defaults.
    static QuarantinedFile fromRow(const QVariantList &row);
};

using QuarantinedFiles = QVector<QuarantinedFile>;

} // namespace vrk::core
