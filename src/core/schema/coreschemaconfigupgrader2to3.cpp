/*
 * Turns each rule's single certificate name into the allow-cert switch, with the name and a
 * default validity beside it.
 */
#include "core/schema/coreschemaconfigupgrader2to3.h"

#include "core/schema/itemwalk.h"

namespace vrk::core {

QVariantMap CoreSchemaConfigUpgrader2to3::upgrade(QVariantMap configuration) const
{
    const QString certKey = QStringLiteral("cert");
    const QString none = QStringLiteral("None");
    const QString allowKey = QStringLiteral("allow_cert");
    const QString nameKey = QStringLiteral("allow_cert.cert");
    const QString validityKey = QStringLiteral("allow_cert.cert_validity");
    itemwalk::forEachItem(configuration, itemwalk::kRuleType, [&](QVariantMap &rule) {
        const auto found = rule.constFind(certKey);
        // A null "cert" reads as the empty text, which names a certificate
        // that is not "None".
        const QString cert = found == rule.constEnd() ? none : found->toString();
        // The switch is on exactly when the name is not "None". For example, "cert" = "srv" gives
        // true, "srv" and 24, while a missing "cert" gives false.
        rule.insert(allowKey, cert != none);
        rule.insert(nameKey, cert);
        rule.insert(validityKey, 24);
        // The old key is dropped last, after its value has been copied into the new keys.
        rule.remove(certKey);
    });
    return configuration;
}

} // namespace vrk::core
