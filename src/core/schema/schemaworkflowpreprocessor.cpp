#include "core/schema/schemaworkflowpreprocessor.h"

namespace vrk::core {

SchemaWorkflowPreProcessor::SchemaWorkflowPreProcessor(const rest::RuleFeature *ruleFeature)
    : m_ruleFeature(ruleFeature)
{
}

QVariantMap SchemaWorkflowPreProcessor::preprocess(const QVariantMap &item) const
{
    return item;
}

} // namespace vrk::core
