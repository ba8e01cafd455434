#pragma once
// The entry of the workflow engine: the REST back end hands it each request
// with its channel; it has the factory choose the workflow, starts an
// executor and deletes it once its thread has ended.
//
//   vrk::workflow::WorkflowManager manager(&factory);    // lives on a thread with an event loop
//   manager.handleRestRequest(channel, request);         // on the channel's thread
//
// A request that no definition takes is answered 404 {"err": "Not found"}
// by the manager itself. The destructor interrupts the running executors,
// waits a bounded time for them and deletes them.
//
// Thread safety: handleRestRequest and startExecutor on the back end's
// thread (the channel's); the finished slot on the manager's thread; the
// running set under a mutex.

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QVariantMap>

namespace vrk::communication {
class BaseChannel;
} // namespace vrk::communication

namespace vrk::protocol {
class FrontendMsg;
} // namespace vrk::protocol

namespace vrk::workflow {

class BaseWorkflow;
class WorkflowExecutor;
class WorkflowFactory;

class WorkflowManager : public QObject
{
    Q_OBJECT

public:
    explicit WorkflowManager(WorkflowFactory *factory, QObject *parent = nullptr);
    ~WorkflowManager() override;

    // The request stays the caller's; the channel passes to the run.
    void handleRestRequest(communication::BaseChannel *channel, protocol::FrontendMsg *request);
    // Owned by the caller.
    QList<BaseWorkflow *> restWorkflows();
    void startExecutor(WorkflowExecutor *executor);

    int runningCount() const;

    QVariantMap presetValues;

    // How long the destructor waits for running executors.
    static constexpr int kShutdownWaitMs = 5000;

public slots:
    void handleWorkflowFinished_slot();

private:
    WorkflowFactory *m_factory;
    mutable QMutex m_mutex;
    QSet<WorkflowExecutor *> m_running;
};

} // namespace vrk::workflow
