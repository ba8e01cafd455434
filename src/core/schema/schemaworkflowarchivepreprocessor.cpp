#include "core/schema/schemaworkflowarchivepreprocessor.h"

namespace vrk::core {

SchemaWorkflowArchivePreProcessor::SchemaWorkflowArchivePreProcessor(const AgentPool *agentPool) : m_agentPool(agentPool) {}

QVariantMap SchemaWorkflowArchivePreProcessor::preprocess(const QVariantMap &item) const
{
    return item;
}

} // namespace vrk::core
