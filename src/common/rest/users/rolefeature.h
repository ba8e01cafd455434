#pragma once
// The entity feature of roles (entity type 2). Keeps the roles through the
// "setup" database commands, writes the administrators' role (id 1) at each
// start and creates the default roles of the permission table once, and
// answers the other features' role questions: which roles exist, which
// rights a role grants, whether a role may be disabled.
//
//   vrk::rest::RoleFeature roles(&assets, vrk::core::corePermissionDefaults());
//   roles.setRoleInUseCheck([&rules](const vrk::rest::Role &role) { return isRoleUnused(rules, role.id); });
//   configDb.setFeatures({{vrk::assetKey<vrk::rest::RoleFeature>(), &roles}, ...});   // calls setup
//   vrk::rest::Rights rights = roles.getRightsById(1);
//
// Thread safety: no lock of its own; every operation is a short series of
// database commands on the caller's thread. Install the in-use check before
// other threads call.

#include "common/base/assetregistry.h"
#include "common/rest/config/configfeature.h"
#include "common/rest/config/permissiondefaults.h"
#include "common/rest/users/role.h"
#include "common/rest/users/rolevalidator.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace vrk::rest {

class RoleFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // Whether the role may be disabled.
    using RoleInUseCheck = std::function<bool(const Role &role)>;

    // The registry may be null. A role's user and directory counts come
    // from the user and directory features published beside this one in
    // the settings store; while either is missing or cannot be read the
    // counts read 0 and no role is disabled.
    RoleFeature(AssetMap *registry, const PermissionDefaults &permissionTable);
    ~RoleFeature() override;

    void setRoleInUseCheck(RoleInUseCheck check);

    // The base set-up, then the admin role and the missing default roles.
    // Throws vrk::Exception when either cannot be written.
    void setup(Extension::ExtensionManager *manager, BaseConfig *parameters, ConfigDb *configDb) override;

    // The new id, or 0 with error set.
    quint64 addRole(const QString &name, const QString &displayName, const QVariantMap &rights, QString &error);
    quint64 createRole(const QVariantMap &payload, QString &error);
    // A role with id 0 when there is none or the query failed.
    Role getRoleById(quint64 id);
    // Empty when the query failed.
    QList<Role> getAllRoles();
    // The ids of the active roles, without counting their holders; empty
    // when the query failed.
    QSet<quint64> getAllRoleIds();
    // Empty when the role has none, does not exist or the query failed; ok,
    // when given, tells the failure (false) from the rest.
    Rights getRightsById(quint64 id, bool *ok = nullptr);
    // False for a role that is not editable, still held by a user, a
    // directory or (by the in-use check) a rule, no longer active, or whose
    // users or directories could not be read.
    bool disableRole(quint64 id);
    // error: the validator's word, "NOTEXISTS", "FORBIDDEN" (not editable),
    // "UNIQUE" or "INTERNAL". An empty payload changes nothing and succeeds.
    bool modifyRole(quint64 id, const QVariantMap &payload, QString &error);

    const PermissionDefaults &permissionTable() const { return m_permissionTable; }

protected:
    QVariantMap doGetEntity(int type, quint64 id) override;
    bool doRemoveEntity(int type, quint64 id) override;
    QVariantList doListEntities(int type) override;
    quint64 doCreateEntity(int type, const QVariantMap &data, QString &error) override;
    bool doModifyEntity(int type, quint64 id, const QVariantMap &data, QString &error) override;

private:
    // Who holds which role, read once for a whole listing; a missing
    // feature or a failed read leaves the counts unknown.
    struct RoleUsage;

    void ensureDefaultRoles();
    void upsertAdminRole();
    RoleUsage readRoleUsage() const;
    Role roleFromRecord(const QVariantList &row, const RoleUsage &usage) const;
    // The role with its counts, and whether they could be counted.
    Role readRole(quint64 id, bool *countsKnown);

    PermissionDefaults m_permissionTable;
    RoleValidator m_validator;
    RoleInUseCheck m_roleInUseCheck;
    AssetMap *m_registry;
};

} // namespace vrk::rest
