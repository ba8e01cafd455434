/*
 * Implements the role feature. Setup first upserts the admin role, then adds any default role from
 * the permission table that is missing. Reads, writes and disables go through the "setup.*"
 * database commands, and every write holds a CredentialCache::ChangeScope from
 * UserFeature::credentialCacheOf while it runs. Role ids are passed to those commands as 16-bit
 * values, so each id-taking path checks fitsCommand before it builds the argument. The user and
 * directory counts come from one readRoleUsage call per listing. The doX entity hooks check the
 * entity type and then forward to the public methods.
 */
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/rolefeature_p.h"

#include "common/base/exception.h"
#include "common/base/jsonutils.h"
#include "common/log/logger.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/ssodirectoryvalidator.h"
#include "common/rest/users/userfeature.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <limits>

namespace vrk::rest {

namespace {

const char kCategory[] = "common.rest.db";
const QString kError = QStringLiteral("error");
// The error word for a role that is missing or whose id does not fit a command.
const QString kNotExists = QStringLiteral("NOTEXISTS");

// Truncates to 16 bits, so 65536 would become 0. Callers check fitsCommand first.
QVariant roleIdArgument(quint64 id)
{
    return QVariant::fromValue(quint16(id));
}

QVariant flagArgument(quint8 flag)
{
    return QVariant::fromValue(flag);
}

// The commands take 16-bit ids: a larger one would be cut down to another
// role's id on the way.
bool fitsCommand(quint64 id)
{
    // For example, 65535 passes and 65536 fails.
    return id <= std::numeric_limits<quint16>::max();
}

// Empty when the result has no rows or is not a list.
QVariantList firstRow(const QVariant &result)
{
    const QVariantList rows = result.toList();
    return rows.isEmpty() ? QVariantList() : rows.first().toList();
}

// Role ids travel as texts in users' role lists; "05" is role 5.
bool namesRole(const QString &text, quint64 roleId)
{
    // Only a whole decimal number names a role, so "" or "5a" name none.
    bool ok = false;
    const quint64 number = text.toULongLong(&ok, 10);
    return ok && number == roleId;
}

// Counts users, not entries. A user whose list holds both "3" and "03" adds one to role 3 because
// of the break.
qint64 usersWithRole(const QList<User> &users, quint64 roleId)
{
    qint64 count = 0;
    for (const User &user : users) {
        for (const QString &role : user.roles) {
            if (namesRole(role, roleId)) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// For example, O'Neil becomes 'O''Neil'.
QString quoted(QString text)
{
    // The module reads a doubled quote as one quote inside the value.
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

// Gives the validator the resource names that rights keys may use.
QStringList resourceNames(const PermissionDefaults &table)
{
    QStringList names;
    names.reserve(table.resources.size());
    for (const PermissionResource &resource : table.resources)
        names << resource.name;
    return names;
}

} // namespace

// Walks from the registry to its ConfigDb, then to that database's context assets, then to the
// RoleFeature. A missing link gives an empty set, the same as a failed query.
QSet<quint64> existingRoleIds(AssetMap *registry)
{
    QSet<quint64> ids;
    ConfigDb *configDb = registry ? assetOf<ConfigDb>(*registry) : nullptr;
    ServiceContext *context = configDb ? configDb->context() : nullptr;
    RoleFeature *roles = context && context->assets ? assetOf<RoleFeature>(*context->assets) : nullptr;
    if (!roles)
        return ids;
    return roles->getAllRoleIds();
}

// The default in-use check lets every role be disabled until setRoleInUseCheck replaces it.
RoleFeature::RoleFeature(AssetMap *registry, const PermissionDefaults &permissionTable)
    : m_permissionTable(permissionTable),
      m_validator(resourceNames(permissionTable)),
      m_roleInUseCheck([](const Role &) { return true; }),
      m_registry(registry)
{
}

RoleFeature::~RoleFeature() = default;

// An empty function is allowed; disableRole then skips the check.
void RoleFeature::setRoleInUseCheck(RoleInUseCheck check)
{
    m_roleInUseCheck = std::move(check);
}

// The admin and default roles are written after the base set-up, and an Exception from either
// write leaves setup.
void RoleFeature::setup(Extension::ExtensionManager *manager, BaseConfig *parameters, ConfigDb *configDb)
{
    ConfigFeature::setup(manager, parameters, configDb);
    ensureDefaultRoles();
}

void RoleFeature::ensureDefaultRoles()
{
    // The admin role is written on every start. Default roles are added only when their name is
    // not found.
    upsertAdminRole();
    // True when the name look-up returns at least one row. A failed look-up is logged and counts
    // as absent, so an add is tried.
    const auto stored = [this](const QString &name) {
        QVariant result;
        QString error;
        if (runCommand(QStringLiteral("setup.getRoleIdByName"), QVariantList{name, flagArgument(0)}, result, error))
            return !result.toList().isEmpty();
        VRK_LOG(Log::LevelWarning, 4211, kCategory, "Query role request failed", logField(kError, error));
        return false;
    };
    for (const DefaultRole &row : m_permissionTable.roles) {
        if (stored(row.name))
            continue;
        QString addError;
        // Another core starting on the same database may have added it
        // since the look-up.
        if (addRole(row.name, row.displayName, row.rights, addError) == 0
            && !(addError == QLatin1String("UNIQUE") && stored(row.name)))
            throw Exception(
                QStringLiteral("Error at creating the default role '%1': %2").arg(row.name, addError));
    }
}

// Resources "fetch" and "download" get "anyone" and every other resource gets read and write. For
// example, resources {rule, fetch} give {"rule":["read","write"],"fetch":["anyone"]}.
void RoleFeature::upsertAdminRole()
{
    const QVariant anyone = QStringList{QStringLiteral("anyone")};
    const QVariant readWrite = QStringList{QStringLiteral("read"), QStringLiteral("write")};
    QVariantMap rights;
    for (const PermissionResource &resource : m_permissionTable.resources) {
        const bool apiAccess = resource.name == QLatin1String("fetch") || resource.name == QLatin1String("download");
        rights.insert(resource.name, apiAccess ? anyone : readWrite);
    }
    const QVariantList arguments{QStringLiteral("admin"), QStringLiteral("Administrators"), variantMapToJson(rights),
                                 flagArgument(0), flagArgument(2)};
    const CredentialCache::ChangeScope change(UserFeature::credentialCacheOf(configDb(), m_registry));
    QVariant result;
    QString error;
    int rc = 0;
    // Two cores inserting the row at once can meet on the name's index,
    // which the upsert does not arbitrate; a second round updates the row.
    bool written = runCommand(QStringLiteral("setup.upsertAdminRole"), arguments, result, error, &rc);
    if (!written && rc == kUniqueViolation)
        written = runCommand(QStringLiteral("setup.upsertAdminRole"), arguments, result, error);
    if (!written) {
        VRK_LOG(Log::LevelWarning, 4212, kCategory, "Insert/update admin role failed", logField(kError, error));
        throw Exception(QStringLiteral("Unable to insert/update admin role, error: %1").arg(error));
    }
}

// Does not validate; createRole does that first. The new id is the first column of the first
// returned row.
quint64 RoleFeature::addRole(const QString &name, const QString &displayName, const QVariantMap &rights,
                             QString &error)
{
    const CredentialCache::ChangeScope change(UserFeature::credentialCacheOf(configDb(), m_registry));
    QVariant result;
    int rc = 0;
    if (!runCommand(QStringLiteral("setup.addRole"), QVariantList{name, displayName, variantMapToJson(rights)},
                    result, error, &rc)) {
        // errorWord is given the command's return code and sets error, which ensureDefaultRoles
        // compares with "UNIQUE".
        errorWord(rc, error);
        VRK_LOG(Log::LevelWarning, 4214, kCategory, "Insert role failed", logField(kError, error));
        return 0;
    }
    const QVariantList row = firstRow(result);
    // A command that succeeds but returns no row is still a failure, and errorWord(0) chooses its
    // word.
    if (row.isEmpty()) {
        error.clear();
        errorWord(0, error);
        return 0;
    }
    return row.value(0).toULongLong();
}

quint64 RoleFeature::createRole(const QVariantMap &payload, QString &error)
{
    // An empty answer means the payload is valid. Otherwise the validator's word is the error and
    // nothing is written.
    error = m_validator.validateNew(payload);
    if (!error.isEmpty())
        return 0;
    return addRole(payload.value(QStringLiteral("name")).toString(),
                   payload.value(QStringLiteral("display_name")).toString(),
                   payload.value(QStringLiteral("rights")).toMap(), error);
}

// Row columns are id, name, display name, editable flag and rights JSON. Only the value 1 makes a
// role editable. A role with no directory entry gets a count of 0.
Role RoleFeature::roleFromRecord(const QVariantList &row, const RoleUsage &usage) const
{
    Role role;
    role.id = row.value(0).toULongLong();
    role.name = row.value(1).toString();
    role.displayName = row.value(2).toString();
    role.editable = row.value(3).toInt() == 1;
    role.rights = rightsFromJson(row.value(4).toString());
    role.userCount = usersWithRole(usage.userList, role.id);
    role.directoryCount = usage.directoriesPerRole.value(role.id);
    return role;
}

// countsKnown is false on every early return. It becomes true only when both the users and the
// directories were read.
Role RoleFeature::readRole(quint64 id, bool *countsKnown)
{
    if (countsKnown)
        *countsKnown = false;
    // An id above 65535 gives an empty role without running a query.
    if (!fitsCommand(id))
        return Role();
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("setup.getRoleById"), QVariantList{roleIdArgument(id), flagArgument(0)}, result,
                    error)) {
        VRK_LOG(Log::LevelWarning, 385, kCategory, "Query role request failed", logField(kError, error));
        return Role();
    }
    const QVariantList row = firstRow(result);
    if (row.isEmpty())
        return Role();
    const RoleUsage usage = readRoleUsage();
    if (countsKnown)
        *countsKnown = usage.known();
    return roleFromRecord(row, usage);
}

Role RoleFeature::getRoleById(quint64 id)
{
    return readRole(id, nullptr);
}

QList<Role> RoleFeature::getAllRoles()
{
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("setup.getAllRoles"), QVariantList{flagArgument(0)}, result, error)) {
        VRK_LOG(Log::LevelWarning, 386, kCategory, "Query roles request failed", logField(kError, error));
        return QList<Role>();
    }
    const QVariantList rows = result.toList();
    QList<Role> roles;
    // With no rows, usage is not read at all.
    if (rows.isEmpty())
        return roles;
    // One read of the users and of the directories serves every role.
    const RoleUsage usage = readRoleUsage();
    roles.reserve(rows.size());
    for (const QVariant &row : rows)
        roles.append(roleFromRecord(row.toList(), usage));
    return roles;
}

// Uses the same command as getAllRoles but keeps only column 0, and reads no usage.
QSet<quint64> RoleFeature::getAllRoleIds()
{
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("setup.getAllRoles"), QVariantList{flagArgument(0)}, result, error)) {
        VRK_LOG(Log::LevelWarning, 386, kCategory, "Query roles request failed", logField(kError, error));
        return {};
    }
    QSet<quint64> ids;
    for (const QVariant &row : result.toList())
        ids.insert(row.toList().value(0).toULongLong());
    return ids;
}

