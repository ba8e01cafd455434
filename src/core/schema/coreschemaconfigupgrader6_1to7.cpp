#include "core/schema/coreschemaconfigupgrader6_1to7.h"

#include "common/base/exception.h"
#include "common/schemaconfig/schemaconfig.h"
#include "core/schema/itemwalk.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// A resource compiled into a static library registers itself only when asked.
static bool initCoreSchemaResources()
{
    Q_INIT_RESOURCE(coreschema);
    return true;
}

namespace vrk::core {

namespace {
const QString kRuleName = QStringLiteral("Ostravel");
const QString kNameKey = QStringLiteral("name");
const QString kIdKey = QStringLiteral("id");
} // namespace

CoreSchemaConfigUpgrader6_1to7::CoreSchemaConfigUpgrader6_1to7(const QString &rulePath)
    : m_rulePath(rulePath)
{
    static const bool registered = initCoreSchemaResources();
    Q_UNUSED(registered);
}

QString CoreSchemaConfigUpgrader6_1to7::defaultRulePath()
{
    return QStringLiteral(":/schema/core/rule_quelt.json");
}

QVariantMap CoreSchemaConfigUpgrader6_1to7::upgrade(QVariantMap configuration) const
{
    // A document without a rule entry keeps the store's rules as they are;
    // adding the entry here would replace them all by this one rule.
    if (!itemwalk::hasTypeEntry(configuration, itemwalk::kRuleType))
        return configuration;

    const QVariantList items =
        configuration.value(itemwalk::kConfigKey).toMap().value(itemwalk::kRuleType).toMap().value(itemwalk::kItemsKey).toList();
    quint64 largestId = 0;
    for (const QVariant &value : items) {
        const QVariantMap item = value.toMap();
        if (item.value(kNameKey).toString() == kRuleName)
            return configuration;
        largestId = qMax(largestId, itemwalk::readUnsigned(item.value(kIdKey)));
    }
    // Past the last id every JSON reader keeps, the rule could be neither
    // loaded nor reached.
    if (largestId >= schemaconfig::SchemaConfig::kLargestItemId)
        throw Exception(QStringLiteral("No free id for rule quelt"));
    const quint64 id = largestId + 1;

    QVariantMap rule = loadRule();
    rule.insert(kIdKey, id);
    itemwalk::editTypeEntry(configuration, itemwalk::kRuleType, [&](QVariantMap &entry) {
        QVariant &orderSlot = entry[itemwalk::kOrderKey];
        QVariantList order = itemwalk::takeList(orderSlot);
        order.append(id);
        orderSlot = order;
        QVariant &itemsSlot = entry[itemwalk::kItemsKey];
        QVariantList items = itemwalk::takeList(itemsSlot);
        items.append(rule);
        itemsSlot = items;
    });
    return configuration;
}

QVariantMap CoreSchemaConfigUpgrader6_1to7::loadRule() const
{
    QFile file(m_rulePath);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Error loading rule quelt"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        throw Exception(QStringLiteral("Error to parse rule quelt"));
    if (!document.isObject())
        throw Exception(QStringLiteral("Error to get rule quelt object"));
    return document.object().toVariantMap();
}

} // namespace vrk::core
