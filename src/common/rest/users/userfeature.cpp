/*
 * Stores, reads and changes user accounts through named database commands, turning result rows
 * into User values whose names carry their directory and whose rights are merged from their roles.
 * Create and modify requests pick a validator by the directory's type, then check the password
 * policy and the role ids before addUser or updateUser writes the row inside a
 * CredentialCache::ChangeScope. Readers share one ReadCache per call, so a listing looks up each
 * directory, role, role list and the management user once. The API-key and id look-ups also have
 * cached forms that keep copies stripped by CredentialCache::withoutSecrets, emptied when a
 * users-changed announcement arrives.
 */
#include "common/rest/users/userfeature.h"

#include "common/base/exception.h"
#include "common/base/jsonutils.h"
#include "common/config/commonconfigloader.h"
#include "common/log/logger.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userdirectory.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/schemaconfig/schemaconfig.h"

#include <QHash>
#include <QSet>

#include <optional>

namespace vrk::rest {

// Account name given to the administrator created on a first start; welcomeWizardUserName returns
// it.
const QString kWelcomeWizardUserName = QStringLiteral("yvwelcomewizard");

namespace {

const char kCategory[] = "common.rest.db";

// The commands' id arguments are 16-bit: a larger id names nothing stored.
constexpr quint64 kMaxId = 65535;
// Status that getAllUsers skips and that addUser looks for before bringing a directory user back.
constexpr qint32 kStateRemoved = 3;

const QString kAddUser = QStringLiteral("setup.addUser");
const QString kUpdateUser = QStringLiteral("setup.updateUser");
const QString kGetUserById = QStringLiteral("setup.getUserById");
const QString kGetUserByApiKey = QStringLiteral("setup.getUserByApiKey");
const QString kGetUserByNameUnderDirectory = QStringLiteral("setup.getUserByNameUnderDirectory");
const QString kGetUsersByName = QStringLiteral("setup.getUsersByName");
const QString kGetAllUsers = QStringLiteral("setup.getAllUsers");
const QString kCountChangeAnnouncements = QStringLiteral("setup.countChangeAnnouncements");
const QString kChangeUserState = QStringLiteral("setup.changeUserState");
const QString kChangeUserStateByDirectoryId = QStringLiteral("setup.changeUserStateByDirectoryId");

const QString kApiKey = QStringLiteral("api_key");
const QString kPassword = QStringLiteral("password");
const QString kSalt = QStringLiteral("salt");
const QString kSeparator = QStringLiteral("/");
const QString kKeyNotUnique = QStringLiteral("API keys must be unique; this API key is already assigned to an other user");
// Session settings stored under /admin/config/session on a first start.
const QString kDefaultSession = QStringLiteral(
    "{ \"allowCrossIpSessions\": false, \"allowDuplicateSession\": true, \"sessionTimeout\": 300000, "
    "\"absoluteSessionTimeout\": 0 }");

QVariant id16(quint64 id)
{
    // Truncates to 16 bits: every caller refuses ids above kMaxId first, since 65536, for example,
    // would wrap to 0.
    return QVariant::fromValue(quint16(id));
}

QVariant flag8(qint64 value)
{
    // Narrows to 8 bits; used for the status and the commands' fixed flag arguments.
    return QVariant::fromValue(quint8(value));
}

QVariantList firstRow(const QVariant &result)
{
    // The first row of a result as a list; an empty result gives an empty list, so value(0) on it
    // is invalid.
    return result.toList().value(0).toList();
}

// Every user command carries names, keys or password data either way.
void registerSecretCommands()
{
    // Registered on each construction; kCountChangeAnnouncements is the one command constant left
    // out.
    for (const QString &command : {kAddUser, kUpdateUser, kGetUserById, kGetUserByApiKey,
                                   kGetUserByNameUnderDirectory, kGetUsersByName, kGetAllUsers, kChangeUserState,
                                   kChangeUserStateByDirectoryId})
        sql::DbPrivate::registerSecretCommand(command);
}

} // namespace

// Look-up memo for one read or listing: each caller makes its own and drops it on return, so a
// change made between calls is seen by the next call.
struct UserFeature::ReadCache
{
    // Absent: not asked yet; nullopt: no such directory.
    QHash<quint64, std::optional<UserDirectory>> directories;
    // Rights of one role id, read once through RoleFeature::getRightsById.
    QHash<quint64, Rights> roleRights;
    // Users of a listing mostly share a few role lists: each list is split
    // and its rights merged once, with and without the management limit.
    QHash<QString, QStringList> roleLists;
    // Keyed by the whole list in its order, so "1,2" and "2,1" are merged separately.
    QHash<QStringList, Rights> mergedRights;
    QHash<QStringList, Rights> limitedRights;
    // Id of SYSTEM/management, looked up once; 0 when not found or when the look-up failed.
    std::optional<quint64> managementId;
    // Field ids of the schema item named policy; empty when there is no SchemaConfig or no such
    // item.
    std::optional<QStringList> policyResources;
    // A role or user read failed: the rights may be short (or, without the
    // management limit, too wide).
    bool readFailed = false;
};

// The registry may be null; role validation then fails and rights come back empty.
UserFeature::UserFeature(AssetMap *registry, sql::EventProof::Clock clock)
    : m_registry(registry), m_credentials(std::move(clock))
{
    registerSecretCommands();
}

UserFeature::~UserFeature()
{
    detachNotifications();
}

// The config database's own asset map comes first, the registry second; null when neither holds a
// UserFeature.
CredentialCache *UserFeature::credentialCacheOf(ConfigDb *configDb, AssetMap *registry)
{
    AssetMap *assets = configDb && configDb->context() && configDb->context()->assets ? configDb->context()->assets
                                                                                      : registry;
    auto *users = assets ? assetOf<UserFeature>(*assets) : nullptr;
    return users ? &users->m_credentials : nullptr;
}

void UserFeature::handleDatabaseNotification(const QVariantMap &notification)
{
    // A loss or a restore starts the cache over (the rule's restart clears
    // it); a restore checks the triggers again.
    if (m_credentials.rule().take(notification) != sql::CacheRule::Event::Other)
        return;
    // Only an ordinary event reaches here; a users-changed one empties the cache and any other is
    // ignored.
    if (notification.value(QStringLiteral("event")).toString() == QLatin1String("on_users_changed"))
        m_credentials.clear();
}

bool UserFeature::changesAnnounced()
{
    QVariant result;
    QString error;
    constexpr int kAnnouncements = 3;
    // The cache rule's check: true only when the count command runs and its first value is exactly
    // 3, so a failed read or a count of 2 or 4 answers false.
    return runCommand(kCountChangeAnnouncements, QVariantList{}, result, error)
        && result.toList().value(0).toInt() == kAnnouncements;
}

// Looks the feature up in the config database's asset map, using this feature's database or else
// the registry's ConfigDb; null when the registry, database, context or asset map is missing.
template <class Feature>
Feature *UserFeature::featureAsset() const
{
    if (!m_registry)
        return nullptr;
    ConfigDb *db = configDb() ? configDb() : assetOf<ConfigDb>(*m_registry);
    if (!db || !db->context() || !db->context()->assets)
        return nullptr;
    return assetOf<Feature>(*db->context()->assets);
}

void UserFeature::setup(Extension::ExtensionManager *manager, BaseConfig *parameters, ConfigDb *configDb)
{
    ConfigFeature::setup(manager, parameters, configDb);
    // Without the announcements another instance's change would go unheard,
    // and without the proofs a stalled listener would go unnoticed: the
    // cache then stays unused.
    m_credentials.rule().follow(*this, {QStringLiteral("on_users_changed")}, [this] { return changesAnnounced(); });
    // An unreadable marker taken for a missing one would create a second
    // welcome-wizard account on a database that has had its first start.
    bool failed = false;
    const QString marker = parameters->fetchParameter(QStringLiteral("_/first_setup"), &failed);
    if (failed)
        throw Exception(QStringLiteral("User feature: cannot read the first set-up marker"));
    // A stored marker means the first start is done: no session default and no new account.
    if (!marker.isEmpty())
        return;
    // Added, or replaced when the add fails, so a rerun first start still ends with the default
    // session stored.
    const QString session = QStringLiteral("/admin/config/session");
    // A first start cut short may have stored it already.
    if (!parameters->addParameter(session, kDefaultSession))
        parameters->updateParameter(session, kDefaultSession);
    // createDefaultAdmin does not report its error, so a failed insert does not stop setup.
    createDefaultAdmin();
}

QString UserFeature::defaultAdminPassword() const
{
    // The first asset that is a CommonConfigLoader answers; empty when there is none or no
    // registry.
    if (!m_registry)
        return QString();
    // The settings object is filed under its program's own class.
    for (QObject *asset : qAsConst(*m_registry))
        if (const auto *settings = dynamic_cast<const config::CommonConfigLoader *>(asset))
            return settings->welcomeWizardPassword();
    return QString();
}

QString UserFeature::welcomeWizardUserName() const
{
    return kWelcomeWizardUserName;
}

void UserFeature::createDefaultAdmin()
{
    QVariantMap data{
        {QStringLiteral("email"), QStringLiteral("welcomewizard@localhost")},
        {kApiKey, generateApiKey(36)},
    };
    // The hash of an empty password would let anybody in as an administrator
    // until the wizard ends; without a hash no password matches.
    const QString password = defaultAdminPassword();
    if (!password.isEmpty())
        data.insert(kPassword, password);
    // Built directly and handed to addUser, so createUser's validator, password policy and role
    // check do not run for it.
    const User admin(welcomeWizardUserName(), QStringLiteral("Administrator"), QStringList{QStringLiteral("1")},
                     QVariantMap(), data, 0, 1, DirectoryLocal, 1);
    QString error;
    // The error is not read: a failed insert leaves setup without the account.
    addUser(admin, error);
}

bool UserFeature::passesPasswordPolicy(User &user, QString &error)
{
    bool failed = false;
    // A missing parameters object and a failed read are both refused as INTERNAL.
    const QString text = parameters() ? parameters()->fetchParameter(QStringLiteral("/admin/config/password"), &failed)
                                      : QString();
    // Skipping the policy is only right when none is stored.
    if (failed || !parameters()) {
        error = QStringLiteral("INTERNAL");
        return false;
    }
    // No stored policy text means no policy, so every password passes.
    if (text.isEmpty())
        return true;
    return checkPasswordPolicy(jsonToVariantMap(text), user, error);
}

quint64 UserFeature::createUser(const QVariantMap &payload, QString &error)
{
    const QString directoryKey = QStringLiteral("directory_id");
    if (!payload.contains(directoryKey)) {
        error = QStringLiteral("MISSING");
        VRK_LOG(Log::LevelInfo, 1864, kCategory, "Validating new user data failed", logField("error", error));
        return 0;
    }
    // A text that is not a number reads as 0; ids above 65535 are refused before any look-up.
    const quint64 directoryId = payload.value(directoryKey).toULongLong();
    auto *directories = featureAsset<UserDirectoryFeature>();
    UserDirectory directory;
    // A missing directory feature is answered INVALID, the same as an unknown directory id.
    if (directoryId > kMaxId || !directories || !directories->getDirectoryById(directoryId, directory)) {
        error = QStringLiteral("INVALID");
        VRK_LOG(Log::LevelInfo, 1865, kCategory, "Validating new user data failed. Invalid user directory ID",
                logField("error", error));
        return 0;
    }

    User user;
    switch (directory.directoryType) {
    case DirectoryLocal:
        error = LocalUserValidator().validateNew(payload);
        if (error.isEmpty()) {
            user = User::fromLocalMap(payload);
            // The boolean is not used: the policy's word lands in error, which the check below
            // reads.
            passesPasswordPolicy(user, error);
        }
        break;
    case DirectoryLdap:
    case DirectoryAd:
        // One member validator serves both LDAP and AD users.
        error = m_ldapUserValidator.validateNew(payload);
        if (error.isEmpty())
            user = User::fromLdapMap(payload);
        break;
    case DirectoryOidc:
    case DirectorySaml:
        // Users of single sign-on directories are never created through this call.
        error = QStringLiteral("FORBIDDEN");
        break;
    default:
        error = QStringLiteral("INVALID");
        break;
    }
    if (error.isEmpty()) {
        // Set after validation from the looked-up directory, so the stored directory's type is
        // used whatever the payload holds.
        user.directoryId = directoryId;
        user.directoryType = directory.directoryType;
        VRK_LOG(Log::LevelDebug, 3830, kCategory, "Validating user roles");
        validateUserRoles(user, error);
    }
    if (!error.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 1195, kCategory, "Validating new user data failed", logField("error", error));
        return 0;
    }
    // The new id, or 0 with error set by addUser.
    return addUser(user, error);
}

