#include "core/schema/schemadefaultworkflowpreprocessor.h"

namespace vrk::core {

QVariantMap SchemaDefaultWorkflowPreProcessor::preprocess(const QVariantMap &item) const
{
    return item;
}

} // namespace vrk::core

QVariantMap vrk::core::loadDefaultWorkflowDefinition()
{
    return {};
}
