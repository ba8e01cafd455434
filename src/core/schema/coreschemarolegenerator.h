#pragma once
// The role choices: "Everybody" ("#") and "Every Authenticated" ("*"), then
// each role's display name with its id as an unsigned 64-bit number.
//
//   vrk::core::CoreSchemaRoleGenerator generator(&service);
//   store.addGenerator("role_selector_values", &generator);
//
// Thread safety: stateless; generate asks the service anew at every call and
// the service guards its own data.

#include "common/schemaconfig/schemaconfig.h"

namespace vrk::rest {
class RoleFeature;
} // namespace vrk::rest

namespace vrk::core {

class CoreSchemaRoleGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    // Not owned; must outlive the generator.
    explicit CoreSchemaRoleGenerator(vrk::rest::RoleFeature *service);
    // {"labels": [...], "values": [...]}, entry i of one belonging to entry i
    // of the other.
    QVariantMap generate() override;

private:
    vrk::rest::RoleFeature *m_service;
};

} // namespace vrk::core
