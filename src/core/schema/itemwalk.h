#pragma once
// What the core's upgrade steps share: finding one item type's entry under
// "config", editing its items one by one, and reading values the way every
// step reads them.
//
//   forEachItem(document, QStringLiteral("policy.rule.rule"),
//               [](QVariantMap &rule) { rule.insert(QStringLiteral("cert"), QStringLiteral("None")); });
//
// A document that lacks "config" or the type's entry is left alone: the
// store keeps the current items of a type a document does not mention, so
// an entry made up here would wipe them. An entry that exists but has the
// wrong shape reads as empty and is written back in the converted form.
//
// Values are taken out of their container before they are edited and put
// back afterwards, so a document the step owns alone is edited in place
// instead of being copied level by level.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <utility>

namespace vrk::core::itemwalk {

extern const QString kConfigKey;
extern const QString kItemsKey;
extern const QString kOrderKey;
extern const QString kOptionValuesKey;
extern const QString kRuleType;
extern const QString kWorkflowType;
extern const QString kZoneType;

// The value as a map (a non-map gives an empty one); the slot is left null.
QVariantMap takeMap(QVariant &slot);
// The value as a list (a non-list gives an empty one); the slot is left null.
QVariantList takeList(QVariant &slot);

// An unsigned 64-bit reading that never wraps: a negative, out-of-range or
// unconvertible value reads as 0; a fractional number is rounded.
quint64 readUnsigned(const QVariant &value);

// Whether the document's "config", read as a map, has an entry for the type.
bool hasTypeEntry(const QVariantMap &document, const QString &typeKey);

// Calls edit(QVariantMap &entry) on the type's entry read as a map and
// writes the entry back, when the document has one; otherwise does nothing.
template <class Edit>
void editTypeEntry(QVariantMap &document, const QString &typeKey, Edit &&edit)
{
    if (!hasTypeEntry(document, typeKey))
        return;
    QVariant &configSlot = document[kConfigKey];
    QVariantMap config = takeMap(configSlot);
    QVariant &entrySlot = config[typeKey];
    QVariantMap entry = takeMap(entrySlot);
    edit(entry);
    entrySlot = std::move(entry);
    configSlot = std::move(config);
}

// Calls edit(QVariantMap &item) on every element of the type's "items", in
// order; an element that is not a map is edited as an empty map. "items" is
// written back as a list even when it was missing.
template <class Edit>
void forEachItem(QVariantMap &document, const QString &typeKey, Edit &&edit)
{
    editTypeEntry(document, typeKey, [&edit](QVariantMap &entry) {
        QVariant &itemsSlot = entry[kItemsKey];
        QVariantList items = takeList(itemsSlot);
        for (QVariant &slot : items) {
            QVariantMap item = takeMap(slot);
            edit(item);
            slot = std::move(item);
        }
        itemsSlot = std::move(items);
    });
}

} // namespace vrk::core::itemwalk
