#pragma once
// Core step 2 -> 3: a rule's certificate name becomes the "allow_cert"
// switch with the name and a validity of 24 beside it.
//
//   CoreSchemaConfigUpgrader2to3 step;
//   QVariantMap version3 = step.apply(version2);

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vrk::core {

class CoreSchemaConfigUpgrader2to3 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 2; }
    double toVersion() const override { return 3; }
    QVariantMap upgrade(QVariantMap configuration) const override;
};

} // namespace vrk::core
