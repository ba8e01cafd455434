#pragma once
// Value tests the settings validators share, on variants made from posted
// JSON. Qt turns integral JSON numbers into qlonglong and the others into
// double, so a number may arrive as either.
//
//   int timeout = 0;
//   if (!vrk::rest::toInt32(document.value("timeout"), &timeout) || timeout < 1)
//       return QStringLiteral("timeout");
//
// Thread safety: pure functions.

#include <QMetaType>
#include <QVariant>

#include <cmath>
#include <limits>

namespace vrk::rest {

// A numeric variant of any width; texts, bools, lists, maps and null are not.
inline bool isNumber(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// QVariant::toInt's own rule (" 12" and "+12" pass, 12.7 rounds to 13, true
// is 1), but only for values that fit: Qt converts through 64 bits and
// truncates, so 4294967297 would pass as 1 and 1e20 as 0.
inline bool toInt32(const QVariant &value, int *result = nullptr)
{
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
        // Qt rounds through qRound64, which is undefined outside 64 bits.
        if (!(std::fabs(value.toDouble()) < 1e18))
            return false;
        break;
    case QMetaType::ULongLong:
        if (value.toULongLong() > qulonglong(std::numeric_limits<int>::max()))
            return false;
        break;
    default:
        break;
    }
    bool ok = false;
    const qlonglong wide = value.toLongLong(&ok);
    if (!ok || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return false;
    if (result)
        *result = int(wide);
    return true;
}

} // namespace vrk::rest
