#pragma once
// Core step 7 -> 8: a rule with DLP on gets the certainty threshold "Low"
// when it has none; a rule with DLP off loses its threshold.
//
//   CoreSchemaConfigUpgrader7to8 step;
//   QVariantMap version8 = step.apply(version7);

#include "common/schemaconfig/schemaconfigupgrader.h"

namespace vrk::core {

class CoreSchemaConfigUpgrader7to8 : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 7; }
    double toVersion() const override { return 8; }
    QVariantMap upgrade(QVariantMap configuration) const override;
};

} // namespace vrk::core