// ok stays true for an out-of-range id and for a missing role. Only a failed command sets it
// false.
Rights RoleFeature::getRightsById(quint64 id, bool *ok)
{
    if (ok)
        *ok = true;
    if (!fitsCommand(id))
        return Rights();
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("setup.getRightsById"), QVariantList{roleIdArgument(id), flagArgument(0)}, result,
                    error)) {
        VRK_LOG(Log::LevelWarning, 1825, kCategory, "Query rights of role request failed", logField(kError, error));
        if (ok)
            *ok = false;
        return Rights();
    }
    const QVariantList row = firstRow(result);
    if (row.isEmpty())
        return Rights();
    return rightsFromJson(row.value(0).toString());
}

// Checks run cheapest first: existence, editable and known counts, then zero holders, then the
// in-use check. Only then is the command run.
bool RoleFeature::disableRole(quint64 id)
{
    bool countsKnown = false;
    const Role role = readRole(id, &countsKnown);
    // A role whose holders cannot be counted (a feature missing or its read
    // failed) may still be in use.
    if (role.id == 0 || !role.editable || !countsKnown)
        return false;
    if (role.userCount != 0 || role.directoryCount != 0)
        return false;
    if (m_roleInUseCheck && !m_roleInUseCheck(role))
        return false;
    const CredentialCache::ChangeScope change(UserFeature::credentialCacheOf(configDb(), m_registry));
    QVariant result;
    QString error;
    if (!runCommand(QStringLiteral("setup.disableRole"),
                    QVariantList{roleIdArgument(id), flagArgument(0), flagArgument(1)}, result, error)) {
        VRK_LOG(Log::LevelDebug, 380, kCategory, "Disable role failed", logField(kError, error));
        return false;
    }
    // Succeeds only when the first value of the reply's first row is above 0. A missing value
    // reads as 0.
    return firstRow(result).value(0).toLongLong() > 0;
}

