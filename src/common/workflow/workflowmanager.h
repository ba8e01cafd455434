#pragma once
// The entry of the workflow engine: the REST back end hands it each request
// with its channel; it has the factory choose the workflow, starts an
// executor and deletes it once its thread has ended.
//
//   vrk::workflow::WorkflowManager manager(&factory);    // lives on a thread with an event loop
//   manager.handleRestRequest(channel, request);         // on the channel's thread
//
// A request that no definition takes is answered 404 {"err": "Not found"}
// by the manager itself, and while the refusal it is given holds (a stop of
// the core has begun) every request is answered 503 {"err": "Service
// unavailable"}, as while the database is down, and runs nothing. The
// destructor interrupts the running executors, waits a bounded time for
// them and deletes them. Once no run has been going for kQuietMs, the heap's
// free memory goes back to the system: every run has a thread, and so a
// share of the heap, of its own.
//
// Thread safety: handleRestRequest and startExecutor on the back end's
// thread (the channel's); the finished slot on the manager's thread; the
// running set under a mutex; waitUntilIdle from any thread but an
// executor's.

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QVariantMap>
#include <QWaitCondition>

#include <atomic>
#include <memory>

namespace vrk::communication {
class BaseChannel;
} // namespace vrk::communication

namespace vrk::protocol {
class FrontendMsg;
} // namespace vrk::protocol

namespace vrk::workflow {

class AnsweredWrites;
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
    // The executors whose run has not ended; runningCount also counts those
    // ended whose end this manager's thread has not taken yet.
    int unfinishedCount() const;

    // While *refuse is true, requests are answered 503 and run nothing; not
    // owned, outlives the manager. Set before the first request.
    void setRefusal(const std::atomic<bool> *refuse) { m_refuse = refuse; }
    // Waits until no executor runs, at most ms; whether none does then.
    // From any thread but an executor's, also once the manager's own no
    // longer runs its loop.
    bool waitUntilIdle(int ms);
    // The writes lately answered by the runs this manager started.
    const AnsweredWrites &answeredWrites() const { return *m_answered; }
    // The core's stop began: see AnsweredWrites::markStopBegan(). Any thread.
    void markStopBegan();

    QVariantMap presetValues;

    // How long the destructor waits for running executors.
    static constexpr int kShutdownWaitMs = 5000;
    // How long no run goes before the heap is trimmed.
    static constexpr int kQuietMs = 2000;

public slots:
    void handleWorkflowFinished_slot();

private:
    WorkflowFactory *m_factory;
    mutable QMutex m_mutex;
    QWaitCondition m_idle;
    QSet<WorkflowExecutor *> m_running;
    const std::atomic<bool> *m_refuse = nullptr;
    const std::shared_ptr<AnsweredWrites> m_answered;
    // Counts the runs' ends, so that a trim waits for the last of them; on
    // the manager's thread.
    quint64 m_ends = 0;
};

} // namespace vrk::workflow
