#include "core/schema/schemaworkflowdefaultoptionspreprocessor.h"

namespace vrk::core {

QVariantMap SchemaWorkflowDefaultOptionsPreProcessor::preprocess(const QVariantMap &item) const
{
    return item;
}

} // namespace vrk::core
