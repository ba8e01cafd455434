/*
 * Upgrades each rule from version 1 to 2 by giving it a certificate setting.
 */
#include "core/schema/coreschemaconfigupgrader1to2.h"

#include "core/schema/itemwalk.h"

namespace vrk::core {

QVariantMap CoreSchemaConfigUpgrader1to2::upgrade(QVariantMap configuration) const
{
    const QString cert = QStringLiteral("cert");
    const QVariant none = QStringLiteral("None");
    // insert overwrites, so an existing "cert" value is also reset to "None".
    itemwalk::forEachItem(configuration, itemwalk::kRuleType, [&](QVariantMap &rule) { rule.insert(cert, none); });
    return configuration;
}

} // namespace vrk::core
