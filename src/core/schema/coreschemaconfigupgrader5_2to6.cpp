#include "core/schema/coreschemaconfigupgrader5_2to6.h"

#include "core/schema/itemwalk.h"

#include <QVarLengthArray>

namespace vrk::core {

namespace {
const QString kSidePrefixes[2] = {QStringLiteral("blacklist.filegroup."), QStringLiteral("whitelist.filegroup.")};
// What follows "<prefix><group id>." in the three 5.2 rows of one side.
const QString kRowSuffixes[3] = {QStringLiteral("grouprow.group"), QStringLiteral("grouprow.group.size_check"),
                                 QStringLiteral("grouprow.group.size_check.size")};
const QString kTypesSuffix = QStringLiteral(".types");
const QString kGroupSuffix = QStringLiteral(".group");
const QString kTypeKey = QStringLiteral("type");
const QString kSizeCheckKey = QStringLiteral("size_check");
const QString kSizeKey = QStringLiteral("size_check.size");
const QString kAllTypes = QStringLiteral("ALL");

struct Group
{
    QStringRef id;
    // Per side the three rows: group flag, size-check flag, size.
    QVariant values[2][3];
};

Group &groupFor(QVarLengthArray<Group, 16> &groups, const QStringRef &id)
{
    for (Group &group : groups) {
        if (group.id == id)
            return group;
    }
    groups.append(Group());
    groups.last().id = id;
    return groups.last();
}

// Which of the three rows a key is, or -1; fills in the group id.
int rowOf(const QString &key, int prefixLength, QStringRef &id)
{
    const int dot = key.indexOf(QLatin1Char('.'), prefixLength);
    if (dot <= prefixLength)
        return -1;
    const QStringRef rest = key.midRef(dot + 1);
    for (int row = 0; row < 3; ++row) {
        if (rest == kRowSuffixes[row]) {
            id = key.midRef(prefixLength, dot - prefixLength);
            return row;
        }
    }
    return -1;
}
} // namespace

QVariantMap convertFileGroups(QVariantMap optionValues)
{
    // Read through a const view: a non-const lookup would copy a map shared
    // with the caller's document before anything changes.
    const QVariantMap &input = optionValues;
    // Each side's keys sit together in key order, so only their run is read.
    QVarLengthArray<Group, 16> groups;
    for (int side = 0; side < 2; ++side) {
        const QString &prefix = kSidePrefixes[side];
        for (auto it = input.lowerBound(prefix); it != input.constEnd() && it.key().startsWith(prefix); ++it) {
            QStringRef id;
            const int row = rowOf(it.key(), prefix.size(), id);
            if (row < 0)
                continue;
            Group &group = groupFor(groups, id);
            group.values[side][row] = it.value();
        }
    }
    if (groups.isEmpty())
        return optionValues;

    // Built afresh in key order rather than copied and thinned out: the input
    // is usually shared with the caller's document, so a copy would copy
    // every row only to drop the old ones again.
    QVariantMap converted;
    for (auto it = input.constBegin(); it != input.constEnd(); ++it) {
        const QString &key = it.key();
        const int side = key.startsWith(kSidePrefixes[0]) ? 0 : key.startsWith(kSidePrefixes[1]) ? 1 : -1;
        QStringRef id;
        if (side >= 0 && rowOf(key, kSidePrefixes[side].size(), id) >= 0)
            continue;
        converted.insert(converted.constEnd(), key, it.value());
    }
    for (const Group &group : groups) {
        for (int side = 0; side < 2; ++side) {
            const bool on = group.values[side][0].toBool();
            const bool sizeCheck = group.values[side][1].toBool();
            const quint64 size = itemwalk::readUnsigned(group.values[side][2]);
            if (!on && !sizeCheck && size == 0)
                continue;
            const QString groupKey = kSidePrefixes[side] + group.id + kGroupSuffix;
            QVariantMap type;
            type.insert(kTypeKey, kAllTypes);
            type.insert(kSizeCheckKey, sizeCheck);
            type.insert(kSizeKey, size);
            converted.insert(groupKey, on);
            converted.insert(groupKey + kTypesSuffix, QVariantList{type});
        }
    }
    return converted;
}

QVariantMap CoreSchemaConfigUpgrader5_2to6::upgrade(QVariantMap configuration) const
{
    const auto convert = [](QVariantMap &item) {
        QVariant &slot = item[itemwalk::kOptionValuesKey];
        slot = convertFileGroups(itemwalk::takeMap(slot));
    };
    itemwalk::forEachItem(configuration, itemwalk::kRuleType, convert);
    itemwalk::forEachItem(configuration, itemwalk::kWorkflowType, convert);
    return configuration;
}

} // namespace vrk::core
