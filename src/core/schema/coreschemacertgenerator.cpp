/*
 * Builds the certificate selector's choices from the certificate service, asked anew on each call.
 */
#include "core/schema/coreschemacertgenerator.h"

#include "common/rest/config/certmanager.h"

namespace vrk::core {

CoreSchemaCertGenerator::CoreSchemaCertGenerator(rest::CertManager *service) : m_service(service) {}

QVariantMap CoreSchemaCertGenerator::generate()
{
    // "None" is always the first choice, so it is offered even with no service or no certificates.
    QVariantList choices{QStringLiteral("None")};
    if (m_service) {
        for (const QString &name : m_service->certificateNames())
            choices.append(name);
    }
    return {{QStringLiteral("labels"), choices}, {QStringLiteral("values"), choices}};
}

} // namespace vrk::core
