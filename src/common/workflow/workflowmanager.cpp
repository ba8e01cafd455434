/*
 * Stands between the REST back end and the workflow runs. A request is answered 503 while the
 * refusal flag holds; otherwise it is routed through the factory, which falls back to the
 * invalid-request workflow, and then to a 404 answered here. Started executors sit in a
 * mutex-guarded set. A queued finished slot removes and deletes each one, while a directly
 * connected handler wakes anyone blocked in waitUntilIdle. All runs share one AnsweredWrites.
 * After the last end, with no further end for kQuietMs and nothing running, the heap's free memory
 * is released.
 */
#include "common/workflow/workflowmanager.h"

#include "common/base/exception.h"
#include "common/base/vrkevent.h"
#include "common/communication/basechannel.h"
#include "common/log/logger.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/workflow/answeredwrites.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowexecutor.h"
#include "common/workflow/workflowfactory.h"
#include "platform/system/heapmemory.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QTimer>

#include <algorithm>

namespace vrk::workflow {

namespace {
const char *const kCategory = "common.workflow";

// Builds a final JSON response with the given code and body.
protocol::BackendMsg *reply(int code, const char *body)
{
    auto *message = new protocol::BackendMsg;
    auto *response = message->mutable_response();
    response->set_code(code);
    response->set_body(body);
    response->set_last(true);
    auto *header = response->add_headers();
    header->set_key("Content-Type");
    header->set_value("application/json");
    return message;
}

// Every request gets an answer; the channel is still on this thread.
void answerAndClose(communication::BaseChannel *channel, protocol::BackendMsg *message)
{
    // A failed send is only logged at debug level; the channel is closed and deleted either way,
    // because on these paths no run will ever take it over.
    try {
        channel->waitForSend(message, communication::BaseChannel::defaultSendTimeout());
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelDebug, 7173, kCategory, "Cannot answer the request", logField("error", e.message()));
    }
    channel->close();
    delete channel;
}
} // namespace

WorkflowManager::WorkflowManager(WorkflowFactory *factory, QObject *parent)
    : QObject(parent),
      m_factory(factory),
      m_answered(std::make_shared<AnsweredWrites>())
{
}

WorkflowManager::~WorkflowManager()
{
    // Swapping under the lock empties m_running. A finished slot that arrives later then fails its
    // remove() and returns without deleting, so no executor is deleted twice.
    QSet<WorkflowExecutor *> running;
    {
        QMutexLocker lock(&m_mutex);
        running.swap(m_running);
    }
    // Every run is interrupted before any wait, and all waits share one deadline. The whole
    // shutdown is bounded by kShutdownWaitMs in total, not per executor.
    for (WorkflowExecutor *executor : qAsConst(running))
        executor->requestInterruption();
    QDeadlineTimer deadline(kShutdownWaitMs);
    for (WorkflowExecutor *executor : qAsConst(running)) {
        // Deleting a thread that still runs aborts the process; such a run
        // is left to end on its own.
        if (!executor->wait(deadline)) {
            VRK_LOG(Log::LevelError, 7172, kCategory, "WorkflowExecutor did not stop in time",
                    logField("id", static_cast<const QObject *>(executor)));
            continue;
        }
        delete executor;
    }
}

void WorkflowManager::handleRestRequest(communication::BaseChannel *channel, protocol::FrontendMsg *request)
{
    // A stop has begun: a write taken now could be cut short by it.
    if (m_refuse && m_refuse->load()) {
        // A null m_refuse means requests are never refused.
        answerAndClose(channel, reply(503, R"({"err":"Service unavailable"})"));
        return;
    }
    const protocol::FrontendMsg_Head &head = request->head();
    const QByteArray url = QByteArray::fromStdString(head.url());
    // The method is passed as an int, the same key the factory's routes use.
    WorkflowExecutor *executor = m_factory->createExecutorForRequest(int(head.method()), url);
    if (!executor) {
        VRK_LOG(Log::LevelError, 1870, kCategory, "No workflow available for REST request.",
                logField("method", int(head.method())), logField("url", QString::fromUtf8(url)));
        executor = m_factory->createExecutor(QStringLiteral("invalid_rest_request.workflow"));
    }
    if (!executor) {
        VRK_LOG(Log::LevelError, 1871, kCategory, "No workflow found to handle invalid requests");
        answerAndClose(channel, reply(404, R"({"err":"Not found"})"));
        return;
    }
    // Preset values and the shared AnsweredWrites are set before the executor moves threads. The
    // order after that (move, parse head, start) is the one the executor requires.
    executor->context()->addValues(presetValues);
    executor->context()->answeredWrites = m_answered;
    WorkflowExecutor::moveToOwnThread(executor, channel);
    WorkflowExecutor::parseRestRequest(executor, head);
    startExecutor(executor);
}

