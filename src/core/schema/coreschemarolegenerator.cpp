#include "core/schema/coreschemarolegenerator.h"

namespace vrk::core {

CoreSchemaRoleGenerator::CoreSchemaRoleGenerator(rest::RoleFeature *service) : m_service(service) {}

QVariantMap CoreSchemaRoleGenerator::generate()
{
    return {};
}

} // namespace vrk::core
