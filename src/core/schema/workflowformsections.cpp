/*
 * Implements the form lookups and the option-value fill shared by the engine steps. The lookups
 * only read copies of the item's levels. addMissingOptionValues writes through the take helpers,
 * so only "option_values" is detached.
 */
#include "core/schema/workflowformsections.h"

namespace vrk::core::workflowform {

const QString kFormKey = QStringLiteral("workflow_ui");
const QString kIdKey = QStringLiteral("id");
const QString kFieldsKey = QStringLiteral("fields");

namespace {

int findById(const QVariantList &entries, const QString &id)
{
    for (int i = 0; i < entries.size(); ++i) {
        // The first match wins; an entry that is not a map reads as an empty map.
        if (entries.at(i).toMap().value(kIdKey).toString() == id)
            return i;
    }
    return -1;
}

} // namespace

int findSection(const QVariantMap &item, const QString &id)
{
    return findById(item.value(kFormKey).toList(), id);
}

QVariantList sectionFields(const QVariantMap &item, int position)
{
    // QList::value returns a default for a position out of range, so a bad position yields an
    // empty list instead of a crash.
    return item.value(kFormKey).toList().value(position).toMap().value(kFieldsKey).toList();
}

int findField(const QVariantList &fields, const QString &id)
{
    return findById(fields, id);
}

void addMissingOptionValues(QVariantMap &item, const QString &prefix, const QVariantMap &values)
{
    // The early return keeps "option_values" from being created on an item that had none.
    if (values.isEmpty())
        return;
    QVariant &optionsSlot = item[itemwalk::kOptionValuesKey];
    QVariantMap options = takeMap(optionsSlot);
    for (auto value = values.constBegin(); value != values.constEnd(); ++value) {
        const QString key = prefix + value.key();
        // Existing keys win: a template holding "ds.x" as false keeps false.
        if (!options.contains(key))
            options.insert(key, value.value());
    }
    optionsSlot = std::move(options);
}

} // namespace vrk::core::workflowform
