#pragma once
// One workflow run on a thread of its own: turns the REST request head into
// context values, takes over the request's channel and runs the workflow.
//
//   auto *executor = factory.createExecutorForRequest(head.method(), url);
//   vrk::workflow::WorkflowExecutor::moveToOwnThread(executor, channel);   // on the channel's thread
//   vrk::workflow::WorkflowExecutor::parseRestRequest(executor, head);
//   executor->start();    // work, then cleanup; the manager deletes it on finished()
//
// However the run ends, the channel is closed and scheduled for deletion on
// the run's thread, and a request that got no final reply is answered
// 500 {"err": "Internal server error"} first.
//
// Thread safety: fields are set before start() and used afterwards only by
// the run's thread; the destructor runs after the thread has ended.

#include "common/base/basethread.h"
#include "common/workflow/workflowcontext.h"

#include <memory>

namespace vrk {
class VRKEvent;
} // namespace vrk

namespace vrk::communication {
class BaseChannel;
} // namespace vrk::communication

namespace vrk::protocol {
class FrontendMsg_Head;
} // namespace vrk::protocol

namespace vrk::workflow {

class BaseWorkflow;

class WorkflowExecutor : public BaseThread
{
    Q_OBJECT

public:
    explicit WorkflowExecutor(const WorkflowContext &rootContext);
    ~WorkflowExecutor() override;

    WorkflowContext *context() const { return m_context; }
    BaseWorkflow *workflow() const { return m_workflow; }
    void setWorkflow(BaseWorkflow *workflow);

    static void moveToOwnThread(WorkflowExecutor *executor, communication::BaseChannel *channel);
    static void parseRestRequest(WorkflowExecutor *executor, const protocol::FrontendMsg_Head &head);

    // Owned; null for REST runs.
    VRKEvent *event = nullptr;
    communication::BaseChannel *requester = nullptr;
    bool keepContext = false;

protected:
    void work() override;
    void cleanup() override;

private:
    // Answers a request that got no final reply, then destroys the context
    // (closing its channel) unless keepContext is set. Run's thread only.
    void releaseContext();

    WorkflowContext *m_context = nullptr;
    BaseWorkflow *m_workflow = nullptr;
    // work releases after an exception and cleanup runs anyway.
    bool m_released = false;
};

} // namespace vrk::workflow
