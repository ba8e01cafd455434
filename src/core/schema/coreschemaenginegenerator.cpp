#include "core/schema/coreschemaenginegenerator.h"

#include "common/update/updatepool.h"

namespace vrk::core {

CoreSchemaEngineGenerator::CoreSchemaEngineGenerator(update::UpdatePool *service) : m_service(service) {}

QVariantMap CoreSchemaEngineGenerator::generate()
{
    // The store asks while it validates, start-up loads included; the pool
    // answers at once, empty, while its thread is not running, so this never
    // waits on a loop that is not there.
    const update::Packages engines = m_service->getGlobalAVNames();
    QVariantList labels;
    QVariantList values;
    labels.reserve(engines.size());
    values.reserve(engines.size());
    for (const update::PackageRecord &engine : engines) {
        values.append(engine.name);
        labels.append(engine.engineId);
    }
    return {{QStringLiteral("labels"), labels}, {QStringLiteral("values"), values}};
}

} // namespace vrk::core
