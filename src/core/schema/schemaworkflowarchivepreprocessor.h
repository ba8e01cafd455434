#pragma once
// Gives the "retain_password" field of the template's first "ds" section the
// archive engines' field list, also when that list is empty.
//
//   vrk::core::SchemaWorkflowArchivePreProcessor step(&agentPool);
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

class SchemaWorkflowArchivePreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    // Not owned; must outlive the pre-processor.
    explicit SchemaWorkflowArchivePreProcessor(const AgentPool *agentPool);
    QVariantMap preprocess(const QVariantMap &item) const override;

private:
    const AgentPool *m_agentPool;
};

} // namespace vrk::core
