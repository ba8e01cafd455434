/*
 * Checks configuration documents, single items and page values against the schema, and fills a
 * Configuration from a document that passes. validateConfiguration drives the whole check. It
 * refuses a missing or too-new version and upgrades an older one. It then matches each config
 * entry by configKey to an item type or a page, reads and normalises item ids, checks active items
 * through validateItem and page values through validateValues, and records items, pref hashes,
 * order and values. While m_repairCount is above zero, an item refused with named fields is
 * reverted to the default configuration's values rather than refusing the document.
 */
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfig_p.h"

#include "common/audit/auditlog.h"
#include "common/base/exception.h"
#include "common/base/jsonvalue.h"
#include "common/log/logger.h"
#include "common/schemaconfig/schemaconfigupgrader.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QStringList>

#include <cmath>
#include <utility>

namespace vrk::schemaconfig {

using namespace detail;

namespace {

// Matched anywhere inside an option key, not only as the whole key, by advancedSettingHash.
const QString kAdvancedSetting = QStringLiteral("ds.advanced_setting");

// The text inside the Exception thrown for a refused item or page; validateConfiguration passes
// the item type's or the page's name as type.
QString invalidItem(const QString &type, const QString &error)
{
    return QStringLiteral("Invalid item for type: %1, error: %2").arg(type, error);
}

// A document of the wrong shape is refused whole: read leniently, a
// non-list "items" would be an empty list and the type's items gone.
Exception invalidShape(const QString &where, const char *what)
{
    return Exception(QStringLiteral("Invalid configuration: %1: %2").arg(where, QLatin1String(what)));
}

} // namespace

namespace detail {

// Reads a non-negative whole number into id. Integer types pass unless negative; a double passes
// only when whole and below 2^64, so 3.0 gives 3 while 3.5, -1.0 and NaN are refused (NaN fails
// the >= test). A text passes only when texts is set and it starts with a digit, so a sign or a
// leading space is refused. Any other type, bool included, is refused. On a refused text, id may
// already hold the converted value.
bool readId(const QVariant &value, bool texts, quint64 *id)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        if (value.toLongLong() < 0)
            return false;
        *id = quint64(value.toLongLong());
        return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        *id = value.toULongLong();
        return true;
    case QMetaType::Double: {
        const double number = value.toDouble();
        // 2^64 itself is the first double out of range.
        if (!(number >= 0 && number < 18446744073709551616.0) || std::trunc(number) != number)
            return false;
        *id = quint64(number);
        return true;
    }
    case QMetaType::QString: {
        if (!texts)
            return false;
        const QString text = value.toString();
        bool ok = false;
        *id = text.toULongLong(&ok);
        // The empty check comes before at(0), so at(0) never reads an empty text.
        return ok && !text.isEmpty() && text.at(0).isDigit();
    }
    default:
        return false;
    }
}

// An item without an id reads as id 1, but only from a stored document; a posted one must carry
// its id. Ids written as texts are also accepted only from stored documents. Any id read must
// still pass inItemIdRange.
bool readItemId(const QVariantMap &item, SchemaConfig::DocumentSource source, quint64 *id)
{
    const bool stored = source == SchemaConfig::DocumentSource::Stored;
    const auto value = item.constFind(kId);
    if (value == item.constEnd()) {
        *id = 1;
        return stored;
    }
    return readId(*value, stored, id) && inItemIdRange(*id);
}

} // namespace detail

namespace {

// The hash of "{\n}\n": what every item without advanced settings gets.
const QString &emptyAdvancedSettingHash()
{
    // Computed on first use only; C++ makes the initialisation of a function-local static
    // thread-safe.
    static const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("{\n}\n"), QCryptographicHash::Sha256).toHex());
    return hash;
}

// A value as a log line may show it: all of it masked under a secret key,
// else the secrets inside it.
QVariant maskedUnder(const QString &key, const QVariant &value)
{
    QVariant masked = value;
    audit::maskUserValue(key, masked);
    return masked;
}

// An item named as a reader of the document finds it: by its name when it
// has one, else by its place in the list.
QString itemLabel(const QVariantMap &item, int index)
{
    const QVariant name = item.value(kName);
    // A name that is not a text, or is empty, falls back to the place in the list, as "items[2]".
    if (name.userType() == QMetaType::QString && !name.toString().isEmpty())
        return QStringLiteral("item \"%1\"").arg(name.toString());
    return QStringLiteral("items[%1]").arg(index);
}

