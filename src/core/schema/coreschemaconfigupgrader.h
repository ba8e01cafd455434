#pragma once
// The core's upgrader chain: eleven steps from schema version 1 to 9, the
// empty ones bridging 5 -> 5.1 -> 5.2 and 6 -> 6.1.
//
//   std::unique_ptr<schemaconfig::SchemaConfigUpgrader> chain = newCoreSchemaConfigUpgrader();
//   QVariantMap current = chain->upgradeConfiguration(9, stored);
//
// The core start-up owns the chain and keeps it as long as the store it is
// registered with.

#include "common/schemaconfig/schemaconfigupgrader.h"

#include <memory>

namespace vrk::core {

std::unique_ptr<schemaconfig::SchemaConfigUpgrader> newCoreSchemaConfigUpgrader();

} // namespace vrk::core
