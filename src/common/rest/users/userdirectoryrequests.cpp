// The create, modify and remove requests of UserDirectoryFeature, with the
// single sign-on manager told of what they stored.

#include "common/log/logger.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/oidcdirectoryvalidator.h"
#include "common/rest/users/samldirectoryvalidator.h"
#include "common/rest/users/ssomanager.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userdirectoryvalidators.h"
#include "common/rest/users/userfeature.h"

#include <limits>

namespace vrk::rest {

namespace {

const char kCategory[] = "common.rest.db";

const QString kType = QStringLiteral("type");
const QString kName = QStringLiteral("name");
const QString kEnabled = QStringLiteral("enabled");
const QString kAllowLocalUser = QStringLiteral("allow_local_user");
const QString kIdp = QStringLiteral("idp");
const QString kSp = QStringLiteral("sp");
const QString kRole = QStringLiteral("role");
const QString kOption = QStringLiteral("option");

// The error words answered to the REST caller; an empty error means success.
const QString kMissing = QStringLiteral("MISSING");
const QString kInvalid = QStringLiteral("INVALID");
const QString kNotExists = QStringLiteral("NOTEXISTS");
const QString kForbidden = QStringLiteral("FORBIDDEN");

// Bound as id (16-bit), then two 8-bit flags; answers the number of changed rows.
const QString kUpdateStatus = QStringLiteral("setup.updateDirectoryStatus");

// The commands bind ids as 16-bit numbers: a larger id would wrap onto
// another directory.
constexpr quint64 kMaxId = std::numeric_limits<quint16>::max();

// The REST form shows these as one "*" per character; sent back unchanged
// they mean "keep the stored secret".
bool isMaskedSecret(const QString &key, const QVariant &value)
{
    // Only these two keys may be masked; "client_id" and "login_url" are always written as given.
    // "****" is masked, while "", "ab*" and non-text values are not.
    if (key != QLatin1String("client_secret") && key != QLatin1String("private_key"))
        return false;
    if (value.userType() != QMetaType::QString)
        return false;
    const QString text = value.toString();
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c != QLatin1Char('*'))
            return false;
    }
    return true;
}

bool isNonEmptyMap(const QVariant &value)
{
    // Used by checkSsoModification: a role that is absent, not a map or empty all count alike.
    return value.userType() == QMetaType::QVariantMap && !value.toMap().isEmpty();
}

} // namespace

quint64 UserDirectoryFeature::createDirectory(const QVariantMap &payload, QString &error)
{
    // Cleared so an empty error means success all the way down.
    error.clear();
    // A missing "type" answers MISSING; a present but unknown spelling answers INVALID through the
    // default case.
    if (!payload.contains(kType)) {
        error = kMissing;
        VRK_LOG(Log::LevelInfo, 1851, kCategory, "Validation of new directory data has failed",
                logField("error", error));
        return 0;
    }
    UserDirectory directory;
    // Each case validates first and builds only on an empty error; LDAP and Active Directory share
    // fromLdapMap, which picks the type from the payload.
    switch (directoryTypeFromName(payload.value(kType).toString())) {
    case DirectoryLocal:
        error = LocalUserDirectoryValidator().validateNew(payload);
        if (error.isEmpty())
            directory = UserDirectory::fromLocalMap(payload);
        break;
    case DirectoryLdap:
        error = LdapUserDirectoryValidator().validateNew(payload);
        if (error.isEmpty())
            directory = UserDirectory::fromLdapMap(payload);
        break;
    case DirectoryAd:
        error = AdUserDirectoryValidator().validateNew(payload);
        if (error.isEmpty())
            directory = UserDirectory::fromLdapMap(payload);
        break;
    case DirectoryOidc:
        error = OidcDirectoryValidator(m_registry).validateNew(payload);
        if (error.isEmpty())
            directory = UserDirectory(DirectoryOidc, payload);
        break;
    case DirectorySaml:
        error = SamlDirectoryValidator(m_registry).validateNew(payload);
        if (error.isEmpty())
            directory = UserDirectory(DirectorySaml, payload);
        break;
    default:
        error = kInvalid;
        break;
    }
    if (!error.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 1852, kCategory, "Validation of new directory data has failed",
                logField("error", error));
        return 0;
    }
    // addDirectory sets its own error word; the manager is told only of a stored directory, with
    // the new id filled in.
    const quint64 id = addDirectory(directory, error);
    if (id != 0) {
        directory.id = id;
        notifySsoDirectoryAdded(directory);
    }
    return id;
}

