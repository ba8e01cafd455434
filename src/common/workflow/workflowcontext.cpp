#include "common/workflow/workflowcontext.h"

#include "common/communication/basechannel.h"

namespace vrk::workflow {

WorkflowContext::WorkflowContext() = default;

WorkflowContext::WorkflowContext(const WorkflowContext &parent)
    : creators(parent.creators),
      evaluator(parent.evaluator),
      loader(parent.loader),
      objects(parent.objects),
      values(parent.values),
      depth(parent.depth + 1),
      assets(parent.assets)
{
}

WorkflowContext::~WorkflowContext()
{
    // Only a run's context owns what its run put into it; the root's objects
    // belong to whoever built the factory.
    if (depth != 2)
        return;
    for (QObject *object : qAsConst(objects)) {
        if (!object)
            continue;
        if (auto *channel = qobject_cast<communication::BaseChannel *>(object))
            channel->close();
        object->deleteLater();
    }
}

void WorkflowContext::addValues(const QVariantMap &map)
{
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        values.insert(it.key(), it.value());
}

} // namespace vrk::workflow