// A value as the document's JSON writes it, secrets masked: the id "3" and
// the id 3 read apart.
QString jsonText(const QVariant &value)
{
    // QJsonDocument holds only an object or an array, so the value is wrapped in a one-element
    // array and mid cuts off the brackets. For example, the text id "3" is written ["3"] and comes
    // back as "3" with its quotes, while the number 3 comes back as 3.
    const QJsonArray wrapped{QJsonValue::fromVariant(audit::maskedSensitiveKeys(value))};
    const QByteArray array = QJsonDocument(wrapped).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// Builds the refusal for an id that readItemId did not accept. A missing id gets its own text,
// since only a posted document is refused for lacking one.
Exception invalidItemId(const QString &key, const QVariantMap &item, int index)
{
    const auto id = item.constFind(kId);
    if (id == item.constEnd())
        return Exception(QStringLiteral("Invalid configuration: %1: %2 has no id").arg(key, itemLabel(item, index)));
    // In one pass: a name may hold "%4" itself.
    const QString largest = QString::number(SchemaConfig::kLargestItemId);
    return Exception(QStringLiteral("Invalid configuration: %1: %2 has id %3, not a whole number from 1 to %4")
                         .arg(key, itemLabel(item, index), jsonText(*id), largest));
}

} // namespace

// Returns a copy of m_schema whose config part has each generator's output under the generator's
// key, replacing a stored entry of that key. With onlyConfig set, the result holds only that
// config part. Every call runs every generator again.
QVariantMap SchemaConfig::getSchema(bool onlyConfig) const
{
    QVariantMap schema = m_schema;
    QVariantMap config = schema.value(kConfig).toMap();
    for (auto generator = m_generators.constBegin(); generator != m_generators.constEnd(); ++generator)
        config.insert(generator.key(), generator.value()->generate());
    if (onlyConfig)
        return QVariantMap{{kConfig, config}};
    schema.insert(kConfig, config);
    return schema;
}

// Digests only the option values whose key contains kAdvancedSetting. The result is the SHA-256 of
// their JSON as a lowercase hex text. Items with none share the fixed hash of the empty object.
QString SchemaConfig::advancedSettingHash(const QVariantMap &item)
{
    const QVariantMap options = item.value(kOptionValues).toMap();
    QVariantMap advanced;
    for (auto option = options.constBegin(); option != options.constEnd(); ++option) {
        if (option.key().contains(kAdvancedSetting))
            advanced.insert(option.key(), option.value());
    }
    if (advanced.isEmpty())
        return emptyAdvancedSettingHash();
    // toJson writes the indented form by default, and QJsonObject keeps its keys sorted. Equal
    // settings therefore give the same text and the same digest.
    const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(advanced)).toJson();
    // Read back as Latin-1 before hashing: a non-ASCII character is thus
    // encoded twice, and stored digests depend on it.
    const QByteArray hashed = QString::fromLatin1(json).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(hashed, QCryptographicHash::Sha256).toHex());
}

// This overload builds the schema's config part itself, running the generators on each call.
// Checking many items should use the overload that takes schemaConfig.
bool SchemaConfig::validateItem(const QString &type, QVariantMap item, QString &errorMessage,
                                QVariantList *invalidFields, const Configuration &configuration) const
{
    return validateItem(type, std::move(item), errorMessage, invalidFields, configuration,
                        getSchema(true).value(kConfig).toMap());
}

// An unknown type answers kNotFound. Otherwise the item is preprocessed, and the type's field
// checks it with the invalid fields listed into invalidFields.
bool SchemaConfig::validateItem(const QString &type, QVariantMap item, QString &errorMessage,
                                QVariantList *invalidFields, const Configuration &configuration,
                                const QVariantMap &schemaConfig) const
{
    const auto found = configuration.itemTypes.constFind(type);
    if (found == configuration.itemTypes.constEnd()) {
        errorMessage = kNotFound;
        return false;
    }
    QVariantMap processed = preprocessItem(type, item);
    // The pre-processors still see id, mutable and last-modified, but the field check never does.
    // The caller's item is a by-value copy and keeps them.
    processed.remove(kId);
    processed.remove(kMutable);
    processed.remove(kLastModified);

    QString failedField;
    ValidationContext context{QVariant(processed), processed, schemaConfig, &failedField, invalidFields};
    const bool valid = found->field->validate(context, true);
    // When the validator names no field, errorMessage keeps whatever the caller put in it.
    if (!valid && !failedField.isEmpty())
        errorMessage = QStringLiteral("Failed to validate field: %1").arg(failedField);
    return valid;
}