User UserFeature::userForModification(quint64 id)
{
    // Id 0 and ids above 65535 give an empty user, whose id 0 modifyUser answers as NOTEXISTS.
    if (id == 0 || id > kMaxId)
        return User();
    QString storedName;
    User user = readOneUser(kGetUserById, {id16(id), flag8(0)}, 382, "Query user by id request failed", &storedName);
    // The qualified name of a single sign-on user holds its display name:
    // writing back the stored name keeps the one its logins match.
    user.name = storedName;
    return user;
}

bool UserFeature::modifyUser(quint64 id, const QVariantMap &payload, QString &error)
{
    // A directory of no known type sets no word: a caller's leftover text
    // must not refuse the change.
    error.clear();
    User user = userForModification(id);
    if (user.id == 0) {
        error = QStringLiteral("NOTEXISTS");
        VRK_LOG(Log::LevelInfo, 1866, kCategory, "Validation of user modification data failed. User does not exist",
                logField("error", error));
        return false;
    }
    auto *directories = featureAsset<UserDirectoryFeature>();
    UserDirectory directory;
    if (!directories || !directories->getDirectoryById(user.directoryId, directory)) {
        error = QStringLiteral("INVALID");
        VRK_LOG(Log::LevelInfo, 1867, kCategory,
                "Validation of user modification data failed. Userdirectory does not exist",
                logField("id", user.directoryId));
        return false;
    }

    switch (directory.directoryType) {
    case DirectoryLocal: {
        LocalUserValidator validator;
        validator.setUserName(user.name);
        error = validator.validateModification(payload);
        if (error.isEmpty())
            error = user.applyLocalChanges(payload);
        // A password with no salt is one not yet prepared, the same test updateUser uses before
        // preparing it, so the policy checks only a newly given password.
        if (error.isEmpty() && user.data.contains(kPassword) && !user.data.contains(kSalt))
            passesPasswordPolicy(user, error);
        break;
    }
    case DirectoryLdap:
    case DirectoryAd:
        error = m_ldapUserValidator.validateModification(payload);
        if (error.isEmpty())
            error = user.applyLdapChanges(payload);
        break;
    case DirectoryOidc:
    case DirectorySaml:
        // Single sign-on users have no payload validator here; applySsoChanges alone decides.
        error = user.applySsoChanges(payload);
        break;
    default:
        break;
    }
    if (error.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 3831, kCategory, "Validating user roles");
        // Roles are checked for every directory type, even when the payload left them unchanged.
        validateUserRoles(user, error);
    }
    if (!error.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 1868, kCategory, "Validation of user modification data failed",
                logField("error", error));
        return false;
    }
    return updateUser(user, error);
}

