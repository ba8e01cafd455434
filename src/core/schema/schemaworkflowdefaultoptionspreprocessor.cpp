#include "core/schema/schemaworkflowdefaultoptionspreprocessor.h"

#include "core/schema/workflowoptiondefaults.h"

namespace vrk::core {

QVariantMap SchemaWorkflowDefaultOptionsPreProcessor::preprocess(const QVariantMap &item) const
{
    QVariantMap result = item;
    if (!item.value(QStringLiteral("workflow")).toMap().value(QStringLiteral("default")).toBool())
        return result;

    const QString optionValuesKey = QStringLiteral("option_values");
    QVariantMap optionValues = item.value(optionValuesKey).toMap();
    const QVariantMap defaults = defaultWorkflowOptionValues();
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        // A stored value wins whatever its type: it may come back from JSON
        // as another number type or hold what an older version wrote.
        if (!optionValues.contains(it.key()))
            optionValues.insert(it.key(), it.value());
    }
    result.insert(optionValuesKey, optionValues);
    return result;
}

} // namespace vrk::core
