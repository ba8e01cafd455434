/*
 * While the DLP engine is in use, puts the engine's form fields into the group that leads the
 * template's "dlp" section. It also adds the engine's option values under "dlp.filescan.<name>"
 * wherever the template has none. When the engine is not in use, the input is returned uncopied.
 */
#include "core/schema/schemaworkflowdlppreprocessor.h"

#include "core/communication/agentpool.h"
#include "core/schema/workflowformsections.h"

namespace vrk::core {

namespace {

const QString kSectionId = QStringLiteral("dlp");
const QString kPlaceholderId = QStringLiteral("unavailabletext");
const QString kOptionPrefix = QStringLiteral("dlp.filescan.");

} // namespace

SchemaWorkflowDLPPreProcessor::SchemaWorkflowDLPPreProcessor(const AgentPool *agentPool) : m_agentPool(agentPool) {}

QVariantMap SchemaWorkflowDLPPreProcessor::preprocess(const QVariantMap &item) const
{
    const EngineScanPref pref = m_agentPool->getDlpScanPref();
    // Not in use means neither the form nor the option values change.
    if (!pref.inUse)
        return item;

    QVariantMap copy = item;
    // An empty field list leaves the form alone, but the option values are still added below.
    if (!pref.list.isEmpty()) {
        const int position = workflowform::findSection(copy, kSectionId);
        // The engine's fields go into the section's group; a section without
        // one has nowhere to take them and is left as the definition made it.
        if (position >= 0 && !workflowform::sectionFields(copy, position).isEmpty()) {
            workflowform::editSectionFields(copy, position, [&pref](QVariantList &fields) {
                QVariantMap group = workflowform::takeMap(fields.first());
                QVariant &groupFieldsSlot = group[workflowform::kFieldsKey];
                QVariantList groupFields = workflowform::takeList(groupFieldsSlot);
                // Walking backwards keeps removeAt from shifting entries that are still to be
                // checked. Every placeholder goes, so two "unavailabletext" entries are both
                // removed.
                for (int i = groupFields.size() - 1; i >= 0; --i) {
                    if (groupFields.at(i).toMap().value(workflowform::kIdKey).toString() == kPlaceholderId)
                        groupFields.removeAt(i);
                }
                groupFields.append(pref.list);
                groupFieldsSlot = std::move(groupFields);
                // The section keeps only the group: fields [group, x] become [group].
                fields = QVariantList{QVariant(std::move(group))};
            });
        }
    }
    workflowform::addMissingOptionValues(copy, kOptionPrefix, pref.map);
    return copy;
}

} // namespace vrk::core
