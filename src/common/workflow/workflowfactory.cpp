/*
 * Builds one root context shared by all runs: the block creators, one expression evaluator, one
 * definition loader and the asset map. At construction every definition path is loaded once, and
 * each one whose trigger method is known is filed under that method's number. A request looks up
 * its method's paths and asks each loaded definition whether its REST trigger takes the URL; the
 * first that does gets a new executor. Its workflow is built on the executor's own context. Lookup
 * by name and the REST workflow list work straight from the definition paths.
 */
#include "common/workflow/workflowfactory.h"

#include "common/workflow/baseworkflow.h"
#include "common/workflow/expressionevaluator.h"
#include "common/workflow/workflowdefinition.h"
#include "common/workflow/workflowexecutor.h"

namespace vrk::workflow {

WorkflowFactory::WorkflowFactory(const BlockCreators &creators, AssetMap *assets, const QStringList &definitionPaths,
                                 QObject *parent)
    : QObject(parent),
      m_creators(creators),
      m_definitionPaths(definitionPaths)
{
    // Points into this factory's own m_creators, so the factory must outlive anything that reads
    // the creators through the root context.
    m_rootContext.creators = &m_creators;
    m_rootContext.evaluator = std::make_shared<ExpressionEvaluator>();
    m_rootContext.loader = std::make_shared<WorkflowDefinitionLoader>(m_definitionPaths, &m_creators);
    m_rootContext.assets = assets;

    // Path order; with anchored triggers at most one definition of a method
    // takes a path, so the order only matters for duplicates.
    const QStringList &names = methodNames();
    for (const QString &path : qAsConst(m_definitionPaths)) {
        // A path that fails to load gets no route, but it stays in m_definitionPaths, so
        // createExecutor can still accept it by name.
        const WorkflowDefinition *definition = m_rootContext.loader->load(path, &m_rootContext);
        if (!definition)
            continue;
        // A trigger method missing from methodNames() gives -1, and the definition is then never
        // routed by REST.
        const int method = names.indexOf(definition->triggerMethod);
        if (method >= 0)
            m_routesByMethod[method].append(path);
    }
}

WorkflowFactory::WorkflowFactory(const BlockCreators &creators, AssetMap *assets, QObject *parent)
    : WorkflowFactory(creators, assets, WorkflowDefinitionLoader::embeddedPaths(), parent)
{
}

WorkflowFactory::~WorkflowFactory() = default;

WorkflowExecutor *WorkflowFactory::createExecutor(const QString &name)
{
    // A name is resolved under the resource prefix, so "invalid_rest_request.workflow" must appear
    // exactly as ":/workflows/invalid_rest_request.workflow". A custom path list outside that
    // prefix matches no name.
    const QString path = QStringLiteral(":/workflows/") + name;
    if (!m_definitionPaths.contains(path))
        return nullptr;
    // The caller owns the executor. The workflow is built on the executor's context, not on the
    // root one.
    auto *executor = new WorkflowExecutor(m_rootContext);
    executor->setWorkflow(new BaseWorkflow(path, executor->context()));
    return executor;
}

WorkflowExecutor *WorkflowFactory::createExecutorForRequest(int method, const QByteArray &path)
{
    // A method with no routed definitions returns null without any load.
    const auto route = m_routesByMethod.constFind(method);
    if (route == m_routesByMethod.cend())
        return nullptr;
    // Tried on the loaded definitions: only the one chosen gets its run.
    for (const QString &definitionPath : route.value()) {
        const WorkflowDefinition *definition = m_rootContext.loader->load(definitionPath, &m_rootContext);
        if (!definition || !definition->matchRestTrigger(method, path))
            continue;
        auto *executor = new WorkflowExecutor(m_rootContext);
        executor->setWorkflow(new BaseWorkflow(definitionPath, executor->context()));
        return executor;
    }
    return nullptr;
}

// Only the suffix is tested. Unloadable paths are included too, and each workflow is built on the
// root context itself.
QList<BaseWorkflow *> WorkflowFactory::restWorkflows()
{
    QList<BaseWorkflow *> workflows;
    for (const QString &path : qAsConst(m_definitionPaths)) {
        if (!path.endsWith(QStringLiteral("/internal.workflow")))
            workflows.append(new BaseWorkflow(path, &m_rootContext));
    }
    return workflows;
}

} // namespace vrk::workflow
