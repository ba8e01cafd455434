/*
 * Replaces the field list of the "retain_password" entry in the template's "ds" section with the
 * archive engines' fields. Both lookups run on the input without copying it. The item is copied
 * only once both the section and the field are found; otherwise the input is returned unchanged.
 */
#include "core/schema/schemaworkflowarchivepreprocessor.h"

#include "core/communication/agentpool.h"
#include "core/schema/workflowformsections.h"

namespace vrk::core {

namespace {

const QString kSectionId = QStringLiteral("ds");
const QString kFieldId = QStringLiteral("retain_password");

} // namespace

SchemaWorkflowArchivePreProcessor::SchemaWorkflowArchivePreProcessor(const AgentPool *agentPool) : m_agentPool(agentPool) {}

QVariantMap SchemaWorkflowArchivePreProcessor::preprocess(const QVariantMap &item) const
{
    // An empty list is applied too: it clears what the definition listed
    // under the field once no archive engine is left.
    const QVariantList archiveFields = m_agentPool->getArchiveScanPref();

    // Returning the input here means a form without the section costs no copy at all.
    const int position = workflowform::findSection(item, kSectionId);
    if (position < 0)
        return item;
    const int fieldPosition = workflowform::findField(workflowform::sectionFields(item, position), kFieldId);
    if (fieldPosition < 0)
        return item;

    QVariantMap copy = item;
    workflowform::editSectionFields(copy, position, [&](QVariantList &fields) {
        QVariant &fieldSlot = fields[fieldPosition];
        QVariantMap field = workflowform::takeMap(fieldSlot);
        // The list is replaced outright, not merged, so fields the definition listed there are
        // gone.
        field.insert(workflowform::kFieldsKey, archiveFields);
        fieldSlot = std::move(field);
    });
    return copy;
}

} // namespace vrk::core