bool UserFeature::validateUserRoles(const User &user, QString &error)
{
    if (user.roles.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 3826, kCategory, "User roles validation: Roles is empty");
        error = QStringLiteral("User roles must not be empty");
        return false;
    }
    if (!m_registry) {
        VRK_LOG(Log::LevelWarning, 3827, kCategory, "User roles validation: Service Registry is not initialized");
        error = QStringLiteral("Error when retrieving user roles");
        return false;
    }
    auto *roles = featureAsset<RoleFeature>();
    if (!roles) {
        VRK_LOG(Log::LevelWarning, 3828, kCategory, "User roles validation: RoleFeature is not configured");
        error = QStringLiteral("Error when retrieving user roles");
        return false;
    }
    // All role ids are read once. A text that is not a number parses to 0: roles ["2", "abc"] with
    // known {1, 2} fail as "User role doesn't exist: 0".
    const QSet<quint64> known = roles->getAllRoleIds();
    for (const QString &text : user.roles) {
        const quint64 roleId = text.toULongLong();
        if (roleId <= kMaxId && known.contains(roleId))
            continue;
        VRK_LOG(Log::LevelInfo, 3829, kCategory, "User roles validation: User role doesn't exist",
                logField("roleId", roleId));
        error = QStringLiteral("User role doesn't exist: %1").arg(roleId);
        return false;
    }
    return true;
}

