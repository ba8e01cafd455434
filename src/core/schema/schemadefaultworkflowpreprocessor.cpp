#include "core/schema/schemadefaultworkflowpreprocessor.h"

#include "common/log/logger.h"
#include "core/schema/workflowoptiondefaults.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

// A resource compiled into a static library registers itself only when asked.
static void initCoreWorkflowResources()
{
    Q_INIT_RESOURCE(coreworkflows);
}

namespace vrk::core {

namespace {

const QString kWorkflowKey = QStringLiteral("workflow");
const QString kDefaultKey = QStringLiteral("default");

QVariantMap readDefaultWorkflowDefinition()
{
    initCoreWorkflowResources();
    QFile file(QStringLiteral(":/workflows/filescan_all.workflow"));
    // A resource that cannot be opened reads as no bytes, and those as no
    // definition.
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

} // namespace

QVariantMap SchemaDefaultWorkflowPreProcessor::preprocess(const QVariantMap &item) const
{
    QVariantMap result = item;
    const QString name = item.value(QStringLiteral("name")).toString();

    QVariantMap workflow = result.value(kWorkflowKey).toMap();
    if (workflow.isEmpty() || workflow.value(kDefaultKey).toBool()) {
        VRK_LOG(Log::LevelDebug, 2803, "core.config", "Workflow uses default workflow json, inserting",
                logField("name", name));
        workflow = loadDefaultWorkflowDefinition();
        workflow.insert(kDefaultKey, true);
    } else {
        workflow.insert(kDefaultKey, false);
    }
    result.insert(kWorkflowKey, workflow);

    if (!item.value(QStringLiteral("mutable"), true).toBool()) {
        const QString optionValuesKey = QStringLiteral("option_values");
        if (name == kDefaultTemplateName)
            result.insert(optionValuesKey, defaultWorkflowOptionValues());
        else if (name == kSkipImagesTemplateName)
            result.insert(optionValuesKey, skipImagesOptionValues());
        else if (name == kExecutablesOnlyTemplateName)
            result.insert(optionValuesKey, executablesOnlyOptionValues());
    }
    return result;
}

} // namespace vrk::core

QVariantMap vrk::core::loadDefaultWorkflowDefinition()
{
    // Every default template gets this definition at every read; parsing it
    // once keeps reads of many templates cheap.
    static const QVariantMap definition = readDefaultWorkflowDefinition();
    return definition;
}
