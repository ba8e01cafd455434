#include "core/schema/coreschemacertgenerator.h"

namespace vrk::core {

CoreSchemaCertGenerator::CoreSchemaCertGenerator(rest::CertManager *service) : m_service(service) {}

QVariantMap CoreSchemaCertGenerator::generate()
{
    return {};
}

} // namespace vrk::core