bool SchemaConfig::validateValues(const QString &page, QVariantMap values, QString &errorMessage,
                                  const Configuration &configuration) const
{
    return validateValues(page, std::move(values), errorMessage, configuration,
                          getSchema(true).value(kConfig).toMap());
}

bool SchemaConfig::validateValues(const QString &page, QVariantMap values, QString &errorMessage,
                                  const Configuration &configuration, const QVariantMap &schemaConfig) const
{
    // Works like validateItem for a page, but with no preprocessing and no keys removed. The list
    // of refused fields is dropped.
    const auto found = configuration.pages.constFind(page);
    if (found == configuration.pages.constEnd()) {
        errorMessage = kNotFound;
        return false;
    }
    QString failedField;
    // The validator may list what it refused; nothing here repairs a page.
    QVariantList invalidFields;
    ValidationContext context{QVariant(values), values, schemaConfig, &failedField, &invalidFields};
    const bool valid = found->field->validate(context, true);
    if (!valid && !failedField.isEmpty())
        errorMessage = QStringLiteral("Failed to validate field: %1").arg(failedField);
    return valid;
}

// Throws an Exception at the first refusal, having already written the entries checked before it
// into configuration. Import and upgrade hand in a copy of the current configuration for that
// reason. An entry whose key matches both an item type and a page is checked and recorded as both.
void SchemaConfig::validateConfiguration(QVariantMap document, Configuration &configuration, DocumentSource source)
{
    const auto version = document.constFind(kSchemaVersion);
    // A null version counts as missing, so documentVersion never reads it.
    if (version == document.constEnd() || version->isNull())
        throw Exception(QStringLiteral("Schema version is missing"));
    const double documentVersion = SchemaConfigUpgrader::documentVersion(document);
    // An older document is upgraded before anything else is read. A newer one is refused, with the
    // supported version shown to six significant digits ('g', 6).
    if (!SchemaConfigUpgrader::sameVersion(documentVersion, configuration.schemaVersion)) {
        if (documentVersion > configuration.schemaVersion)
            throw Exception(QStringLiteral("Configuration version is too new, max supported version: %1")
                                .arg(QString::number(configuration.schemaVersion, 'g', 6)));
        document = upgrade(document, configuration);
    }

    // A document without a serial gets serial 0.
    configuration.configSerial = document.value(kConfigSerial).toInt();

    const auto configValue = document.constFind(kConfig);
    // A document without config checks and changes nothing; a config that is not an object is
    // refused.
    if (configValue != document.constEnd() && !isMap(*configValue))
        throw Exception(QStringLiteral("Invalid configuration: config is not an object"));

    // Generators run once per document rather than once per checked item.
    const QVariantMap schemaConfig = getSchema(true).value(kConfig).toMap();
    const QVariantMap config = document.value(kConfig).toMap();
    for (auto entry = config.constBegin(); entry != config.constEnd(); ++entry) {
        const QString &key = entry.key();
        if (!isMap(entry.value()))
            throw invalidShape(key, "entry is not an object");
        const QVariantMap content = entry.value().toMap();

        ItemType *itemType = nullptr;
        // itemTypes and pages are not searched by config key, so each entry costs a walk over
        // both.
        for (ItemType &candidate : configuration.itemTypes) {
            if (candidate.configKey == key) {
                itemType = &candidate;
                break;
            }
        }
        Page *page = nullptr;
        for (Page &candidate : configuration.pages) {
            if (candidate.configKey == key) {
                page = &candidate;
                break;
            }
        }
        if (!itemType && !page)
            throw Exception(QStringLiteral("Unknown configuration found: %1").arg(key));

        if (itemType) {
            const auto itemsValue = content.constFind(kItems);
            if (itemsValue != content.constEnd() && !isList(*itemsValue))
                throw invalidShape(key, "items is not a list");
            // A missing items key reads as an empty list, so the type ends with no items at all.
            const QVariantList elements = content.value(kItems).toList();
            // The built-ins of this type, keyed by id and giving the built-in's name; a type
            // without any gets an empty map.
            const QMap<quint64, QString> builtIns = m_builtIns.value(itemType->name);
            QList<QVariantMap> items;
            items.reserve(elements.size());
            QSet<quint64> ids;
            ids.reserve(elements.size());
            for (int index = 0; index < elements.size(); ++index) {
                const QVariant &element = elements.at(index);
                // Read as a map, anything else would pass every check as an
                // empty item and be stored that way.
                if (element.userType() != QMetaType::QVariantMap)
                    throw Exception(invalidItem(itemType->name, QStringLiteral("Item is not an object")));
                QVariantMap item = element.toMap();
                quint64 id = 0;
                if (!readItemId(item, source, &id))
                    throw invalidItemId(key, item, index);
                // Kept as the number it was read as, so a route finds it.
                if (jsonKind(item.value(kId)) != JsonKind::Number)
                    item.insert(kId, QVariant::fromValue(id));
                // Every operation on items finds them by id.
                if (ids.contains(id))
                    throw Exception(invalidItem(itemType->name, QStringLiteral("Duplicate item id: %1").arg(id)));
                ids.insert(id);
                // Set before the checks: pre-processors shape a built-in
                // apart from other items.
                item.insert(kMutable, !builtIns.contains(id));
                const auto activeValue = item.constFind(kActive);
                // A missing active counts as active. Inactive items skip validation but are still
                // hashed and kept.
                const bool active = activeValue == item.constEnd() || activeValue->toBool();

                if (active) {
                    // A text per item: a repaired item's text must not
                    // explain a later refusal.
                    QString error;
                    QVariantList invalidFields;
                    if (!validateItem(itemType->name, item, error, &invalidFields, configuration, schemaConfig)) {
                        // Repair happens only while m_repairCount is above zero and the validator
                        // named the fields it refused; each repair adds one to the count.
                        // Otherwise the whole document is refused with this item's text.
                        if (m_repairCount.load() <= 0 || invalidFields.isEmpty())
                            throw Exception(invalidItem(itemType->name, error));
                        VRK_LOG(Log::LevelInfo, 4252, "common.base",
                                "Existing database contains invalid values, reverted item to default value",
                                logField("item", audit::maskedSensitiveKeys(element).toMap()),
                                logField("invalidFields", invalidFields));
                        revertInvalidOptionValues(item, itemType->name, m_defaultConfiguration, invalidFields);
                        prepareItem(item);
                        ++m_repairCount;
                    }
                }
                // The hash is taken from the item as it will be stored: id normalised, mutable set
                // and any repair applied.
                itemType->prefHashes.insert(id, prefHash(item));
                items.append(std::move(item));
            }
            // A built-in sent under another id would lose its standing and
            // stay beside the one kept in its place; one left out is kept.
            if (source == DocumentSource::Posted) {
                // Only built-ins missing from the posted ids are looked at. For example, if
                // built-in 5 is named "X" and no posted item has id 5, a posted item named "X"
                // under id 9 is refused. The name of the item held now under id 5 is matched too,
                // and an empty name is never matched.
                for (auto builtIn = builtIns.constBegin(); builtIn != builtIns.constEnd(); ++builtIn) {
                    if (ids.contains(builtIn.key()))
                        continue;
                    QSet<QString> names{builtIn.value()};
                    for (const QVariantMap &held : std::as_const(itemType->items)) {
                        if (itemId(held) == builtIn.key())
                            names.insert(held.value(kName).toString());
                    }
                    names.remove(QString());
                    for (const QVariantMap &item : std::as_const(items)) {
                        const QVariant name = item.value(kName);
                        if (name.userType() == QMetaType::QString && names.contains(name.toString()))
                            throw Exception(
                                QStringLiteral("Invalid configuration: %1: built-in item %2 \"%3\" cannot take id %4")
                                    .arg(key, QString::number(builtIn.key()), name.toString(),
                                         QString::number(itemId(item))));
                    }
                }
            }
            // The type's items are replaced only after every item of the entry has passed.
            itemType->items = items;

            if (itemType->ordered) {
                const auto orderValue = content.constFind(kOrder);
                if (orderValue != content.constEnd() && !isList(*orderValue))
                    throw invalidShape(key, "order is not a list of ids");
                // Order ids may be numbers or texts. Every item whose active value reads true must
                // appear in order, and order must be exactly as long as the count of such items.
                // With active ids 1 and 2, [2, 1] passes, [1, 2, 3] fails the count and [1, 1]
                // fails because 2 is missing.
                const QVariantList orderElements = content.value(kOrder).toList();
                QList<quint64> order;
                order.reserve(orderElements.size());
                for (const QVariant &element : orderElements) {
                    quint64 id = 0;
                    if (!readId(element, true, &id))
                        throw invalidShape(key, "order is not a list of ids");
                    order.append(id);
                }
                const QSet<quint64> ordered(order.constBegin(), order.constEnd());
                int activeCount = 0;
                for (const QVariantMap &item : std::as_const(items)) {
                    if (!item.value(kActive).toBool())
                        continue;
                    ++activeCount;
                    if (!ordered.contains(item.value(kId).toULongLong()))
                        throw Exception(QStringLiteral("Invalid item order for type: %1").arg(itemType->name));
                }
                if (activeCount != order.size())
                    throw Exception(
                        QStringLiteral("Invalid item order for type, non existing item: %1").arg(itemType->name));
                itemType->order = order;
            }
        }

        if (page) {
            const auto valuesValue = content.constFind(kValues);
            if (valuesValue != content.constEnd() && !isMap(*valuesValue))
                throw invalidShape(key, "values is not an object");
            // Missing values read as an empty object, which is validated and stored like any
            // other.
            const QVariantMap values = content.value(kValues).toMap();
            QString error;
            if (!validateValues(page->name, values, error, configuration, schemaConfig))
                throw Exception(invalidItem(page->name, error));
            page->values = values;
        }
    }
}

