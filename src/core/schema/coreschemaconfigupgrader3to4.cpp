/*
 * Moves each rule's file-type and file-name allow-list settings, and their filter switches, from
 * the scan section to the allow-list section. For example, "scan.filescan.whitelist_filename" =
 * ["a"] becomes "whitelist.whitelist_filename" = ["a"].
 */
#include "core/schema/coreschemaconfigupgrader3to4.h"

#include "core/schema/itemwalk.h"

namespace vrk::core {

QVariantMap CoreSchemaConfigUpgrader3to4::upgrade(QVariantMap configuration) const
{
    static const QString moves[][2] = {
        {QStringLiteral("scan.filescan.whitelist_filetype"), QStringLiteral("whitelist.whitelist_filetype")},
        {QStringLiteral("scan.filescan.whitelist_filetype.filter_scan_files"),
         QStringLiteral("whitelist.whitelist_filetype.filter_scan_files")},
        {QStringLiteral("scan.filescan.whitelist_filename"), QStringLiteral("whitelist.whitelist_filename")},
        {QStringLiteral("scan.filescan.whitelist_filename.filter_scan_files"),
         QStringLiteral("whitelist.whitelist_filename.filter_scan_files")},
    };
    itemwalk::forEachItem(configuration, itemwalk::kRuleType, [](QVariantMap &rule) {
        // renameKey matches whole keys, not prefixes, so each base key and its filter key move as
        // separate pairs.
        for (const auto &move : moves)
            renameKey(rule, move[0], move[1]);
    });
    return configuration;
}

void CoreSchemaConfigUpgrader3to4::renameKey(QVariantMap &item, const QString &oldKey, const QString &newKey)
{
    // A const lookup keeps a shared map from being detached just to read it.
    const auto found = item.constFind(oldKey);
    // A JSON null arrives as a valid variant of std::nullptr_t; isNull()
    // catches it as well as an invalid one.
    if (found == item.constEnd() || found->isNull())
        return;
    // The value is copied out before remove, since the found iterator no longer holds after the
    // removal.
    const QVariant value = *found;
    item.remove(oldKey);
    item.insert(newKey, value);
}

} // namespace vrk::core