QList<BaseWorkflow *> WorkflowManager::restWorkflows() { return m_factory->restWorkflows(); }

void WorkflowManager::startExecutor(WorkflowExecutor *executor)
{
    {
        QMutexLocker lock(&m_mutex);
        // Listed before start(), so a run that ends at once is still found and deleted by the
        // finished slot.
        m_running.insert(executor);
    }
    connect(executor, &QThread::finished, this, &WorkflowManager::handleWorkflowFinished_slot);
    // Heard on the ending thread: a wait for the runs to end must not
    // depend on this manager's own thread still running its loop.
    connect(
        executor, &QThread::finished, this,
        [this] {
            // Taking the mutex before wakeAll means the wake cannot fall between a waiter's idle
            // check and its wait.
            QMutexLocker lock(&m_mutex);
            m_idle.wakeAll();
        },
        Qt::DirectConnection);
    VRK_LOG(Log::LevelDebug, 478, kCategory, "WorkflowExecutor started",
            logField("id", static_cast<const QObject *>(executor)));
    executor->start(QThread::InheritPriority);
}

int WorkflowManager::runningCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_running.size();
}

int WorkflowManager::unfinishedCount() const
{
    QMutexLocker lock(&m_mutex);
    // Finished runs still listed are excluded here, unlike runningCount().
    return int(std::count_if(m_running.cbegin(), m_running.cend(),
                             [](const WorkflowExecutor *executor) { return !executor->isFinished(); }));
}

bool WorkflowManager::waitUntilIdle(int ms)
{
    QDeadlineTimer deadline(ms);
    QMutexLocker lock(&m_mutex);
    // An executor stays listed until this manager's thread takes its end.
    const auto idle = [this] {
        // Idle means every listed run has finished, not that the set is empty, so this can return
        // true before the manager's thread has deleted them.
        return std::all_of(m_running.cbegin(), m_running.cend(),
                           [](const WorkflowExecutor *executor) { return executor->isFinished(); });
    };
    while (!idle()) {
        // On timeout the check is made once more, so a run that ended right at the deadline still
        // counts.
        if (!m_idle.wait(&m_mutex, deadline))
            return idle();
    }
    return true;
}

void WorkflowManager::handleWorkflowFinished_slot()
{
    // Called directly, with no sender, the cast yields null and nothing happens.
    auto *executor = qobject_cast<WorkflowExecutor *>(sender());
    if (!executor)
        return;
    {
        QMutexLocker lock(&m_mutex);
        // Already taken (and deleted) by the destructor.
        if (!m_running.remove(executor))
            return;
        if (m_running.isEmpty())
            m_idle.wakeAll();
    }
    // A single shot rather than a timer of this object's: it needs no stop
    // from the thread that deletes the manager, and drops its call when the
    // manager has gone.
    const quint64 end = ++m_ends;
    // Each end takes a new number, and only the shot carrying the latest number may trim. Example:
    // ends at 0 s and 1.5 s: the shot at 2 s holds 1 while m_ends is 2, so it skips; the shot at
    // 3.5 s trims if runningCount() is 0.
    QTimer::singleShot(kQuietMs, this, [this, end] {
        if (end == m_ends && runningCount() == 0)
            platform::releaseFreeHeapMemory();
    });
    // REST runs have no event. An event run answers its event's sender with a new event named by
    // secondName() that carries the same payload.
    if (executor->event && executor->event->sender()) {
        VRK_LOG(Log::LevelDebug, 479, kCategory, "Event handled", logField("event", executor->event->name()));
        QCoreApplication::postEvent(executor->event->sender(),
                                    new VRKEvent(executor->event->secondName(), executor->event->payload()),
                                    Qt::NormalEventPriority);
    }
    VRK_LOG(Log::LevelDebug, 480, kCategory, "WorkflowExecutor finished",
            logField("id", static_cast<const QObject *>(executor)));
    // Safe to delete because finished means the thread has ended, and the executor was taken out
    // of m_running under the lock.
    delete executor;
}

void WorkflowManager::markStopBegan()
{
    m_answered->markStopBegan();
}

} // namespace vrk::workflow
