#pragma once
// The engine choices: for each entry of the global AV engine list, its name
// as the value and its engine id as the label; no "None" entry.
//
//   vrk::core::CoreSchemaEngineGenerator generator(&service);
//   store.addGenerator("engine_selector_values", &generator);
//
// Thread safety: stateless; generate asks the service anew at every call and
// the service guards its own data.

#include "common/schemaconfig/schemaconfig.h"

namespace vrk::update {
class UpdatePool;
} // namespace vrk::update

namespace vrk::core {

class CoreSchemaEngineGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    // Not owned; must outlive the generator.
    explicit CoreSchemaEngineGenerator(vrk::update::UpdatePool *service);
    // {"labels": [...], "values": [...]}, entry i of one belonging to entry i
    // of the other.
    QVariantMap generate() override;

private:
    vrk::update::UpdatePool *m_service;
};

} // namespace vrk::core
