#include "core/schema/schemaworkflowstorepreprocessor.h"

namespace vrk::core {

QVariantMap SchemaWorkflowStorePreProcessor::preprocess(const QVariantMap &item) const
{
    return item;
}

} // namespace vrk::core
