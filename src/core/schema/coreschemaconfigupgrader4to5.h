#pragma once
// Core step 4 -> 5: a zone whose only network is "0.0.0.0/0" gets the
// catch-all "*" instead.
//
//   CoreSchemaConfigUpgrader4to5 step;
//   QVariantMap version5 = step.apply(version4);

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vrk::core {

class CoreSchemaConfigUpgrader4to5 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 4; }
    double toVersion() const override { return 5; }
    QVariantMap upgrade(QVariantMap configuration) const override;
};

} // namespace vrk::core
