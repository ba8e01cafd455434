#pragma once
// Runs one workflow definition, block by block, on the calling thread (its
// executor's): from "start", each block created by its type name, the next
// one chosen by the block's transitions.
//
//   vrk::workflow::BaseWorkflow workflow(":/workflows/crud_list.workflow", &runContext);
//   workflow.run();                    // throws what escapes the block loop
//   runContext.values["workflow.result"];   // whether the last block succeeded
//
// A block name the definition lacks, or a type without a creator, never runs
// a missing block: the first ends the run with "workflow.result" false, the
// second fails that block (its "error" transition).
//
// Thread safety: one run per object; the shared services it reaches lock
// themselves or are read-only.

#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowdefinition.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QWaitCondition>

namespace vrk::workflow {

// Woken with wakeAll at the end of every run; a waiter checks its own run.
QWaitCondition &workflowFinishedCondition();

// Null when the type has no creator.
BaseWorkflowBlock *createBlock(const BlockCreators *creators, const QString &typeName, WorkflowContext *context);

class BaseWorkflow
{
public:
    BaseWorkflow(const QString &definitionPath, WorkflowContext *context);
    virtual ~BaseWorkflow();

    BaseWorkflow(const BaseWorkflow &) = delete;
    BaseWorkflow &operator=(const BaseWorkflow &) = delete;

    virtual void run();

    bool matches(int method, const QByteArray &path) const;
    // The written URL expression (invalid when there is no definition).
    QRegularExpression urlExpression() const;
    // The anchored one, for "rest.params".
    QRegularExpression anchoredUrlExpression() const;
    QString triggerMethod() const;

    // Null when the loader has no definition for the path.
    const WorkflowDefinition *definition() const { return m_definition; }
    WorkflowContext *context() const { return m_context; }

    // The transition taken after a successful block.
    QString chooseTransition(const BlockDefinition &block);

private:
    void runBlocks();
    QString definitionName() const;

    WorkflowContext *m_context;
    const WorkflowDefinition *m_definition = nullptr;
    bool m_ownsDefinition = false;
};

} // namespace vrk::workflow
