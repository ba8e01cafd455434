#pragma once
// The reply blocks and the do-nothing block the definitions end and branch
// with.
//
//   "notFound": {"type": "RestResponse",
//                "options": {"response.code": 404, "response.body": {"err": "Item not found"}},
//                "transition": {}}
//
// RestResponse answers any value as compact JSON, ErrorRestResponse a text
// as {"err": text}; both as "application/json", each the request's last
// reply. Empty does nothing and succeeds: a dispatcher whose transitions
// do the work.

#include "common/workflow/baseworkflowblock.h"

namespace vrk::workflowblocks {

class Empty : public workflow::BaseWorkflowBlock
{
public:
    explicit Empty(workflow::WorkflowContext *context);
    bool execute() override;
};

class RestResponse : public workflow::BaseWorkflowBlock
{
public:
    explicit RestResponse(workflow::WorkflowContext *context);
    bool execute() override;

    // The compact JSON text of any value; null for an invalid one.
    static QByteArray jsonText(const QVariant &value);
};

class ErrorRestResponse : public workflow::BaseWorkflowBlock
{
public:
    explicit ErrorRestResponse(workflow::WorkflowContext *context);
    bool execute() override;
};

} // namespace vrk::workflowblocks
