#pragma once
// The certificate choices: "None", then each stored certificate's name, the
// same texts as labels and values. A null certificate store gives "None" alone.
//
//   vrk::core::CoreSchemaCertGenerator generator(&service);
//   store.addGenerator("cert_selector_values", &generator);
//
// Thread safety: stateless; generate asks the service anew at every call and
// the service guards its own data.

#include "common/schemaconfig/schemaconfig.h"

namespace vrk::rest {
class CertManager;
} // namespace vrk::rest

namespace vrk::core {

class CoreSchemaCertGenerator : public schemaconfig::SchemaConfig::SchemaConfigGenerator
{
public:
    // Not owned; must outlive the generator.
    explicit CoreSchemaCertGenerator(vrk::rest::CertManager *service);
    // {"labels": [...], "values": [...]}, entry i of one belonging to entry i
    // of the other.
    QVariantMap generate() override;

private:
    vrk::rest::CertManager *m_service;
};

} // namespace vrk::core
