/*
 * Upgrades each rule to version 9 by adding the webhook signature switch, switched off, with a
 * certificate id of 0.
 */
#include "core/schema/coreschemaconfigupgrader8to9.h"

#include "core/schema/itemwalk.h"

namespace vrk::core {

QVariantMap CoreSchemaConfigUpgrader8to9::upgrade(QVariantMap configuration) const
{
    const QString signatureKey = QStringLiteral("include_webhook_signature");
    const QString certificateKey = QStringLiteral("include_webhook_signature.webhook_certificate_id");
    itemwalk::forEachItem(configuration, itemwalk::kRuleType, [&](QVariantMap &rule) {
        // Both keys are set unconditionally, overwriting any values a rule already has.
        rule.insert(signatureKey, false);
        rule.insert(certificateKey, 0);
    });
    return configuration;
}

} // namespace vrk::core
