/*
 * Sets up the core's part of the REST settings store. It checks the needed assets, initialises the
 * store with the extension manager, attaches a validator to each core settings path and fills
 * defaults for paths that are empty. It then creates the role, rule, user and user-directory
 * features as children of the store and publishes them both as entity factories and as asset-keyed
 * features. The role feature gets its permission table from corePermissionDefaults, and its in-use
 * check is wired to isRoleUnused over the rule feature.
 */
#include "core/config/coreconfiguration.h"

#include "common/base/exception.h"
#include "common/base/jsonutils.h"
#include "common/extension/extensionmanager.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/externalvalidators.h"
#include "common/rest/config/numericvalidators.h"
#include "common/rest/config/proxyvalidator.h"
#include "common/rest/config/rule.h"
#include "common/rest/config/rulefeature.h"
#include "common/rest/config/skiplistvalidator.h"
#include "common/rest/config/statisticdatavalidator.h"
#include "common/rest/config/updatevalidators.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "core/config/corecertsvalidator.h"
#include "core/config/coreconfigloader.h"

#include <QDir>
#include <QVariantList>

#include <initializer_list>

namespace vrk::core {

namespace {

// "/admin/config/" + name
QString configPath(const char *name)
{
    // Builds the store key for a settings section; for example "external/scanners" becomes
    // "/admin/config/external/scanners", the same form used for the certificate path in
    // registerCoreConfiguration.
    return QStringLiteral("/admin/config/") + QLatin1String(name);
}

// Attaches one newly allocated validator to each of the twenty core paths through configPath; only
// the external-scanner and skip-list validators are constructed with a pointer to the store
// itself.
void registerValidators(rest::ConfigDb &configDb)
{
    using namespace rest;
    configDb.registerValidator(configPath("scanhistory"), new ScanHistoryValidator);
    configDb.registerValidator(configPath("quarantine"), new QuarantineCleanupValidator);
    configDb.registerValidator(configPath("update"), new UpdateValidator);
    configDb.registerValidator(configPath("updateurl"), new UpdateUrlValidator);
    configDb.registerValidator(configPath("scan"), new ScanValidator);
    configDb.registerValidator(configPath("sanitize"), new SanitizeValidator);
    configDb.registerValidator(configPath("dlp"), new DLPValidator);
    configDb.registerValidator(configPath("external/actions"), new ExternalActionsValidator);
    configDb.registerValidator(configPath("external/scanners"), new ExternalScannersValidator(&configDb));
    configDb.registerValidator(configPath("skip"), new SkiplistValidator(&configDb));
    configDb.registerValidator(configPath("sandbox"), new SandboxValidator);
    configDb.registerValidator(configPath("cloud"), new CloudValidator);
    configDb.registerValidator(configPath("diagnostics"), new DiagnosticsDataValidator);
    configDb.registerValidator(configPath("statistic"), new StatisticDataValidator);
    configDb.registerValidator(configPath("email"), new EmailServerValidator);
    configDb.registerValidator(configPath("password"), new PasswordValidator);
    configDb.registerValidator(configPath("webhook"), new WebhookValidator);
    configDb.registerValidator(configPath("proxy"), new ProxyValidator);
    configDb.registerValidator(configPath("statsetting"), new StatSettingValidator);
    configDb.registerValidator(configPath("file/sync"), new SyncFileScanValidator);
}

// setDefaultIfNull writes a default only where the path is empty, so running this on every start
// keeps stored values. The three retention paths are given as literal JSON text; every other
// default is built as a QVariantMap and serialised by the setDefault helper.
void setDefaults(rest::ConfigDb &configDb, int dbMode)
{
    // Shorthand that turns the map into JSON with variantMapToJson and applies the same
    // fill-if-empty rule as the literal-text defaults.
    const auto setDefault = [&configDb](const char *name, const QVariantMap &document) {
        configDb.setDefaultIfNull(configPath(name), variantMapToJson(document));
    };

    configDb.setDefaultIfNull(configPath("scanhistory"), QStringLiteral("{ \"cleanuprange\": 672 }"));
    configDb.setDefaultIfNull(configPath("quarantine"), QStringLiteral("{ \"cleanuprange\": 672 }"));
    configDb.setDefaultIfNull(configPath("statsetting"), QStringLiteral("{ \"cleanuprange\": 4380 }"));
    setDefault("sanitize", {{"maxage", 240}});
    setDefault("dlp", {{"maxage", 240}});
    // pickupfolder is an update_autoadd folder inside the store's configuration directory, made
    // absolute by QDir and normalised by cleanPath; deleteafterimport is true for every dbMode
    // except 4, and disabledupdate starts as an empty list.
    setDefault("update", {{"autoupdateperiod", 240},
                          {"source", QStringLiteral("internet")},
                          {"pickupfolder", QDir::cleanPath(QDir(configDb.configDirectory())
                                                               .absoluteFilePath(QStringLiteral("update_autoadd")))},
                          {"deleteafterimport", dbMode != 4},
                          {"disabledupdate", QVariantList()}});
    setDefault("updateurl", {{"updateurl", QString()}});
    setDefault("scan", {{"max_queue_per_agent", 500}});
    setDefault("external/actions", {{"external_actions", QVariantList()}});
    setDefault("external/scanners", {{"external_scanners", QVariantList()}});
    setDefault("skip", {{"skip", QVariantMap()}, {"whitelist", QVariantMap()}, {"blacklist", QVariantMap()}});
    setDefault("sandbox",
               {{"sandbox_quarantine_files", false}, {"sandbox_quarantine_send_freq", 60}, {"sandbox_query_freq", 60}});
    setDefault("cloud", {{"cloud_quarantine_files", false}, {"cloud_quarantine_send_freq", 60}, {"cloud_query_freq", 60}});
    setDefault("diagnostics", {{"reporting", true}});
    // report_info_enable is nested as an object of five flags, all true, while reporting itself
    // starts false.
    setDefault("statistic", {{"reporting", false},
                             {"time", QStringLiteral("3:00")},
                             {"report_info_enable", QVariantMap{{"files_scanned_info", true},
                                                                {"cdr_info", true},
                                                                {"dlp_info", true},
                                                                {"vul_info", true},
                                                                {"node_info", true}}}});
    setDefault("email", {{"username", QString()},
                         {"password", QString()},
                         {"server", QString()},
                         {"port", 0},
                         {"authmethod", 0},
                         {"connectiontype", 0}});
    setDefault("password",
               {{"password_complexity", false}, {"password_history_range", 0}, {"minimum_password_length", 0}});
    setDefault("webhook", {{"maxretrytime", 3}, {"delayduration", 1000}, {"delayprogression", 1000}});
    setDefault("proxy", {{"enabled", false},
                         {"server", QString()},
                         {"port", 0},
                         {"username", QString()},
                         {"password", QString()},
                         {"edited", false}});
    // logopdf gets a default pointing at an image in the Qt resource system (the leading ":/"),
    // with type "default".
    setDefault("logopdf", {{"type", QStringLiteral("default")},
                           {"filepath", QStringLiteral(":/resources/images/default_exported_logo_pdf.png")}});
    setDefault("file/sync", {{"timeout", 5}});
}

// Builds a role's rights map from three name lists: read-write names map to ["read","write"],
// read-only names to ["read"], the last list to ["anyone"]. QVariantMap::insert replaces, so a
// name in several lists keeps the entry of the last one; rights({"scan"}, {}, {"scan"}) yields
// scan: ["anyone"]. Names in no list get no entry.
QVariantMap rights(std::initializer_list<const char *> readWrite, std::initializer_list<const char *> readOnly,
                   std::initializer_list<const char *> anyone)
{
    QVariantMap map;
    for (const char *resource : readWrite)
        map.insert(QLatin1String(resource), QStringList{QStringLiteral("read"), QStringLiteral("write")});
    for (const char *resource : readOnly)
        map.insert(QLatin1String(resource), QStringList{QStringLiteral("read")});
    for (const char *resource : anyone)
        map.insert(QLatin1String(resource), QStringList{QStringLiteral("anyone")});
    return map;
}

} // namespace

// After the three checks, init runs before any validator or default is registered, and the rule
// feature is built before the role check and the certificate validator, both of which keep a raw
// pointer to it.
void registerCoreConfiguration(rest::ConfigDb &configDb, AssetMap &assets, schemaconfig::SchemaConfig *schemaConfig)
{
    auto *manager = assetOf<Extension::ExtensionManager>(assets);
    if (!manager)
        throw Exception(QStringLiteral("Core configuration: no extension manager in the asset registry"));
    const auto *settings = assetOf<CoreConfigLoader>(assets);
    if (!settings)
        throw Exception(QStringLiteral("Core configuration: no core settings object in the asset registry"));
    if (!schemaConfig)
        throw Exception(QStringLiteral("Core configuration: no configuration store"));

    configDb.init(manager);
    registerValidators(configDb);
    setDefaults(configDb, settings->dbMode());

    auto *roles = new rest::RoleFeature(&assets, corePermissionDefaults());
    // Parenting a feature to the store hands its deletion to Qt's object tree, so it is destroyed
    // together with the store.
    roles->setParent(&configDb);

    auto *rules = new rest::RuleFeature(&assets, schemaConfig);
    rules->setParent(&configDb);

    // The lambda holds the raw rule-feature pointer; both features share the store as parent, so
    // the rule feature it points at is kept for the store's lifetime.
    roles->setRoleInUseCheck([rules](const rest::Role &role) { return isRoleUnused(*rules, role.id); });

    // The certificate validator needs the rule feature and the store's parameters, so it is
    // registered here rather than in registerValidators, which runs before the rule feature
    // exists.
    configDb.registerValidator(QStringLiteral("/admin/config/certs"), new CoreCertsValidator(rules, configDb.parameters()));

    auto *users = new rest::UserFeature(&assets);
    users->setParent(&configDb);
    auto *directories = new rest::UserDirectoryFeature(&assets, configDb.configDirectory());
    directories->setParent(&configDb);

    // Factories let the store create a feature by entity type, while setFeatures below maps each
    // asset key to the instance built here. The rule feature is published only through
    // setFeatures; this function installs no factory for it.
    configDb.installFeatureFactory<rest::UserFeature>(rest::EntityUser);
    configDb.installFeatureFactory<rest::RoleFeature>(rest::EntityRole);
    configDb.installFeatureFactory<rest::UserDirectoryFeature>(rest::EntityDirectory);

    configDb.setFeatures({{assetKey<rest::RoleFeature>(), roles},
                          {assetKey<rest::UserDirectoryFeature>(), directories},
                          {assetKey<rest::UserFeature>(), users},
                          {assetKey<rest::RuleFeature>(), rules}});
}

// Builds the resource list from a static array of name, display name and group, then three roles
// whose rights come from rights(). security_admin has read-write on 14 resources, security_auditor
// read on 17 and help_desk read on 10, and all three have anyone on fetch and download. None of
// the three names statistics, maintain or reporting, so those resources get no entry in their
// maps.
rest::PermissionDefaults corePermissionDefaults()
{
    rest::PermissionDefaults table;
    const struct
    {
        const char *name;
        const char *displayName;
        const char *group;
    } resources[] = {
        {"scanlog", "Processing history", "Dashboard"},
        {"statistics", "Statistics", "Dashboard"},
        {"quarantine", "Quarantine", "Dashboard"},
        {"updatelog", "Update history", "Dashboard"},
        {"configlog", "Config history", "Dashboard"},
        {"rule", "Workflow rules", "Policies"},
        {"workflow", "Workflow templates", "Policies"},
        {"zone", "Security zones", "Policies"},
        {"agents", "Nodes", "Inventory"},
        {"engines", "Modules", "Inventory"},
        {"retention", "Data retention", "Settings"},
        {"maintain", "Maintenance", "Settings"},
        {"reporting", "Reporting", "Settings"},
        {"users", "User management", "Settings"},
        {"update", "Update settings", "Settings"},
        {"scan", "Scan settings", "Settings"},
        {"external", "External settings", "Inventory"},
        {"skip", "Skip by hash settings", "Inventory"},
        {"cert", "Certificates", "Inventory"},
        {"webhook_auth", "Webhook authentication settings", "Inventory"},
        {"fetch", "Processing result fetching", "API access"},
        {"download", "Download processed file", "API access"},
    };
    for (const auto &resource : resources) {
        table.resources.append({QLatin1String(resource.name), QLatin1String(resource.displayName),
                                QLatin1String(resource.group)});
    }

    table.roles.append({QStringLiteral("security_admin"), QStringLiteral("Security administrators"),
                        rights({"cert", "webhook_auth", "scanlog", "quarantine", "updatelog", "rule", "zone",
                                "workflow", "agents", "engines", "update", "scan", "external", "skip"},
                               {}, {"fetch", "download"})});
    table.roles.append({QStringLiteral("security_auditor"), QStringLiteral("Security auditor"),
                        rights({},
                               {"cert", "webhook_auth", "scanlog", "quarantine", "updatelog", "configlog", "rule",
                                "zone", "workflow", "agents", "engines", "retention", "users", "update", "scan",
                                "external", "skip"},
                               {"fetch", "download"})});
    table.roles.append({QStringLiteral("help_desk"), QStringLiteral("Help desk"),
                        rights({},
                               {"scanlog", "updatelog", "rule", "zone", "workflow", "agents", "engines", "scan",
                                "external", "skip"},
                               {"fetch", "download"})});
    return table;
}

// Turns the id into decimal text once, so 42 becomes "42", and walks a copy of the rule list. The
// first rule whose scanAllowed contains that text, or whose resultAllowed holds a map whose "role"
// reads "42", ends the search with false. A numeric role value 42 also reads as "42" through
// toString. An empty rule list yields true.
bool isRoleUnused(rest::RuleFeature &rules, quint64 roleId)
{
    const QString id = QString::number(roleId);
    const QString role = QStringLiteral("role");
    const QList<rest::Rule> list = rules.listRules();
    for (const rest::Rule &rule : list) {
        if (rule.scanAllowed.contains(id))
            return false;
        for (const QVariant &entry : rule.resultAllowed) {
            // An entry that is not a map gives an empty map, whose missing role reads as an empty
            // string and never equals a decimal id.
            if (entry.toMap().value(role).toString() == id)
                return false;
        }
    }
    return true;
}

} // namespace vrk::core