quint64 UserFeature::addUser(const User &user, QString &error)
{
    QVariantMap data = user.data;
    // The key has its own column, so it is taken out of the data stored as JSON.
    QString apiKey = data.take(kApiKey).toString();
    // An empty text, not a null one, for a user without a key.
    if (apiKey.isNull())
        apiKey = QStringLiteral("");
    // Checked before the costly hash; the unique index still decides a race.
    if (!apiKey.isEmpty() && getUserByApiKey(apiKey).id != 0) {
        error = kKeyNotUnique;
        return 0;
    }
    int rc = 0;
    error.clear();
    // Checked after the API-key look-up but before the password is prepared or anything is
    // written.
    if (user.directoryId > kMaxId) {
        error = QStringLiteral("NOTEXISTS");
        VRK_LOG(Log::LevelWarning, 1835, kCategory, "User could not be inserted", logField("out_error", error));
        return 0;
    }
    // Works on the local copy, so the caller's user keeps its data as given.
    prepareNewPassword(data);
    // The scope lives until return, so it also spans the revival's updateUser below.
    const CredentialCache::ChangeScope change(&m_credentials);
    const QVariantList arguments{user.name,
                                 user.displayName,
                                 variantMapToJson(user.uiSettings),
                                 flag8(user.status),
                                 apiKey,
                                 id16(user.directoryId),
                                 variantMapToJson(data),
                                 user.roles.join(QLatin1Char(','))};
    QVariant result;
    if (runCommand(kAddUser, arguments, result, error, &rc))
        return firstRow(result).value(0).toULongLong();

    // errorWord turns the return code into a word in error; UNIQUE is the one word acted on here.
    sql::DbPrivate::errorWord(rc, error);
    if (error == QLatin1String("UNIQUE") && (user.directoryType == DirectoryLdap || user.directoryType == DirectoryAd)) {
        // A removed directory user who logs in again gets the old account back.
        const User found = getUserByNameUnderDirectory(user.name, user.directoryId);
        // Revived only when the stored user is removed and has the same dn: the new name, data and
        // roles replace the old, while the stored id and UI settings are kept.
        if (found.id != 0 && found.status == kStateRemoved
            && found.data.value(QStringLiteral("dn")) == user.data.value(QStringLiteral("dn"))) {
            User revived = user;
            revived.id = found.id;
            revived.uiSettings = found.uiSettings;
            error.clear();
            if (updateUser(revived, error))
                return found.id;
        }
    }
    // Both an insert error and a failed revival end here, the latter with updateUser's word.
    VRK_LOG(Log::LevelWarning, 1835, kCategory, "User could not be inserted", logField("out_error", error));
    return 0;
}

