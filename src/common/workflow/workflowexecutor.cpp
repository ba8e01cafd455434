/*
 * Runs one workflow for one request on the executor's own thread and makes sure the request gets
 * an answer. The constructor gives the executor a child of the root context (depth 2).
 * moveToOwnThread records the requesting channel and moves it onto the executor. parseRestRequest
 * fills the context's "rest.*" and "source" values from the request head; the URL captures need
 * the workflow to be set first. work publishes the channel as the object "rest", runs the workflow
 * and rebuilds the event with its result. releaseContext, reached through cleanup or when work
 * throws, sends a 500 when no final reply has gone out and then deletes the context unless
 * keepContext is set.
 */
#include "common/workflow/workflowexecutor.h"

#include "common/base/exception.h"
#include "common/base/vrkevent.h"
#include "common/communication/basechannel.h"
#include "common/log/logger.h"
#include "common/protocol/BackendMsg.pb.h"
#include "common/protocol/FrontendMsg.pb.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/workflowdefinition.h"

#include <QRegularExpression>

namespace vrk::workflow {

namespace {
const char *const kCategory = "common.workflow";

const QString kRest = QStringLiteral("rest");

// The answer of a request that no block answered.
protocol::BackendMsg *internalErrorReply()
{
    auto *message = new protocol::BackendMsg;
    auto *response = message->mutable_response();
    // A plain JSON error; last marks it as the request's final reply.
    response->set_code(500);
    response->set_body(R"({"err":"Internal server error"})");
    response->set_last(true);
    auto *header = response->add_headers();
    header->set_key("Content-Type");
    header->set_value("application/json");
    return message;
}
} // namespace

// The child shares the root's services, copies its maps and has depth root + 1; the executor owns
// it.
WorkflowExecutor::WorkflowExecutor(const WorkflowContext &rootContext)
    : m_context(new WorkflowContext(rootContext))
{
}

WorkflowExecutor::~WorkflowExecutor()
{
    // m_context may already be null after releaseContext, and deleting null does nothing.
    delete event;
    delete m_context;
    delete m_workflow;
}

void WorkflowExecutor::setWorkflow(BaseWorkflow *workflow)
{
    // Setting the same workflow again must not delete it; any other workflow set before is owned
    // and deleted here.
    if (workflow == m_workflow)
        return;
    delete m_workflow;
    m_workflow = workflow;
}

void WorkflowExecutor::moveToOwnThread(WorkflowExecutor *executor, communication::BaseChannel *channel)
{
    executor->requester = channel;
    channel->moveToThread(executor);
    executor->setObjectName(QStringLiteral("WF-%1").arg(channel->id()));
}

void WorkflowExecutor::parseRestRequest(WorkflowExecutor *executor, const protocol::FrontendMsg_Head &head)
{
    QVariantMap &values = executor->m_context->values;
    const int method = int(head.method());
    // An unknown method number gives empty text, so "rest.method" is then empty.
    const QString methodName = methodNames().value(method);
    const QString url = QString::fromStdString(head.url());
    values.insert(QStringLiteral("rest.method"), methodName);
    values.insert(QStringLiteral("rest.url"), url);
    VRK_LOG(Log::LevelDebug, 37, kCategory, "Parsing REST request", logField("method", methodName),
            logField("url", url), logField("workflow_id", static_cast<const QObject *>(executor)));

    // Each header becomes "rest.header.<key>"; a repeated key keeps its last value.
    for (const auto &header : head.headers())
        values.insert(QStringLiteral("rest.header.") + QString::fromStdString(header.key()),
                      QString::fromStdString(header.value()));
    for (const auto &parameter : head.query_parameters())
        values.insert(QStringLiteral("rest.query.") + QString::fromStdString(parameter.key()),
                      QString::fromStdString(parameter.value()));

    // Anchored, so the captures are those of a whole-path match, as the
    // trigger test that chose this workflow saw them.
    if (executor->m_workflow) {
        const QRegularExpressionMatch match = executor->m_workflow->anchoredUrlExpression().match(url);
        if (match.hasMatch()) {
            // Group 0 (the whole path) is skipped: with the pattern "/admin/config/(\w+)" and the
            // path "/admin/config/user", "rest.params.1" is "user". Without a match, no
            // "rest.params" values are set.
            for (int i = 1; i <= match.lastCapturedIndex(); ++i)
                values.insert(QStringLiteral("rest.params.%1").arg(i), match.captured(i));
        }
    }

    const QString source = QString::fromStdString(head.source());
    values.insert(QStringLiteral("source"), source);
    VRK_LOG(Log::LevelDebug, 69, kCategory, "Parsed source address", logField("source", source));
}

void WorkflowExecutor::work()
{
    try {
        // Blocks send their replies over the object "rest", and releaseContext looks for the
        // channel under the same key.
        if (requester)
            m_context->objects.insert(kRest, requester);
        if (!m_workflow)
            throw Exception(QStringLiteral("Workflow not initialized."));

        VRK_LOG(Log::LevelDebug, 34, kCategory, "Workflow started",
                logField("id", static_cast<const void *>(m_workflow)));
        m_workflow->run();
        // The event is replaced by a copy with the same name, sender and second name, whose
        // payload also holds "workflow.result".
        if (event) {
            QVariantMap payload = event->payload();
            payload.insert(QStringLiteral("workflow.result"),
                           m_context->values.value(QStringLiteral("workflow.result")));
            auto *completed = new VRKEvent(event->name(), payload);
            completed->setSender(event->sender());
            completed->setSecondName(event->secondName());
            delete event;
            event = completed;
        }
        VRK_LOG(Log::LevelDebug, 35, kCategory, "Workflow finished",
                logField("id", static_cast<const void *>(m_workflow)));
        // On success the context stays; cleanup must still call releaseContext.
        delete m_workflow;
        m_workflow = nullptr;
    } catch (...) {
        // The channel lives on this thread; once it has ended, nobody could
        // close or delete it any more.
        delete m_workflow;
        m_workflow = nullptr;
        releaseContext();
        throw;
    }
}

void WorkflowExecutor::cleanup()
{
    releaseContext();
}

void WorkflowExecutor::releaseContext()
{
    // m_released turns a second call (work throwing, then cleanup) into a no-op.
    if (m_released || !m_context)
        return;
    m_released = true;
    auto *channel = qobject_cast<communication::BaseChannel *>(m_context->objects.value(kRest));
    if (channel && !m_context->finalResponseSent) {
        VRK_LOG(Log::LevelWarning, 7170, kCategory, "Workflow ended without a reply, answering 500",
                logField("workflow_id", static_cast<const QObject *>(this)),
                logField("url", m_context->values.value(QStringLiteral("rest.url")).toString()));
        try {
            // Only a send that completes within the default timeout marks the request answered and
            // notes the 500 as an answered write. A send that throws is logged here and not
            // rethrown, so the context is still released below.
            if (channel->waitForSend(internalErrorReply(), communication::BaseChannel::defaultSendTimeout())) {
                m_context->finalResponseSent = true;
                m_context->noteAnswer(500);
            }
        } catch (const Exception &e) {
            VRK_LOG(Log::LevelDebug, 7171, kCategory, "Cannot answer the request", logField("error", e.message()));
        }
    }
    // With keepContext the context stays in m_context, and the destructor deletes it later.
    if (keepContext)
        return;
    delete m_context;
    m_context = nullptr;
}

} // namespace vrk::workflow
