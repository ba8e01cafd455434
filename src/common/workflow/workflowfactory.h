#pragma once
// Chooses the workflow definition of a request, or one by name, and hands
// back an executor loaded with it.
//
//   vrk::workflow::WorkflowFactory factory(creators, &coreAssets);   // the embedded definitions
//   std::unique_ptr<WorkflowExecutor> e(factory.createExecutorForRequest(0, "/admin/config/user"));
//
// Thread safety: read-only after construction; createExecutor* may be
// called from any thread.

#include "common/workflow/workflowcontext.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace vrk::workflow {

class BaseWorkflow;
class WorkflowExecutor;

class WorkflowFactory : public QObject
{
    Q_OBJECT

public:
    // Over the given definition paths; routes by method come from the
    // loader's definitions, in path order. Throws as the loader does.
    WorkflowFactory(const BlockCreators &creators, AssetMap *assets, const QStringList &definitionPaths,
                    QObject *parent = nullptr);
    // Over the embedded definitions.
    WorkflowFactory(const BlockCreators &creators, AssetMap *assets, QObject *parent = nullptr);
    ~WorkflowFactory() override;

    // Null unless ":/workflows/" + name is among the definition paths.
    WorkflowExecutor *createExecutor(const QString &name);
    WorkflowExecutor *createExecutorForRequest(int method, const QByteArray &path);
    // One new workflow per definition that REST can trigger; the caller
    // owns them.
    QList<BaseWorkflow *> restWorkflows();

    WorkflowContext &rootContext() { return m_rootContext; }
    const QStringList &definitionPaths() const { return m_definitionPaths; }
    const QMap<int, QStringList> &routesByMethod() const { return m_routesByMethod; }

private:
    BlockCreators m_creators;
    WorkflowContext m_rootContext;
    QStringList m_definitionPaths;
    QMap<int, QStringList> m_routesByMethod;
};

} // namespace vrk::workflow