// Looks up the default item with the same id under config key "policy.<type>.<type>" of
// defaultConfiguration. When no default item has that id, every reverted value is an invalid
// QVariant. An entry of invalidFields that names a key of the item replaces that key. Any other
// entry is read as a list of option keys: each one is set to the default's option value or, when
// the default has none, removed. Always returns true.
bool SchemaConfig::revertInvalidOptionValues(QVariantMap &item, const QString &type,
                                             const QVariantMap &defaultConfiguration,
                                             const QVariantList &invalidFields)
{
    const QVariantList defaultItems = defaultConfiguration.value(kConfig)
                                          .toMap()
                                          .value(QStringLiteral("policy.%1.%1").arg(type))
                                          .toMap()
                                          .value(kItems)
                                          .toList();
    // The id is compared as a QVariant, so the default item must hold it in a form that compares
    // equal.
    const QVariant id = item.value(kId);
    QVariantMap defaultItem;
    for (const QVariant &candidate : defaultItems) {
        const QVariantMap map = candidate.toMap();
        if (map.value(kId) == id) {
            defaultItem = map;
            break;
        }
    }

    for (const QVariant &field : invalidFields) {
        const QString key = field.toString();
        if (item.contains(key)) {
            const QVariant reverted = defaultItem.value(key);
            VRK_LOG(Log::LevelDebug, 4253, "common.base", "Reverted value to default", logField("fieldId", key),
                    logField("reverted value", maskedUnder(key, reverted)));
            item.insert(key, reverted);
            continue;
        }
        // The option maps are read again for each entry of invalidFields, and the item's option
        // values are rewritten each time.
        const QVariantMap defaultOptions = defaultItem.value(kOptionValues).toMap();
        QVariantMap options = item.value(kOptionValues).toMap();
        for (const QString &option : field.toStringList()) {
            const auto reverted = defaultOptions.constFind(option);
            if (reverted != defaultOptions.constEnd()) {
                VRK_LOG(Log::LevelDebug, 4254, "common.base", "Reverted value to default within [option_values]",
                        logField("subField", option),
                        logField("reverted value", maskedUnder(option, reverted.value())));
                options.insert(option, reverted.value());
            } else {
                VRK_LOG(Log::LevelDebug, 4255, "common.base", "Removed field in [option_values]",
                        logField("subField", option));
                options.remove(option);
            }
        }
        item.insert(kOptionValues, options);
    }
    return true;
}