bool UserDirectoryFeature::modifyDirectory(quint64 id, const QVariantMap &payload, QString &error, bool notify)
{
    error.clear();
    UserDirectory directory;
    // A failed read and an unknown id both answer NOTEXISTS.
    if (!getDirectoryById(id, directory)) {
        error = kNotExists;
        VRK_LOG(Log::LevelInfo, 1853, kCategory, "Validation of directory modification data has failed",
                logField("error", error));
        return false;
    }
    switch (directory.directoryType) {
    case DirectoryLocal:
        error = LocalUserDirectoryValidator().validateModification(payload);
        if (error.isEmpty())
            directory.applyLocalChanges(payload);
        break;
    case DirectoryLdap:
        error = LdapUserDirectoryValidator().validateModification(payload);
        if (error.isEmpty())
            directory.applyLdapChanges(payload);
        break;
    case DirectoryAd:
        error = AdUserDirectoryValidator().validateModification(payload);
        if (error.isEmpty())
            directory.applyLdapChanges(payload);
        break;
    case DirectoryOidc:
    case DirectorySaml: {
        // The merged whole is validated, not the payload, so a partial change is checked as the
        // complete directory that would be stored.
        const QVariantMap merged = mergeSsoModification(directory, payload);
        error = checkSsoModification(directory, merged);
        if (error.isEmpty()) {
            error = directory.directoryType == DirectoryOidc
                        ? OidcDirectoryValidator(m_registry).validateModification(merged)
                        : SamlDirectoryValidator(m_registry).validateModification(merged);
        }
        if (error.isEmpty())
            directory.applySsoMap(merged);
        break;
    }
    default:
        // Written back as stored.
        break;
    }
    if (!error.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 1854, kCategory, "Validation of directory modification data has failed",
                logField("error", error));
        return false;
    }
    const bool updated = updateDirectory(directory, error);
    // notify false skips the manager while the database change stays.
    if (updated && notify)
        notifySsoDirectoryModified(directory);
    return updated;
}

bool UserDirectoryFeature::removeDirectory(quint64 id)
{
    // Ids above 65535 would wrap in the 16-bit bind.
    if (id > kMaxId)
        return false;
    QVariant rows;
    QString error;
    const CredentialCache::ChangeScope change(UserFeature::credentialCacheOf(configDb(), m_registry));
    if (!runCommand(kUpdateStatus, QVariantList{QVariant::fromValue(quint16(id)), QVariant::fromValue(quint8(0)),
                                                QVariant::fromValue(quint8(1))},
                    rows, error)) {
        VRK_LOG(Log::LevelWarning, 4023, kCategory, "Failed to delete userdirectory from database",
                logField("error", error));
        return false;
    }
    const QVariant changed = rows.toList().value(0).toList().value(0);
    // Unless exactly one row changed, nothing else happens: the order list and the manager are
    // left as they were.
    if (!changed.isValid() || changed.toLongLong() != 1)
        return false;

    bool usersRemoved = false;
    ConfigDb *db = configDb();
    // The UserFeature is found through the ConfigDb's context, falling back to the one in the
    // registry; with none found the users stay and the call answers false.
    if (!db && m_registry)
        db = assetOf<ConfigDb>(*m_registry);
    ServiceContext *context = db ? db->context() : nullptr;
    UserFeature *users = context && context->assets ? assetOf<UserFeature>(*context->assets) : nullptr;
    if (users)
        usersRemoved = users->changeUserStateByDirectoryId(id);

    // The directory is gone whatever became of its users: kept in the list
    // it would be listed as a hole, and kept active it would go on signing
    // people in.
    removeFromOrder(id);
    notifySsoDirectoryRemoved(id);
    return usersRemoved;
}

