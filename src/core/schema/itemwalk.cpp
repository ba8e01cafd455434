/*
 * Holds the shared keys and helpers that the upgrade steps use. The take helpers move a value out
 * of its slot so that the copy becomes its only owner. readUnsigned turns any QVariant into a
 * quint64 that never wraps, and hasTypeEntry tests for a type's entry without copying "config"
 * when it already holds a map.
 */
#include "core/schema/itemwalk.h"

#include <cmath>

namespace vrk::core::itemwalk {

const QString kConfigKey = QStringLiteral("config");
const QString kItemsKey = QStringLiteral("items");
const QString kOrderKey = QStringLiteral("order");
const QString kOptionValuesKey = QStringLiteral("option_values");
const QString kRuleType = QStringLiteral("policy.rule.rule");
const QString kWorkflowType = QStringLiteral("policy.workflow.workflow");
const QString kZoneType = QStringLiteral("policy.zone.zone");

QVariantMap takeMap(QVariant &slot)
{
    QVariantMap map = slot.toMap();
    // Dropping the slot's share leaves the copy the only owner, so editing it
    // does not copy the map.
    slot = QVariant();
    return map;
}

QVariantList takeList(QVariant &slot)
{
    QVariantList list = slot.toList();
    slot = QVariant();
    return list;
}

quint64 readUnsigned(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        // Qt's own conversion wraps negatives and saturates nothing.
        const double number = value.toDouble();
        // The negated test also rejects NaN, and 2^64 is the first double past the range. For
        // example, 2.4 reads as floor(2.9) = 2, and -0.2 reads as 0.
        if (!(number >= 0.0) || number >= 18446744073709551616.0)
            return 0;
        return quint64(std::floor(number + 0.5));
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::SChar:
    case QMetaType::Char: {
        const qlonglong number = value.toLongLong();
        // Signed types are read as signed first, so -5 becomes 0 instead of a huge unsigned value.
        return number < 0 ? 0 : quint64(number);
    }
    default: {
        bool ok = false;
        const quint64 number = value.toULongLong(&ok);
        // Used for strings and unsigned types; "abc" fails the conversion and reads as 0.
        return ok ? number : 0;
    }
    }
}

bool hasTypeEntry(const QVariantMap &document, const QString &typeKey)
{
    const auto config = document.constFind(kConfigKey);
    if (config == document.constEnd())
        return false;
    // A map is read in place through constData; any other type goes through a converted copy.
    if (config->userType() == QMetaType::QVariantMap)
        return static_cast<const QVariantMap *>(config->constData())->contains(typeKey);
    return config->toMap().contains(typeKey);
}

} // namespace vrk::core::itemwalk
