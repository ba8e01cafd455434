/*
 * Blocks over single items and pages of the configuration store. Each execute reads its options,
 * calls one store() method, and on success either writes what was read under "output" or just
 * returns true. Reads pass every item or page through SchemaConfig masking, and items are then
 * trimmed by keepKeys to the "keys" list. A bad or missing id and a missing item or page fail with
 * "404", a failed change fails with the store's error text, and a malformed reorder body fails
 * with no text.
 */
#include "extensions/workflowblocks/itemblocks.h"

#include "common/schemaconfig/schemaconfig.h"

#include <cmath>
#include <limits>

namespace vrk::workflowblocks {

using namespace workflow;

namespace {
const QString kOutput = QStringLiteral("output");
const QString kType = QStringLiteral("type");
const QString kId = QStringLiteral("id");
const QString kKeys = QStringLiteral("keys");
const QString kUser = QStringLiteral("user");
const QString kItem = QStringLiteral("item");
const QString kModification = QStringLiteral("modification");
const QString kValues = QStringLiteral("values");
const QString kNotFound = QStringLiteral("404");

// An integral JSON number within [low, high].
bool wholeNumber(const QVariant &value, double low, double high, double *number)
{
    switch (int(value.type())) {
    case QVariant::Int:
    case QVariant::UInt:
    case QVariant::LongLong:
    case QVariant::ULongLong:
    case QVariant::Double:
        break;
    default:
        return false;
    }
    *number = value.toDouble();
    // isfinite drops NaN and infinities, and the trunc test drops fractions: 3.0 passes, 3.5
    // fails, and -1 fails against the id's low bound of 0.
    return std::isfinite(*number) && std::trunc(*number) == *number && *number >= low && *number <= high;
}
} // namespace

ListItems::ListItems(WorkflowContext *context)
    : StoreBlock(context)
{
    declareKey(kOutput, QStringLiteral("context key for the items"), false);
    declareValue(kType, QStringLiteral("item type"), TypeText, false);
    declareValue(kKeys, QStringLiteral("top-level keys to keep, comma separated"), TypeString, true);
}

bool ListItems::execute()
{
    bool ok = false;
    QVariantList items = store().listItems(option(kType).toString(), &ok);
    // When listItems reports not ok, the block fails with "404" instead of answering with an empty
    // list.
    if (!ok)
        return fail(kNotFound);
    // A reply never carries a stored secret, whoever reads it.
    const QStringList names = keys();
    // Masking comes before keepKeys, and every item is masked, whatever "keys" asks for.
    for (QVariant &item : items)
        item = keepKeys(schemaconfig::SchemaConfig::maskedItem(item.toMap()), names);
    setOutput(items);
    return true;
}

GetItem::GetItem(WorkflowContext *context)
    : StoreBlock(context)
{
    declareKey(kOutput, QStringLiteral("context key for the item"), false);
    declareValue(kId, QStringLiteral("item id"), TypeNumber, false);
    declareValue(kType, QStringLiteral("item type"), TypeText, false);
    declareValue(kKeys, QStringLiteral("top-level keys to keep, comma separated"), TypeString, true);
}

bool GetItem::execute()
{
    quint64 id = 0;
    // An id that itemId cannot take fails exactly as an absent item does.
    if (!itemId(&id))
        return fail(kNotFound);
    const QVariantMap item = store().getItem(option(kType).toString(), id);
    // An empty map is taken as an absent item.
    if (item.isEmpty())
        return fail(kNotFound);
    setOutput(keepKeys(schemaconfig::SchemaConfig::maskedItem(item), keys()));
    return true;
}

CreateItem::CreateItem(WorkflowContext *context)
    : StoreBlock(context)
{
    declareValue(kItem, QStringLiteral("the new item"), TypeMap, false);
    declareValue(kType, QStringLiteral("item type"), TypeText, false);
    declareKey(kOutput, QStringLiteral("context key for the new item's id"), true);
    declareValue(kUser, QStringLiteral("user named in the audit records"), TypeString, true);
}

bool CreateItem::execute()
{
    quint64 id = 0;
    bool done = false;
    QString error;
    store().createItem(option(kType).toString(), option(kItem).toMap(), user(), &id, &done, &error);
    // Only the done flag decides success; id is looked at only after it.
    if (!done)
        return fail(error);
    // isValid tells whether the optional "output" key was given at all.
    if (option(kOutput).isValid())
        setOutput(QVariant::fromValue(id));
    return true;
}

ModifyItem::ModifyItem(WorkflowContext *context)
    : StoreBlock(context)
{
    declareValue(kModification, QStringLiteral("the changed values"), TypeMap, false);
    declareValue(kId, QStringLiteral("item id"), TypeNumber, false);
    declareValue(kType, QStringLiteral("item type"), TypeText, false);
    declareValue(kUser, QStringLiteral("user named in the audit records"), TypeString, true);
}

bool ModifyItem::execute()
{
    quint64 id = 0;
    if (!itemId(&id))
        return fail(kNotFound);
    bool done = false;
    QString error;
    store().modifyItem(option(kType).toString(), id, option(kModification).toMap(), user(), &done, &error);
    return done || fail(error);
}

DeleteItem::DeleteItem(WorkflowContext *context)
    : StoreBlock(context)
{
    declareValue(kId, QStringLiteral("item id"), TypeNumber, false);
    declareValue(kType, QStringLiteral("item type"), TypeText, false);
    declareValue(kUser, QStringLiteral("user named in the audit records"), TypeString, true);
}

bool DeleteItem::execute()
{
    quint64 id = 0;
    if (!itemId(&id))
        return fail(kNotFound);
    bool done = false;
    QString error;
    store().deleteItem(option(kType).toString(), id, user(), &done, &error);
    return done || fail(error);
}

ReorderItem::ReorderItem(WorkflowContext *context)
    : StoreBlock(context)
{
    declareValue(kModification, QStringLiteral("{\"id\": item id, \"delta\": positions to move}"), TypeMap, false);
    declareValue(kType, QStringLiteral("item type"), TypeText, false);
    declareValue(kUser, QStringLiteral("user named in the audit records"), TypeString, true);
}

bool ReorderItem::execute()
{
    const QVariantMap modification = option(kModification).toMap();
    double id = 0;
    double delta = 0;
    // Ids above 2^53 cannot arrive exactly as JSON numbers anyway. A body
    // of the wrong shape is the request's fault, not the type's: "INVALID"
    // would tell the client that rules keep no order.
    if (!wholeNumber(modification.value(kId), 0, 9007199254740992.0, &id)
        || !wholeNumber(modification.value(QStringLiteral("delta")), std::numeric_limits<int>::min(),
                        std::numeric_limits<int>::max(), &delta))
        return fail(QString());
    bool done = false;
    QString error;
    // The casts lose nothing, since wholeNumber has bounded both values: id 42.0 becomes 42, delta
    // -3.0 becomes -3, and a delta of 2^31 was already refused.
    store().reorderItem(option(kType).toString(), quint64(id), int(delta), user(), &done, &error);
    return done || fail(error);
}

GetPage::GetPage(WorkflowContext *context)
    : StoreBlock(context)
{
    declareKey(kOutput, QStringLiteral("context key for the page's values"), false);
    declareValue(kId, QStringLiteral("page name"), TypeText, false);
}

bool GetPage::execute()
{
    QVariantMap values;
    store().getPage(option(kId).toString(), &values);
    // An empty map stands for a missing page, so a page with no values at all also fails with
    // "404".
    if (values.isEmpty())
        return fail(kNotFound);
    // maskedValues does for a page's values what maskedItem does for items.
    setOutput(schemaconfig::SchemaConfig::maskedValues(values));
    return true;
}

ModifyPage::ModifyPage(WorkflowContext *context)
    : StoreBlock(context)
{
    declareValue(kValues, QStringLiteral("the page's new values"), TypeMap, false);
    declareValue(kId, QStringLiteral("page name"), TypeText, false);
    declareValue(kUser, QStringLiteral("user named in the audit records"), TypeString, true);
}

bool ModifyPage::execute()
{
    bool done = false;
    QString error;
    // Unlike the item blocks, no id check comes first: the page name goes to the store as written.
    store().modifyPage(option(kId).toString(), option(kValues).toMap(), user(), &done, &error);
    return done || fail(error);
}

} // namespace vrk::workflowblocks
