#pragma once
// Builds a template's option form from its definition's "wf_options" and
// puts it under "workflow_ui", replacing whatever the item carried there.
//
//   vrk::core::SchemaWorkflowPreProcessor form(&ruleFeature);
//   store.addPreProcessor("workflow", &form);
//
// Thread safety: stateless; the rule feature guards its own data.

#include "common/schemaconfig/schemaconfig.h"

namespace vrk::rest {
class RuleFeature;
} // namespace vrk::rest

namespace vrk::core {

class SchemaWorkflowPreProcessor : public schemaconfig::SchemaConfig::PreProcessor
{
public:
    // Not owned; must outlive the pre-processor.
    explicit SchemaWorkflowPreProcessor(const rest::RuleFeature *ruleFeature);
    QVariantMap preprocess(const QVariantMap &item) const override;

private:
    const rest::RuleFeature *m_ruleFeature;
};

} // namespace vrk::core
