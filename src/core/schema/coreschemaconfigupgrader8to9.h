#pragma once
// Core step 8 -> 9: every rule gets the webhook signature switched off.
//
//   CoreSchemaConfigUpgrader8to9 step;
//   QVariantMap version9 = step.apply(version8);

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vrk::core {

class CoreSchemaConfigUpgrader8to9 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 8; }
    double toVersion() const override { return 9; }
    QVariantMap upgrade(QVariantMap configuration) const override;
};

} // namespace vrk::core
