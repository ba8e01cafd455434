#pragma once
// The asymmetric-key choices: "None" with 0, then each stored key's name
// with its id.
//
//   vrk::core::CoreSchemaAsymKeyGenerator generator(&service);
//   store.addGenerator("asymmetric_key_select_value", &generator);
//
// Thread safety: stateless; generate asks the service anew at every call and
// the service guards its own data.

#include "common/schemaconfig/schemaconfig.h"

namespace vrk::rest {
class AsymmetricKeyManager;
} // namespace vrk::rest

namespace vrk::core {

class CoreSchemaAsymKeyGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    // Not owned; must outlive the generator.
    explicit CoreSchemaAsymKeyGenerator(vrk::rest::AsymmetricKeyManager *service);
    // {"labels": [...], "values": [...]}, entry i of one belonging to entry i
    // of the other.
    QVariantMap generate() override;

private:
    vrk::rest::AsymmetricKeyManager *m_service;
};

} // namespace vrk::core
