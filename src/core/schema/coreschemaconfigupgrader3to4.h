#pragma once
// Core step 3 -> 4: a rule's allow-list keys move out of the scan settings.
//
//   CoreSchemaConfigUpgrader3to4 step;
//   QVariantMap version4 = step.apply(version3);

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vrk::core {

class CoreSchemaConfigUpgrader3to4 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 3; }
    double toVersion() const override { return 4; }
    QVariantMap upgrade(QVariantMap configuration) const override;

    // Moves a present, non-null value from oldKey to newKey, replacing what
    // newKey held; an absent or null oldKey leaves the map as it is.
    static void renameKey(QVariantMap &item, const QString &oldKey, const QString &newKey);
};

} // namespace vrk::core
