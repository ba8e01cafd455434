/*
 * Supplies the asymmetric-key selector's choices by passing each request straight through to the
 * key service.
 */
#include "core/schema/coreschemaasymkeygenerator.h"

#include "common/rest/config/asymmetrickeymanager.h"

namespace vrk::core {

CoreSchemaAsymKeyGenerator::CoreSchemaAsymKeyGenerator(rest::AsymmetricKeyManager *service) : m_service(service) {}

QVariantMap CoreSchemaAsymKeyGenerator::generate()
{
    return m_service->selectorValues();
}

} // namespace vrk::core
