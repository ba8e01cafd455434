#pragma once
// Core step 1 -> 2: every rule's certificate setting starts as "None".
//
//   CoreSchemaConfigUpgrader1to2 step;
//   QVariantMap version2 = step.apply(version1);

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vrk::core {

class CoreSchemaConfigUpgrader1to2 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 1; }
    double toVersion() const override { return 2; }
    QVariantMap upgrade(QVariantMap configuration) const override;
};

} // namespace vrk::core