bool RoleFeature::modifyRole(quint64 id, const QVariantMap &payload, QString &error)
{
    // Validation runs before the id is looked at, so a bad payload reports the validator's word
    // even for an unknown id.
    error = m_validator.validateModification(payload);
    if (!error.isEmpty())
        return false;
    if (!fitsCommand(id)) {
        error = kNotExists;
        return false;
    }
    QVariant result;
    int rc = 0;
    if (!runCommand(QStringLiteral("setup.getRoleById"), QVariantList{roleIdArgument(id), flagArgument(0)}, result,
                    error, &rc)) {
        errorWord(rc, error);
        VRK_LOG(Log::LevelWarning, 4213, kCategory, "Get role request failed", logField(kError, error));
        return false;
    }
    const QVariantList row = firstRow(result);
    if (row.isEmpty()) {
        error = kNotExists;
        return false;
    }
    // The same editable rule as roleFromRecord: only 1 allows a change.
    if (row.value(3).toInt() != 1) {
        error = QStringLiteral("FORBIDDEN");
        return false;
    }
    // Nothing to change: the module refuses an empty assignment list.
    if (payload.isEmpty())
        return true;

    // Rights are turned into their JSON text, as stored, and every other value into text by
    // toString. For example, {"display_name":"Ops","rights":{...}} gives "display_name = 'Ops',
    // rights = '<rights JSON>'".
    QVariantMap values = payload;
    const auto rights = values.find(QStringLiteral("rights"));
    if (rights != values.end())
        *rights = variantMapToJson(rights->toMap());
    QStringList assignments;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        assignments << QStringLiteral("%1 = %2").arg(it.key(), quoted(it.value().toString()));

    // result, error and rc still hold the look-up's values, so they are reset before the update.
    const CredentialCache::ChangeScope change(UserFeature::credentialCacheOf(configDb(), m_registry));
    result.clear();
    error.clear();
    rc = 0;
    if (!runCommand(QStringLiteral("setup.updateUserRole"),
                    QVariantList{roleIdArgument(id), assignments.join(QLatin1String(", ")), flagArgument(1)}, result,
                    error, &rc)) {
        errorWord(rc, error);
        VRK_LOG(Log::LevelDebug, 387, kCategory, "Modify role failed", logField(kError, error));
        return false;
    }
    // A reply whose first value is 0 or missing is reported as "NOTEXISTS".
    if (firstRow(result).value(0).toLongLong() <= 0) {
        error = kNotExists;
        return false;
    }
    return true;
}

QVariantMap RoleFeature::doGetEntity(int type, quint64 id)
{
    requireType(type, EntityRole);
    const Role role = getRoleById(id);
    // An unknown id or a failed query gives an empty map.
    return role.id != 0 ? role.toMap() : QVariantMap();
}

bool RoleFeature::doRemoveEntity(int type, quint64 id)
{
    requireType(type, EntityRole);
    // Removing a role disables it, with all of disableRole's refusals.
    return disableRole(id);
}

QVariantList RoleFeature::doListEntities(int type)
{
    // Each role is read with the counts from a single usage read.
    requireType(type, EntityRole);
    const QList<Role> roles = getAllRoles();
    QVariantList list;
    list.reserve(roles.size());
    for (const Role &role : roles)
        list.append(role.toMap());
    return list;
}

quint64 RoleFeature::doCreateEntity(int type, const QVariantMap &data, QString &error)
{
    requireType(type, EntityRole);
    // Validation and writing are both done by createRole.
    return createRole(data, error);
}

bool RoleFeature::doModifyEntity(int type, quint64 id, const QVariantMap &data, QString &error)
{
    requireType(type, EntityRole);
    // Error words are those of modifyRole.
    return modifyRole(id, data, error);
}

} // namespace vrk::rest
