#include "core/schema/coreschemaconfigupgrader7to8.h"

#include "core/schema/itemwalk.h"

namespace vrk::core {

namespace {
const QString kDlpKey = QStringLiteral("dlp.filescan");
const QString kDlpPrefix = QStringLiteral("dlp.filescan.");
const QString kThresholdKey = QStringLiteral("dlp.filescan.certainty_threshold");

// Sorted keys put every key of the prefix in one run, so the first key at
// or after the prefix answers whether there is any.
bool hasKeyWithPrefix(const QVariantMap &map, const QString &prefix)
{
    const auto first = map.lowerBound(prefix);
    return first != map.constEnd() && first.key().startsWith(prefix);
}

bool dlpOn(const QVariantMap &optionValues)
{
    const auto flag = optionValues.constFind(kDlpKey);
    return flag != optionValues.constEnd() && flag->toBool() && hasKeyWithPrefix(optionValues, kDlpPrefix);
}
} // namespace

QVariantMap CoreSchemaConfigUpgrader7to8::upgrade(QVariantMap configuration) const
{
    itemwalk::editTypeEntry(configuration, itemwalk::kRuleType, [](QVariantMap &entry) {
        QVariant &itemsSlot = entry[itemwalk::kItemsKey];
        QVariantList items = itemwalk::takeList(itemsSlot);
        for (QVariant &slot : items) {
            // Only a rule that changes is rewritten; an element that is not a
            // map stays as it is.
            if (slot.userType() != QMetaType::QVariantMap)
                continue;
            bool on = false;
            bool hasThreshold = false;
            {
                // Scoped so the edit below holds the only share of the map.
                const QVariantMap optionValues = slot.toMap().value(itemwalk::kOptionValuesKey).toMap();
                on = dlpOn(optionValues);
                hasThreshold = optionValues.contains(kThresholdKey);
            }
            if (on == hasThreshold)
                continue;
            QVariantMap rule = itemwalk::takeMap(slot);
            QVariantMap edited = itemwalk::takeMap(rule[itemwalk::kOptionValuesKey]);
            if (on)
                edited.insert(kThresholdKey, QStringLiteral("Low"));
            else
                edited.remove(kThresholdKey);
            rule.insert(itemwalk::kOptionValuesKey, edited);
            slot = rule;
        }
        itemsSlot = items;
    });
    return configuration;
}

} // namespace vrk::core
