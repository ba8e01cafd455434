/*
 * Converts a workflow rule between the store's item map and the answer map. toMap gathers the
 * members, with zone and workflow given as their own maps, into one map passed through jsonShaped.
 * fromMap fills the members from the item's keys and then hands the same map to the base, whose
 * result it returns.
 */
#include "common/rest/config/rule.h"

#include "common/rest/config/configdb.h"

namespace vrk::rest {

Rule::Rule() : BaseEntity(EntityRule) {}

QVariantMap Rule::toMap() const
{
    return jsonShaped({
        {QStringLiteral("id"), id},
        {QStringLiteral("description"), description},
        {QStringLiteral("option_values"), optionValues},
        {QStringLiteral("name"), name},
        {QStringLiteral("user_agents"), userAgents},
        {QStringLiteral("allow_local_files"), allowLocalFiles},
        {QStringLiteral("local_files_white_list"), localFilesWhiteList},
        {QStringLiteral("local_paths"), localPaths},
        {QStringLiteral("scan_allowed"), scanAllowed},
        {QStringLiteral("result_allowed"), resultAllowed},
        {QStringLiteral("zone"), zone.toMap()},
        {QStringLiteral("workflow"), workflow.toMap()},
    });
}

bool Rule::fromMap(const QVariantMap &map)
{
    // A key absent from the map leaves its member empty, false or zero, so these reads never fail;
    // only the base's fromMap decides the result.
    description = map.value(QStringLiteral("description")).toString();
    optionValues = map.value(QStringLiteral("option_values")).toMap();
    prefHashes = map.value(QStringLiteral("pref_hashes")).toMap();
    name = map.value(QStringLiteral("name")).toString();
    userAgents = map.value(QStringLiteral("user_agents")).toStringList();
    // Read with toBool, so any nonzero number counts as true as well as a true bool.
    allowLocalFiles = map.value(QStringLiteral("allow_local_files")).toBool();
    localFilesWhiteList = map.value(QStringLiteral("allow_local_files.local_files_white_list")).toBool();
    localPaths = map.value(QStringLiteral("allow_local_files.local_paths")).toStringList();
    scanAllowed = map.value(QStringLiteral("scan_allowed")).toStringList();
    resultAllowed = map.value(QStringLiteral("result_allowed")).toList();
    cert = map.value(QStringLiteral("allow_cert.cert")).toString();
    // A value that does not convert to an unsigned number gives 0.
    certValidity = map.value(QStringLiteral("allow_cert.cert_validity")).toULongLong();
    allowCert = map.value(QStringLiteral("allow_cert")).toBool();
    includeWebhookSignature = map.value(QStringLiteral("include_webhook_signature")).toBool();
    webhookCertificateId =
        map.value(QStringLiteral("include_webhook_signature.webhook_certificate_id")).toULongLong();
    lastModified = map.value(QStringLiteral("last_modified")).toLongLong();
    return BaseEntity::fromMap(map);
}

} // namespace vrk::rest
