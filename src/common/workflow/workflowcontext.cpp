#include "common/workflow/workflowcontext.h"

#include "common/communication/basechannel.h"
#include "common/workflow/answeredwrites.h"

namespace vrk::workflow {

WorkflowContext::WorkflowContext() = default;

WorkflowContext::WorkflowContext(const WorkflowContext &parent)
    : creators(parent.creators),
      evaluator(parent.evaluator),
      loader(parent.loader),
      objects(parent.objects),
      values(parent.values),
      depth(parent.depth + 1),
      assets(parent.assets),
      answeredWrites(parent.answeredWrites)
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

void WorkflowContext::noteAnswer(int code)
{
    if (!answeredWrites)
        return;
    AnsweredWrites::Write write;
    write.method = values.value(QStringLiteral("rest.method")).toString();
    if (!AnsweredWrites::isWrite(write.method))
        return;
    write.path = values.value(QStringLiteral("rest.url")).toString();
    // What a creation's definition names the new item's id.
    write.item = values.value(QStringLiteral("item_id")).toString();
    write.code = code;
    answeredWrites->record(std::move(write));
}

} // namespace vrk::workflow