// Converts an old document to the current form without touching m_current. The document is
// upgraded, checked as a posted document against a copy of the current configuration, passed
// through checkRules, and written out in Export form. An Exception leaves newConfig untouched,
// with its message in errorMessage. With a null errorMessage, every message is dropped.
void SchemaConfig::upgradeConfiguration_slot(QVariantMap oldConfig, QVariantMap *newConfig, QString *errorMessage)
{
    QString ignored;
    QString &error = errorMessage ? *errorMessage : ignored;
    try {
        Configuration configuration = *m_current;
        validateConfiguration(upgrade(oldConfig, configuration), configuration, DocumentSource::Posted);
        // A failing rule leaves its message beside the converted document.
        checkRules(configuration, error);
        if (newConfig)
            *newConfig = configurationToMap(configuration, MapForm::Export);
    } catch (const Exception &e) {
        error = e.message();
    }
}

bool isContainerFieldType(const QString &type)
{
    // Exact, case-sensitive match against these six names only.
    static const QSet<QString> containers{QStringLiteral("group"),  QStringLiteral("objectlist"),
                                          QStringLiteral("feature"), QStringLiteral("repeater"),
                                          QStringLiteral("row"),     QStringLiteral("advanced_setting")};
    return containers.contains(type);
}

} // namespace vrk::schemaconfig
