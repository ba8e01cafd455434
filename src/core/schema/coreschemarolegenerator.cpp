#include "core/schema/coreschemarolegenerator.h"

#include "common/rest/users/rolefeature.h"

namespace vrk::core {

CoreSchemaRoleGenerator::CoreSchemaRoleGenerator(rest::RoleFeature *service) : m_service(service) {}

QVariantMap CoreSchemaRoleGenerator::generate()
{
    QVariantList labels{QStringLiteral("Everybody"), QStringLiteral("Every Authenticated")};
    QVariantList values{QStringLiteral("#"), QStringLiteral("*")};
    // A failed query has been logged by the feature and lists no role, so
    // the two fixed choices remain.
    const QList<rest::Role> roles = m_service->getAllRoles();
    for (const rest::Role &role : roles) {
        labels.append(role.displayName);
        // Stored role choices compare as numbers, never as texts.
        values.append(QVariant::fromValue<quint64>(role.id));
    }
    return {{QStringLiteral("labels"), labels}, {QStringLiteral("values"), values}};
}

} // namespace vrk::core
