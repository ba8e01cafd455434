/*
 * Runs a loaded definition as a loop of blocks on the calling thread. runBlocks() starts at
 * "start", creates each block through the context's creators and runs it with its options. After a
 * success it follows chooseTransition(); after a failure it follows the block's error target. The
 * loop ends on an empty target, a missing block or an interruption request, and leaves the outcome
 * in the context as "workflow.result". Transition expressions read context values through %name%
 * references.
 */
#include "common/workflow/baseworkflow.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/expressionevaluator.h"

#include <QThread>

#include <memory>

namespace vrk::workflow {

namespace {

const char *const kCategory = "common.workflow";

const QRegularExpression &referencePattern()
{
    // Matches %name% or %a.b.c% and captures the dotted name in group 1; for example, "%rest.code%
    // == 200" captures "rest.code".
    static const QRegularExpression pattern(QStringLiteral("%(\\w+(\\.\\w+)*)%"));
    return pattern;
}

} // namespace

QWaitCondition &workflowFinishedCondition()
{
    static QWaitCondition condition;
    return condition;
}

BaseWorkflowBlock *createBlock(const BlockCreators *creators, const QString &typeName, WorkflowContext *context)
{
    // A missing table or a missing entry gives null, which runBlocks() logs as a failed block; an
    // entry that is present but empty throws instead.
    if (!creators)
        return nullptr;
    const auto it = creators->constFind(typeName);
    if (it == creators->constEnd())
        return nullptr;
    if (!it.value())
        throw Exception(QStringLiteral("The creator of block type %1 is empty").arg(typeName));
    return it.value()(context);
}

BaseWorkflow::BaseWorkflow(const QString &definitionPath, WorkflowContext *context)
    : m_context(context)
{
    // Without a context or loader the definition stays null, and every query below then answers as
    // if there were no workflow.
    if (context && context->loader)
        m_definition = context->loader->load(definitionPath, context);
}

BaseWorkflow::~BaseWorkflow()
{
    if (m_ownsDefinition)
        delete m_definition;
}

bool BaseWorkflow::matches(int method, const QByteArray &path) const
{
    return m_definition && m_definition->matchRestTrigger(method, path);
}

QRegularExpression BaseWorkflow::urlExpression() const
{
    // "(" is an unbalanced group, so the returned expression is invalid.
    return m_definition ? m_definition->urlExpression : QRegularExpression(QStringLiteral("("));
}

QRegularExpression BaseWorkflow::anchoredUrlExpression() const
{
    return m_definition ? m_definition->anchoredUrlExpression : QRegularExpression(QStringLiteral("("));
}

QString BaseWorkflow::triggerMethod() const
{
    return m_definition ? m_definition->triggerMethod : QString();
}

void BaseWorkflow::run()
{
    QThread *const thread = QThread::currentThread();
    VRK_LOG(Log::LevelDebug, 360, kCategory, "Executing Workflow", logField("workflow_id", thread),
            logField("name", definitionName()));
    try {
        runBlocks();
    } catch (const Exception &e) {
        // Waiters are woken before the rethrow, so none of them waits on a run that failed.
        workflowFinishedCondition().wakeAll();
        VRK_LOG(Log::LevelDebug, 89, kCategory, "Error happend in workflow run", logField("workflow_id", thread),
                logField("error", e.message()));
        throw;
    } catch (...) {
        // Waiters hear of the end of this run too.
        workflowFinishedCondition().wakeAll();
        throw;
    }
    workflowFinishedCondition().wakeAll();
}

QString BaseWorkflow::definitionName() const
{
    return m_definition ? m_definition->name : QString();
}

void BaseWorkflow::runBlocks()
{
    QThread *const thread = QThread::currentThread();
    VRK_LOG(Log::LevelDebug, 91, kCategory, "Start workflow", logField("workflow_id", thread));
    // The condition's address is published as a raw pointer so blocks can reach it; it stays valid
    // because the condition is a function-local static.
    m_context->values.insert(QStringLiteral("_wf_finished_wait_condition"),
                             QVariant::fromValue(static_cast<void *>(&workflowFinishedCondition())));

    QString name = QStringLiteral("start");
    bool result = true;
    while (!name.isEmpty()) {
        // The block is looked up anew on each step; a target that names no block ends the loop
        // with a false result.
        const BlockDefinition *definition = m_definition ? m_definition->block(name) : nullptr;
        if (!definition) {
            VRK_LOG(Log::LevelError, 7182, kCategory, "Workflow block not found", logField("workflow_id", thread),
                    logField("name", definitionName()), logField("id", name));
            result = false;
            break;
        }
        std::unique_ptr<BaseWorkflowBlock> block(createBlock(m_context->creators, definition->typeName, m_context));
        VRK_LOG(Log::LevelDebug, 92, kCategory, "Start workflow block", logField("workflow_id", thread),
                logField("id", name), logField("name", definition->typeName));
        if (block) {
            result = block->run(definition->options);
            // The block is destroyed before the transition is chosen, so its destructor has
            // finished before the next block is created.
            block.reset();
        } else {
            VRK_LOG(Log::LevelError, 7181, kCategory, "No creator for workflow block type",
                    logField("workflow_id", thread), logField("name", definitionName()), logField("id", name),
                    logField("type", definition->typeName));
            result = false;
        }
        // An empty target ends the loop after this block, and this block's result is kept as the
        // run's result.
        const QString next = result ? chooseTransition(*definition) : definition->errorTarget;
        VRK_LOG(Log::LevelDebug, 95, kCategory, "Workflow block finished", logField("workflow_id", thread),
                logField("success", result), logField("id", name), logField("nextId", next));
        // An interruption stops the loop after the current block, and that block's result is still
        // recorded below.
        if (thread->isInterruptionRequested())
            break;
        name = next;
    }
    m_context->values.insert(QStringLiteral("workflow.result"), result);
}

QString BaseWorkflow::chooseTransition(const BlockDefinition &block)
{
    // Expression transitions are tried in the map's key order; the first one that evaluates true
    // wins, and otherwise the default target is taken.
    QString target = block.defaultTarget;
    for (auto it = block.expressionTransitions.cbegin(); it != block.expressionTransitions.cend(); ++it) {
        const QString &original = it.key();
        QString expression = original;
        QMap<QString, QVariant> variables;
        QRegularExpressionMatchIterator matches = referencePattern().globalMatch(original);
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            const QString name = match.captured(1);
            const QVariant value = m_context->values.value(name);
            QString identifier = name;
            identifier.replace(QLatin1Char('.'), QLatin1Char('_'));
            // An absent value becomes an empty string, so the variable is still defined for the
            // evaluator.
            variables.insert(identifier, value.isNull() ? QVariant(QStringLiteral("")) : value);
            // For example, "%rest.code% == 200" becomes "rest_code == 200", with rest_code bound
            // to the context value of "rest.code".
            expression.replace(match.captured(0), identifier);
        }

        bool ok = false;
        // Without an evaluator, both matched and ok stay false, so every transition logs the
        // warning and the default target is taken.
        const bool matched = m_context->evaluator && m_context->evaluator->evaluateExpression(expression, variables, &ok);
        if (!ok) {
            VRK_LOG(Log::LevelWarning, 7180, kCategory, "Transition expression could not be evaluated",
                    logField("workflow_id", QThread::currentThread()), logField("name", definitionName()),
                    logField("expression", original));
        }
        VRK_LOG(Log::LevelDebug, 96, kCategory, "Evaluated expression",
                logField("workflow_id", QThread::currentThread()), logField("originalExpression", original),
                logField("expression", expression), logField("variables", variables), logField("matched", matched),
                logField("transitionId", it.value()));
        if (matched)
            return it.value();
    }
    return target;
}

} // namespace vrk::workflow
