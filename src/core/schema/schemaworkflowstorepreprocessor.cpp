#include "core/schema/schemaworkflowstorepreprocessor.h"

#include "common/log/logger.h"

namespace vrk::core {

QVariantMap SchemaWorkflowStorePreProcessor::preprocess(const QVariantMap &item) const
{
    const QString workflowKey = QStringLiteral("workflow");
    QVariantMap result = item;
    result.remove(QStringLiteral("workflow_ui"));

    // A built-in template gets its definition and option values back when
    // it is read; storing them would only freeze an old copy.
    if (!item.value(QStringLiteral("mutable"), true).toBool()) {
        result.insert(workflowKey, QVariantMap());
        result.insert(QStringLiteral("option_values"), QVariantMap());
        return result;
    }

    if (item.value(workflowKey).toMap().value(QStringLiteral("default")).toBool()) {
        VRK_LOG(Log::LevelDebug, 2802, "core.config", "Workflow uses default workflow json, not storing json",
                logField("name", item.value(QStringLiteral("name")).toString()));
        result.insert(workflowKey, QVariantMap());
    }
    return result;
}

} // namespace vrk::core