bool UserFeature::updateUser(const User &user, QString &error)
{
    if (user.id == 0 || user.id > kMaxId || user.directoryId > kMaxId) {
        error = QStringLiteral("NOTEXISTS");
        return false;
    }
    QVariantMap data = user.data;
    // A key held by this very user is no clash, so saving a user with its own key passes.
    const QString apiKey = data.value(kApiKey).toString();
    if (!apiKey.isEmpty()) {
        const quint64 holder = getUserByApiKey(apiKey).id;
        if (holder != 0 && holder != user.id) {
            error = kKeyNotUnique;
            return false;
        }
    }
    if (data.contains(kPassword) && !data.contains(kSalt))
        prepareChangedPassword(data);
    const CredentialCache::ChangeScope change(&m_credentials);
    // When data holds no api_key, a null key text is sent.
    const QVariantList arguments{id16(user.id),
                                 user.name,
                                 user.displayName,
                                 variantMapToJson(user.uiSettings),
                                 flag8(user.status),
                                 data.contains(kApiKey) ? apiKey : QString(),
                                 id16(user.directoryId),
                                 variantMapToJson(data),
                                 user.roles.join(QLatin1Char(',')),
                                 flag8(0),
                                 flag8(2)};
    QVariant result;
    int rc = 0;
    error.clear();
    if (!runCommand(kUpdateUser, arguments, result, error, &rc)) {
        sql::DbPrivate::errorWord(rc, error);
        VRK_LOG(Log::LevelDebug, 384, kCategory, "Modify user failed", logField("error", error));
        return false;
    }
    const QVariant changed = firstRow(result).value(0);
    // Success needs exactly one changed row; otherwise the word comes from errorWord with code 0.
    if (changed.isValid() && changed.toULongLong() == 1)
        return true;
    sql::DbPrivate::errorWord(0, error);
    return false;
}

User UserFeature::readOneUser(const QString &command, const QVariantList &arguments, quint64 logId,
                              const char *message, QString *storedName, bool *ok)
{
    QVariant result;
    QString error;
    const bool read = runCommand(command, arguments, result, error);
    if (ok)
        *ok = read;
    if (!read) {
        VRK_LOG(Log::LevelWarning, logId, kCategory, message, logField("error", error));
        return User();
    }
    const QVariantList rows = result.toList();
    // A successful read with no rows gives an empty user with ok still true, so callers can tell a
    // missing user from a failed read.
    if (rows.isEmpty())
        return User();
    const QVariantList row = rows.first().toList();
    // The raw stored name in column 1, before baseFromRow prefixes the directory.
    if (storedName)
        *storedName = row.value(1).toString();
    ReadCache cache;
    User user = fullFromRow(row, cache);
    // A role read failing while rights were merged also makes ok false.
    if (ok && cache.readFailed)
        *ok = false;
    return user;
}

User UserFeature::getUserById(quint64 id)
{
    if (id > kMaxId)
        return User();
    return readOneUser(kGetUserById, {id16(id), flag8(0)}, 382, "Query user by id request failed");
}

