#include "core/schema/coreschemaenginegenerator.h"

namespace vrk::core {

CoreSchemaEngineGenerator::CoreSchemaEngineGenerator(update::UpdatePool *service) : m_service(service) {}

QVariantMap CoreSchemaEngineGenerator::generate()
{
    return {};
}

} // namespace vrk::core
