#include "core/schema/schemaworkflowdlppreprocessor.h"

namespace vrk::core {

SchemaWorkflowDLPPreProcessor::SchemaWorkflowDLPPreProcessor(const AgentPool *agentPool) : m_agentPool(agentPool) {}

QVariantMap SchemaWorkflowDLPPreProcessor::preprocess(const QVariantMap &item) const
{
    return item;
}

} // namespace vrk::core