User UserFeature::getUserByApiKey(const QString &apiKey, bool *ok)
{
    if (ok)
        *ok = true;
    // An empty key matches nobody and is answered without a read, with ok true.
    if (apiKey.isEmpty())
        return User();
    return readOneUser(kGetUserByApiKey, {apiKey, flag8(0)}, 1196, "Query user by apikey request failed", nullptr,
                       ok);
}

User UserFeature::cachedUserByApiKey(const QString &apiKey, bool *ok)
{
    if (ok)
        *ok = true;
    if (apiKey.isEmpty())
        return User();
    User user;
    if (m_credentials.find(apiKey, &user))
        return user;
    // Read before the database read and passed to insert together with the user found.
    const quint64 generation = m_credentials.generation();
    bool read = true;
    user = CredentialCache::withoutSecrets(getUserByApiKey(apiKey, &read));
    if (ok)
        *ok = read;
    // A key nobody holds is not kept: guessed keys would fill the cache.
    if (read && user.id != 0)
        m_credentials.insert(apiKey, user, generation);
    return user;
}

User UserFeature::cachedUserById(quint64 id)
{
    User user;
    // Ids 0 and above 65535 return the empty user without a read; a cache hit returns the kept
    // copy.
    if (id == 0 || id > kMaxId || m_credentials.findById(id, &user))
        return user;
    // While the cache is not following announcements, nothing is kept and every call reads.
    if (!m_credentials.isFollowing())
        return CredentialCache::withoutSecrets(getUserById(id));
    const quint64 generation = m_credentials.generation();
    // As getUserById, but telling a failed role read: rights worked out
    // from part of the roles are never kept.
    bool read = true;
    user = CredentialCache::withoutSecrets(
        readOneUser(kGetUserById, {id16(id), flag8(0)}, 382, "Query user by id request failed", nullptr, &read));
    // Kept only when the user read and every role read succeeded and the row is the id asked for.
    if (read && user.id == id)
        m_credentials.insertById(id, user, generation);
    return user;
}

User UserFeature::getUserByNameUnderDirectory(const QString &name, quint64 directoryId, bool *ok)
{
    if (ok)
        *ok = true;
    if (directoryId > kMaxId)
        return User();
    return readOneUser(kGetUserByNameUnderDirectory, {name, id16(directoryId), flag8(0)}, 4101,
                       "Query user by name under directory request failed", nullptr, ok);
}

quint64 UserFeature::getUsersByName(const QString &name)
{
    ReadCache cache;
    return userIdByName(name, cache);
}

quint64 UserFeature::userIdByName(const QString &name, ReadCache &cache)
{
    // The query uses the name's first part; when there is a second part it must equal the second
    // part of a row's qualified name.
    const QPair<QString, QString> parts = User::splitName(name, kSeparator);
    if (parts.first.isEmpty())
        return 0;
    QVariant result;
    QString error;
    if (!runCommand(kGetUsersByName, QVariantList{parts.first, flag8(0)}, result, error)) {
        VRK_LOG(Log::LevelWarning, 379, kCategory, "Query user by name request failed", logField("error", error));
        // Marking the cache makes the rights being built count as a failed read.
        cache.readFailed = true;
        return 0;
    }
    const QVariantList rows = result.toList();
    if (parts.second.isEmpty())
        return rows.size() == 1 ? baseFromRow(rows.first().toList(), cache).id : 0;
    for (const QVariant &row : rows) {
        const User user = baseFromRow(row.toList(), cache);
        if (User::splitName(user.name, kSeparator).second == parts.second)
            return user.id;
    }
    return 0;
}

QList<User> UserFeature::getAllUsers()
{
    QVariant result;
    QString error;
    // A failed read returns an empty list, the same as having no users.
    if (!runCommand(kGetAllUsers, QVariantList{flag8(0)}, result, error)) {
        VRK_LOG(Log::LevelWarning, 383, kCategory, "Query users request failed", logField("error", error));
        return {};
    }
    const QVariantList rows = result.toList();
    QList<User> users;
    users.reserve(rows.size());
    ReadCache cache;
    for (const QVariant &entry : rows) {
        const QVariantList row = entry.toList();
        // Left out before their rights are worked out.
        if (row.value(4).toUInt() == kStateRemoved)
            continue;
        users.append(fullFromRow(row, cache));
    }
    return users;
}

QList<User> UserFeature::getAllUsersBrief(bool *ok)
{
    QVariant result;
    QString error;
    const bool read = runCommand(kGetAllUsers, QVariantList{flag8(0)}, result, error);
    if (ok)
        *ok = read;
    if (!read) {
        VRK_LOG(Log::LevelWarning, 2654, kCategory, "Query users request failed", logField("error", error));
        return {};
    }
    const QVariantList rows = result.toList();
    QList<User> users;
    users.reserve(rows.size());
    ReadCache cache;
    // Removed users are kept here, and no data, settings or rights are read.
    for (const QVariant &row : rows)
        users.append(baseFromRow(row.toList(), cache));
    return users;
}

