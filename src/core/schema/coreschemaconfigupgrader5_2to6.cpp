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
    // Per side the three rows (group flag, size-check flag, size) and their keys.
    QVariant values[2][3];
    QString keys[2][3];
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
    // Each side's keys sit together in key order, so only their run is read.
    QVarLengthArray<Group, 16> groups;
    for (int side = 0; side < 2; ++side) {
        const QString &prefix = kSidePrefixes[side];
        for (auto it = optionValues.lowerBound(prefix); it != optionValues.constEnd() && it.key().startsWith(prefix);
             ++it) {
            QStringRef id;
            const int row = rowOf(it.key(), prefix.size(), id);
            if (row < 0)
                continue;
            Group &group = groupFor(groups, id);
            group.values[side][row] = it.value();
            group.keys[side][row] = it.key();
        }
    }
    if (groups.isEmpty())
        return optionValues;

    QVariantMap converted = optionValues;
    for (const Group &group : groups) {
        for (int side = 0; side < 2; ++side) {
            for (const QString &key : group.keys[side]) {
                if (!key.isNull())
                    converted.remove(key);
            }
        }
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
