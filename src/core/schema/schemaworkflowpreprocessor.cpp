/*
 * Rebuilds "workflow_ui" at every read by asking the rule feature for the form that matches the
 * item's "workflow" map. The engine steps that follow search this form for their sections.
 */
#include "core/schema/schemaworkflowpreprocessor.h"

#include "common/rest/config/rulefeature.h"

#include <QVariantList>

namespace vrk::core {

SchemaWorkflowPreProcessor::SchemaWorkflowPreProcessor(const rest::RuleFeature *ruleFeature)
    : m_ruleFeature(ruleFeature)
{
}

QVariantMap SchemaWorkflowPreProcessor::preprocess(const QVariantMap &item) const
{
    QVariantMap result = item;
    QVariantList form;
    // The form starts empty and is filled through the out parameter. A missing "workflow" is
    // passed as an empty map.
    m_ruleFeature->workflowOptionsForm(item.value(QStringLiteral("workflow")).toMap(), form);
    result.insert(QStringLiteral("workflow_ui"), form);
    return result;
}

} // namespace vrk::core