bool UserFeature::changeUserState(quint64 id)
{
    if (id > kMaxId)
        return false;
    const CredentialCache::ChangeScope change(&m_credentials);
    QVariant result;
    QString error;
    if (!runCommand(kChangeUserState, QVariantList{id16(id), flag8(1), flag8(0)}, result, error)) {
        VRK_LOG(Log::LevelWarning, 4204, kCategory, "Failed to update user state", logField("error", error));
        return false;
    }
    const QVariant changed = firstRow(result).value(0);
    // True only when exactly one row changed.
    return changed.isValid() && changed.toULongLong() == 1;
}

bool UserFeature::changeUserStateByDirectoryId(quint64 directoryId)
{
    if (directoryId > kMaxId)
        return false;
    const CredentialCache::ChangeScope change(&m_credentials);
    QVariant result;
    QString error;
    if (!runCommand(kChangeUserStateByDirectoryId, QVariantList{id16(directoryId), flag8(1), flag8(0)}, result,
                    error)) {
        VRK_LOG(Log::LevelError, 1883, kCategory, "Failed to delete users of user directory",
                logField("directoryID", directoryId), logField("error", error));
        return false;
    }
    // Any successful run counts, also one that changed no user.
    return true;
}

User UserFeature::userBaseFromRow(const QVariantList &row)
{
    ReadCache cache;
    return baseFromRow(row, cache);
}

User UserFeature::userFromRow(const QVariantList &row)
{
    ReadCache cache;
    return fullFromRow(row, cache);
}

User UserFeature::baseFromRow(const QVariantList &row, ReadCache &cache)
{
    User user;
    // Columns: 0 id, 1 name, 2 display name, 4 status, 6 directory id, 8 comma-joined role ids;
    // fullFromRow reads 3, 5 and 7.
    user.id = row.value(0).toULongLong();
    user.name = row.value(1).toString();
    user.displayName = row.value(2).toString();
    user.status = qint32(row.value(4).toUInt());
    user.directoryId = row.value(6).toULongLong();
    const QString roleText = row.value(8).toString();
    // An empty role text splits into a list of one empty text, not an empty list.
    if (roleText.isEmpty()) {
        user.roles = roleText.split(QLatin1Char(','));
    } else {
        // Rows with equal role texts share one split list.
        auto roleList = cache.roleLists.constFind(roleText);
        if (roleList == cache.roleLists.cend())
            roleList = cache.roleLists.insert(roleText, roleText.split(QLatin1Char(',')));
        user.roles = *roleList;
    }
    // Stays invalid when the directory feature or the directory is missing.
    user.directoryType = DirectoryInvalid;

    auto *directories = featureAsset<UserDirectoryFeature>();
    if (!directories)
        return user;
    auto known = cache.directories.constFind(user.directoryId);
    if (known == cache.directories.cend()) {
        UserDirectory directory;
        std::optional<UserDirectory> entry;
        if (directories->getDirectoryById(user.directoryId, directory))
            entry = directory;
        // A failed look-up is kept as nullopt, so later rows of the same directory do not ask
        // again.
        known = cache.directories.insert(user.directoryId, entry);
    }
    if (!known->has_value()) {
        // Example: user1 in a directory that cannot be found becomes "/user1".
        user.name = kSeparator + user.name;
        return user;
    }
    const UserDirectory &directory = **known;
    user.directoryType = directory.directoryType;
    // Example: user1 with display name U One in directory Corp gives Corp/user1, or Corp/U One in
    // a single sign-on directory.
    user.name = directory.name + kSeparator + (isSsoDirectoryType(directory.directoryType) ? user.displayName : user.name);
    return user;
}

User UserFeature::fullFromRow(const QVariantList &row, ReadCache &cache)
{
    User user = baseFromRow(row, cache);
    // Settings and data are JSON texts; the key lives in its own column and is put back into data
    // under api_key.
    user.uiSettings = jsonToVariantMap(row.value(3).toString());
    user.data = jsonToVariantMap(row.value(7).toString());
    const QString apiKey = row.value(5).toString();
    if (!apiKey.isEmpty())
        user.data.insert(kApiKey, apiKey);
    user.rights = rightsWith(user, cache);
    return user;
}

