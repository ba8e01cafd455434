#include "core/quarantine/quarantinedfile.h"

namespace vrk::core {

QuarantinedFile QuarantinedFile::fromRow(const QVariantList &row)
{
    QuarantinedFile file;
    file.fileId = row.value(0).toString();
    file.text1 = row.value(1).toString();
    file.text2 = row.value(2).toString();
    file.text3 = row.value(3).toString();
    file.text4 = row.value(4).toString();
    file.flag1 = row.value(5).toInt() != 0;
    file.text5 = row.value(6).toString();
    file.number1 = row.value(7).toLongLong();
    file.text6 = row.value(8).toString();
    file.short2 = qint16(row.value(9).toInt());
    if (row.size() > 10)
        file.short1 = qint16(row.value(10).toLongLong());
    file.cloudIds = row.value(11).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (row.size() >= 14) {
        file.text7 = row.value(12).toString();
        file.number2 = quint8(row.value(13).toUInt());
    }
    return file;
}

} // namespace vrk::core
