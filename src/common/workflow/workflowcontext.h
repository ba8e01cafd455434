#pragma once
// The data of one workflow run, and the services every run shares.
//
// The factory holds a root context (depth 1) with the block creators, the
// expression evaluator, the definition loader and the core's asset
// registry; each run gets a child (depth 2) with its own copies of the
// value and object maps:
//
//   vrk::workflow::WorkflowContext root;
//   root.creators = &creators;
//   root.assets = &coreAssets;
//   vrk::workflow::WorkflowContext run(root);        // depth 2, shares the services
//   run.values.insert("rest.url", "/admin/export");
//
// Values are dotted names ("rest.params.1", "workflow.result"). A run's
// context closes every channel among its objects and schedules every
// object for deletion when it is destroyed; other depths leave their
// objects alone.
//
// Thread safety: none. A run's context is used by its run's thread only;
// the shared services are read-only while runs are active (the evaluator
// locks itself).

#include "common/base/assetregistry.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace vrk::workflow {

class AnsweredWrites;
class BaseWorkflowBlock;
class ExpressionEvaluator;
class WorkflowContext;
class WorkflowDefinitionLoader;

using BlockCreator = std::function<BaseWorkflowBlock *(WorkflowContext *context)>;
// Block type name to its creator; one map serves every run.
using BlockCreators = QMap<QString, BlockCreator>;

class WorkflowContext
{
public:
    WorkflowContext();
    // A child: shares the parent's services, copies its maps, depth + 1.
    explicit WorkflowContext(const WorkflowContext &parent);
    virtual ~WorkflowContext();

    WorkflowContext &operator=(const WorkflowContext &) = delete;

    void addValues(const QVariantMap &map);
    // Notes the run's last reply, of code, where it answered a write.
    void noteAnswer(int code);

    const BlockCreators *creators = nullptr;
    std::shared_ptr<ExpressionEvaluator> evaluator;
    std::shared_ptr<WorkflowDefinitionLoader> loader;
    QMap<QString, QObject *> objects;
    QVariantMap values;
    int depth = 1;
    // The core's asset registry (not owned); blocks find shared services in
    // it with vrk::assetOf. Copied into children.
    AssetMap *assets = nullptr;
    // Set once a reply with "last" has gone out on the run's channel, so the
    // executor knows whether the request still needs an answer.
    bool finalResponseSent = false;
    // Where a write's last reply is noted as it goes out; none outside a
    // manager's runs. Shared, as a run may outlive its manager.
    std::shared_ptr<AnsweredWrites> answeredWrites;
};

} // namespace vrk::workflow
