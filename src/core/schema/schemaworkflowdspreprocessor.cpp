#include "core/schema/schemaworkflowdspreprocessor.h"

namespace vrk::core {

SchemaWorkflowDSPreProcessor::SchemaWorkflowDSPreProcessor(const AgentPool *agentPool) : m_agentPool(agentPool) {}

QVariantMap SchemaWorkflowDSPreProcessor::preprocess(const QVariantMap &item) const
{
    return item;
}

} // namespace vrk::core
