#include "core/schema/workflowformsections.h"

namespace vrk::core::workflowform {

const QString kFormKey = QStringLiteral("workflow_ui");
const QString kIdKey = QStringLiteral("id");
const QString kFieldsKey = QStringLiteral("fields");

namespace {

const QString kOptionValuesKey = QStringLiteral("option_values");

int findById(const QVariantList &entries, const QString &id)
{
    for (int i = 0; i < entries.size(); ++i) {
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
    return item.value(kFormKey).toList().value(position).toMap().value(kFieldsKey).toList();
}

int findField(const QVariantList &fields, const QString &id)
{
    return findById(fields, id);
}

QVariantMap takeMap(QVariant &slot)
{
    QVariantMap map = slot.toMap();
    // Dropping the slot's share lets the caller edit the map without a copy
    // when nothing else holds it.
    slot = QVariant();
    return map;
}

QVariantList takeList(QVariant &slot)
{
    QVariantList list = slot.toList();
    slot = QVariant();
    return list;
}

void addMissingOptionValues(QVariantMap &item, const QString &prefix, const QVariantMap &values)
{
    if (values.isEmpty())
        return;
    QVariant &optionsSlot = item[kOptionValuesKey];
    QVariantMap options = takeMap(optionsSlot);
    for (auto value = values.constBegin(); value != values.constEnd(); ++value) {
        const QString key = prefix + value.key();
        if (!options.contains(key))
            options.insert(key, value.value());
    }
    optionsSlot = std::move(options);
}

} // namespace vrk::core::workflowform