Rights UserFeature::rightsOfUser(const User &user)
{
    ReadCache cache;
    return rightsWith(user, cache);
}

Rights UserFeature::rightsWith(const User &user, ReadCache &cache)
{
    if (!m_registry)
        return Rights();
    auto *roles = featureAsset<RoleFeature>();
    if (!roles)
        return Rights();
    auto merged = cache.mergedRights.constFind(user.roles);
    if (merged == cache.mergedRights.cend()) {
        Rights rights;
        for (const QString &text : user.roles) {
            bool ok = false;
            const quint64 roleId = text.toULongLong(&ok);
            // Texts that are not numbers, 0 and ids above 65535 are skipped, not refused.
            if (!ok || roleId == 0 || roleId > kMaxId)
                continue;
            auto held = cache.roleRights.constFind(roleId);
            if (held == cache.roleRights.cend()) {
                bool read = true;
                // A failed role read still caches what it returned and marks the whole read as
                // failed.
                held = cache.roleRights.insert(roleId, roles->getRightsById(roleId, &read));
                cache.readFailed = cache.readFailed || !read;
            }
            // Rights merge per resource: read from one role and read, write from another give
            // read, write.
            for (auto it = held->constBegin(); it != held->constEnd(); ++it) {
                QStringList &words = rights[it.key()];
                words += it.value();
                words.removeDuplicates();
            }
        }
        merged = cache.mergedRights.insert(user.roles, rights);
    }
    // The management look-up below fills the cache too.
    const Rights base = *merged;

    // Looked up once per cache through userIdByName, which may itself mark the read failed.
    if (!cache.managementId)
        cache.managementId = userIdByName(QStringLiteral("SYSTEM/management"), cache);
    // With no management user, or for that user itself, the unlimited rights are returned.
    if (*cache.managementId == 0 || *cache.managementId == user.id)
        return base;
    auto limited = cache.limitedRights.constFind(user.roles);
    if (limited != cache.limitedRights.cend())
        return *limited;
    // Read once per cache; only the first schema item with id policy counts.
    if (!cache.policyResources) {
        QStringList resources;
        if (auto *store = assetOf<schemaconfig::SchemaConfig>(*m_registry)) {
            const QVariantList items = store->getSchema(false).value(QStringLiteral("schema")).toList();
            for (const QVariant &item : items) {
                const QVariantMap map = item.toMap();
                if (map.value(QStringLiteral("id")).toString() != QLatin1String("policy"))
                    continue;
                for (const QVariant &field : map.value(QStringLiteral("fields")).toList())
                    resources << field.toMap().value(QStringLiteral("id")).toString();
                break;
            }
        }
        cache.policyResources = resources;
    }
    Rights rights = base;
    for (const QString &resource : qAsConst(*cache.policyResources)) {
        auto it = rights.find(resource);
        if (it != rights.end())
            it->removeAll(QStringLiteral("write"));
    }
    cache.limitedRights.insert(user.roles, rights);
    return rights;
}

int UserFeature::countUsersWithRole(quint64 roleId)
{
    if (roleId > kMaxId)
        return 0;
    int count = 0;
    // Counts from the brief listing, so removed users count too and a failed read counts 0.
    for (const User &user : getAllUsersBrief()) {
        for (const QString &text : user.roles) {
            bool ok = false;
            // A user counts once even when the role id is listed twice.
            if (text.toULongLong(&ok) == roleId && ok) {
                ++count;
                break;
            }
        }
    }
    return count;
}

QVariantMap UserFeature::doGetEntity(int type, quint64 id)
{
    requireType(type, EntityUser);
    const User user = getUserById(id);
    // A missing user or a failed read gives an empty map.
    return user.id == 0 ? QVariantMap() : user.toMap();
}

bool UserFeature::doRemoveEntity(int type, quint64 id)
{
    requireType(type, EntityUser);
    return changeUserState(id);
}

QVariantList UserFeature::doListEntities(int type)
{
    requireType(type, EntityUser);
    QVariantList list;
    // Built from getAllUsers, so removed users are left out and each user carries its rights.
    const QList<User> users = getAllUsers();
    list.reserve(users.size());
    for (const User &user : users)
        list.append(user.toMap());
    return list;
}

quint64 UserFeature::doCreateEntity(int type, const QVariantMap &data, QString &error)
{
    requireType(type, EntityUser);
    return createUser(data, error);
}

bool UserFeature::doModifyEntity(int type, quint64 id, const QVariantMap &data, QString &error)
{
    requireType(type, EntityUser);
    return modifyUser(id, data, error);
}

} // namespace vrk::rest
