/*
 * While the sanitization engine is in use, puts its form fields ahead of the "ds" section's own
 * fields and fills its option values under "ds.". When the engine is not in use, the input is
 * returned uncopied.
 */
#include "core/schema/schemaworkflowdspreprocessor.h"

#include "core/communication/agentpool.h"
#include "core/schema/workflowformsections.h"

namespace vrk::core {

namespace {

const QString kSectionId = QStringLiteral("ds");
const QString kOptionPrefix = QStringLiteral("ds.");

} // namespace

SchemaWorkflowDSPreProcessor::SchemaWorkflowDSPreProcessor(const AgentPool *agentPool) : m_agentPool(agentPool) {}

QVariantMap SchemaWorkflowDSPreProcessor::preprocess(const QVariantMap &item) const
{
    const EngineScanPref pref = m_agentPool->getDsScanPref();
    if (!pref.inUse)
        return item;

    QVariantMap copy = item;
    if (!pref.list.isEmpty()) {
        const int position = workflowform::findSection(copy, kSectionId);
        if (position >= 0) {
            workflowform::editSectionFields(copy, position, [&pref](QVariantList &fields) {
                // Engine fields come first: [a, b] + [x] gives [a, b, x].
                fields = pref.list + fields;
            });
        }
    }
    workflowform::addMissingOptionValues(copy, kOptionPrefix, pref.map);
    return copy;
}

} // namespace vrk::core
