#pragma once
// What the engine steps of the workflow template chain share: finding a
// section of a template's option form ("workflow_ui") by its id, editing its
// "fields" with every level written back, and adding engine option values
// that a template lacks.
//
//   const int position = workflowform::findSection(copy, QStringLiteral("ds"));
//   if (position >= 0)
//       workflowform::editSectionFields(copy, position, [&](QVariantList &fields) { fields.prepend(field); });
//
// Missing or misshapen levels read as empty. A lookup never writes, so a
// template the step leaves alone comes out exactly as it went in. The item
// edited is the step's own copy; values are taken out of their container
// before the edit, so only the levels on the way to the section are copied
// and the rest stays shared with the step's input.

#include "core/schema/itemwalk.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <utility>

namespace vrk::core::workflowform {

extern const QString kFormKey;
extern const QString kIdKey;
extern const QString kFieldsKey;

// Position of the first section of the item's form whose "id" reads as id;
// -1 when there is none.
int findSection(const QVariantMap &item, const QString &id);

// The "fields" of the section at position, read as a list.
QVariantList sectionFields(const QVariantMap &item, int position);

// Position of the first entry of fields whose "id" reads as id; -1 when
// there is none.
int findField(const QVariantList &fields, const QString &id);

// The value as a map or a list (another type gives an empty one); the slot
// is left null so that the result is its only owner.
using itemwalk::takeList;
using itemwalk::takeMap;

// Calls edit(QVariantList &fields) on the "fields" of the section at
// position, which findSection returned for this item, and writes the
// fields, the section and the form back.
template <class Edit>
void editSectionFields(QVariantMap &item, int position, Edit &&edit)
{
    QVariant &formSlot = item[kFormKey];
    QVariantList form = takeList(formSlot);
    QVariant &sectionSlot = form[position];
    QVariantMap section = takeMap(sectionSlot);
    QVariant &fieldsSlot = section[kFieldsKey];
    QVariantList fields = takeList(fieldsSlot);
    edit(fields);
    fieldsSlot = std::move(fields);
    sectionSlot = std::move(section);
    formSlot = std::move(form);
}

// Inserts each entry of values under prefix + its name into the item's
// "option_values" where that key has no value yet; a value the template
// holds stays, whatever its type. Nothing is written when values is empty.
void addMissingOptionValues(QVariantMap &item, const QString &prefix, const QVariantMap &values);

} // namespace vrk::core::workflowform
