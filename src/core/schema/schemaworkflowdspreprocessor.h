#pragma once
// While the sanitization engine is in use, puts its form fields before the
// own fields of the template's first "ds" section and adds its option values
// under "ds.<name>" where the template has none.
//
//   vrk::core::SchemaWorkflowDSPreProcessor step(&agentPool);
//   store.addPreProcessor("workflow", &step);
//
// Every call reads the agent pool's current snapshot (a copy taken under the
// pool's lock), so a stored template shows the engine's fields as soon as
// the engine reports them. A template without the section passes with its
// form unchanged.
//
// Thread safety: stateless; preprocess runs on many threads at once.

#include "common/schemaconfig/schemaconfig.h"

namespace vrk::core {

class AgentPool;

class SchemaWorkflowDSPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    // Not owned; must outlive the pre-processor.
    explicit SchemaWorkflowDSPreProcessor(const AgentPool *agentPool);
    QVariantMap preprocess(const QVariantMap &item) const override;

private:
    const AgentPool *m_agentPool;
};

} // namespace vrk::core
