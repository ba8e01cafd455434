/*
 * Converts a workflow template between its stored map and the map it is answered as.
 */
#include "common/rest/config/workflow.h"

#include "common/rest/config/configdb.h"

namespace vrk::rest {

Workflow::Workflow() : BaseEntity(EntityWorkflow) {}

QVariantMap Workflow::toMap() const
{
    return jsonShaped({
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("description"), description},
        {QStringLiteral("workflow"), workflow},
        {QStringLiteral("workflow_ui"), workflowUi},
        {QStringLiteral("option_values"), optionValues},
        {QStringLiteral("rule_count"), ruleCount},
    });
}

bool Workflow::fromMap(const QVariantMap &map)
{
    // A missing key leaves an empty text, an empty map or 0; "id" is left to BaseEntity::fromMap,
    // whose result is returned.
    name = map.value(QStringLiteral("name")).toString();
    description = map.value(QStringLiteral("description")).toString();
    workflow = map.value(QStringLiteral("workflow")).toMap();
    optionValues = map.value(QStringLiteral("option_values")).toMap();
    // lastModified is read here, but toMap does not write it.
    lastModified = map.value(QStringLiteral("last_modified")).toLongLong();
    return BaseEntity::fromMap(map);
}

} // namespace vrk::rest