QVariantMap UserDirectoryFeature::mergeSsoModification(const UserDirectory &stored, const QVariantMap &payload)
{
    // Starts from the stored details plus name, enabled and type, so the validator sees a full
    // directory; the stored "allow_local_user" is dropped, so only the payload can supply it.
    QVariantMap merged = stored.details;
    merged.insert(kName, stored.name);
    merged.insert(kEnabled, stored.enabled);
    merged.insert(kType, directoryTypeName(stored.directoryType));
    merged.remove(kAllowLocalUser);
    for (auto it = payload.cbegin(); it != payload.cend(); ++it) {
        const bool isBlock = it.key() == kIdp || it.key() == kSp;
        // Keys other than "idp" and "sp", and those two when not given as maps, replace the stored
        // value whole.
        if (!isBlock || it.value().userType() != QMetaType::QVariantMap) {
            merged.insert(it.key(), it.value());
            continue;
        }
        // Stored sp {client_id:a, client_secret:s} with payload sp {client_secret:"***",
        // login_url:u} merges to {client_id:a, client_secret:s, login_url:u}.
        QVariantMap block = merged.value(it.key()).toMap();
        const QVariantMap change = it.value().toMap();
        for (auto entry = change.cbegin(); entry != change.cend(); ++entry) {
            // The block starts as stored: a masked secret leaves the stored
            // one, or none, in place.
            if (it.key() == kSp && isMaskedSecret(entry.key(), entry.value()))
                continue;
            block.insert(entry.key(), entry.value());
        }
        merged.insert(it.key(), block);
    }
    return merged;
}

QString UserDirectoryFeature::checkSsoModification(const UserDirectory &stored, const QVariantMap &merged)
{
    const QVariant storedRole = stored.details.value(kRole);
    const QVariant mergedRole = merged.value(kRole);
    // The payload's "type" overwrote the stored one during the merge, so a type change is caught
    // here, after the role checks.
    if (!isNonEmptyMap(storedRole) || !isNonEmptyMap(mergedRole))
        return kForbidden;
    const QString option = mergedRole.toMap().value(kOption).toString();
    if (option.isEmpty() || option != storedRole.toMap().value(kOption).toString())
        return kForbidden;
    if (directoryTypeFromName(merged.value(kType).toString()) != stored.directoryType)
        return kForbidden;
    return QString();
}

void UserDirectoryFeature::notifySsoDirectoryAdded(const UserDirectory &directory)
{
    // Local, LDAP and Active Directory changes, and a registry without a manager, need no call.
    if (!isSsoDirectoryType(directory.directoryType) || !m_registry)
        return;
    if (SsoManager *manager = assetOf<SsoManager>(*m_registry))
        manager->activateDirectory(directory);
}

void UserDirectoryFeature::notifySsoDirectoryRemoved(quint64 id)
{
    // Told for any type, as only the id is known once the row is gone.
    if (!m_registry)
        return;
    // Compared and dropped in one step: between the two another request
    // may activate a new directory.
    if (SsoManager *manager = assetOf<SsoManager>(*m_registry))
        manager->deactivateDirectory(id);
}

void UserDirectoryFeature::notifySsoDirectoryModified(const UserDirectory &directory)
{
    if (!isSsoDirectoryType(directory.directoryType) || !m_registry)
        return;
    // The manager compares the ids under its change lock and activates a
    // directory that is not the active one. Compared here, a concurrent
    // change of the same directory could make it active in between, and
    // activating it again would switch it off in the database.
    if (SsoManager *manager = assetOf<SsoManager>(*m_registry))
        manager->updateActiveDirectory(directory);
}

} // namespace vrk::rest
