#pragma once
// A workflow template: a workflow definition with its option values. The
// definition's "wf_options" describe the option form (see
// RuleFeature::workflowOptionsForm), which the item carries as "workflow_ui".
//
//   vrk::rest::Workflow workflow;
//   workflow.fromMap(store.getItem("workflow", id));
//   workflow.toMap();   // {"id", "name", "description", "workflow", "workflow_ui",
//                       //  "option_values", "rule_count"}
//
// Thread safety: a plain value.

#include "common/rest/config/baseentity.h"

#include <QString>
#include <QVariantList>

namespace vrk::rest {

struct Workflow : BaseEntity
{
    Workflow();

    QVariantMap toMap() const override;
    // Leaves workflowUi and ruleCount alone: the item's form and the use
    // count are someone else's to fill.
    bool fromMap(const QVariantMap &map) override;

    QString name;
    QString description;
    QVariantMap workflow;
    QVariantList workflowUi;
    QVariantMap optionValues;
    quint64 ruleCount = 0;
    qint64 lastModified = 0;
};

} // namespace vrk::rest
