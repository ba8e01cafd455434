#include "core/schema/coreschemaplugins.h"

namespace vrk::core {

CoreSchemaPlugins::CoreSchemaPlugins(const CoreSchemaServices &services)
{
    Q_UNUSED(services);
}

CoreSchemaPlugins::~CoreSchemaPlugins() = default;

void CoreSchemaPlugins::registerWith(schemaconfig::SchemaConfig &store) const
{
    Q_UNUSED(store);
}

} // namespace vrk::core
