#include "core/schema/coreschemaasymkeygenerator.h"

namespace vrk::core {

CoreSchemaAsymKeyGenerator::CoreSchemaAsymKeyGenerator(rest::AsymmetricKeyManager *service) : m_service(service) {}

QVariantMap CoreSchemaAsymKeyGenerator::generate()
{
    return {};
}

} // namespace vrk::core
