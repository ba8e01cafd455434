#pragma once
// What the core adds to the REST settings store at start-up: the common
// set-up, a validator and a default document for each core settings path,
// the permission table, the certificate check that knows about workflow
// rules, and the role, user-directory, user and rule features, set up and
// published through the store.
//
//   vrk::registerAsset(assets, &extensionManager);
//   vrk::registerAsset(assets, &coreSettings);
//   vrk::core::registerCoreConfiguration(configDb, assets, &schemaConfig);   // may throw
//   auto *rules = qobject_cast<vrk::rest::RuleFeature *>(configDb.featureForType(vrk::rest::EntityRule));
//
// Defaults fill only paths the parameter store holds nothing for, so a later
// start leaves what administrators stored. The features are children of the
// settings store and live as long; the store and the configuration store
// must outlive everything that uses them. A role that a rule names cannot
// be disabled.
//
// Thread safety: registerCoreConfiguration runs once, on the start-up
// thread, before other threads use the settings store. isRoleUnused may run
// on any thread the rule feature's listRules allows.

#include "common/base/assetregistry.h"
#include "common/rest/config/permissiondefaults.h"

#include <QtGlobal>

namespace vrk::rest {
class ConfigDb;
class RuleFeature;
} // namespace vrk::rest

namespace vrk::schemaconfig {
class SchemaConfig;
} // namespace vrk::schemaconfig

namespace vrk::core {

// Throws vrk::Exception when the asset map lacks the extension manager or
// the core settings object, or schemaConfig is null (before anything is
// changed), and what the settings store's set-up and the features' set-up
// throw.
void registerCoreConfiguration(rest::ConfigDb &configDb, AssetMap &assets, schemaconfig::SchemaConfig *schemaConfig);

// The 22 resources and the three default roles; the administrator role is
// the role feature's own.
rest::PermissionDefaults corePermissionDefaults();

// False while any rule lets the role scan ("scan_allowed", the id in
// decimal, compared as text) or fetch results (a "result_allowed" entry
// whose "role" reads as that text).
bool isRoleUnused(rest::RuleFeature &rules, quint64 roleId);

} // namespace vrk::core
