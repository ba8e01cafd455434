/*
 * Converts user directories between REST payloads, the stored form and the REST answer. Type names
 * map to type numbers and back. For each kind of directory, a from function builds a directory and
 * an apply function changes only the keys present, both normalising values into the details map.
 * toMap rebuilds the REST form from details for the directory's type, changing units back and
 * masking secrets. Single sign-on payloads are copied almost whole through applySsoMap, after
 * stripUnsupportedKeys has dropped values whose support flag is off.
 */
#include "common/rest/users/userdirectory.h"

#include "common/rest/users/ldapserver.h"

namespace vrk::rest {

const QString kDirectoryLocal = QStringLiteral("Local");
const QString kDirectoryLdap = QStringLiteral("LDAP");
const QString kDirectoryAd = QStringLiteral("Active Directory");
const QString kDirectoryOidc = QStringLiteral("OpenID Connect (OIDC)");
const QString kDirectorySaml = QStringLiteral("Security Assertion Markup Language (SAML)");

// Names must match exactly, case included; any other text gives DirectoryInvalid.
qint32 directoryTypeFromName(const QString &name)
{
    if (name == kDirectoryLocal)
        return DirectoryLocal;
    if (name == kDirectoryLdap)
        return DirectoryLdap;
    if (name == kDirectoryAd)
        return DirectoryAd;
    if (name == kDirectoryOidc)
        return DirectoryOidc;
    if (name == kDirectorySaml)
        return DirectorySaml;
    return DirectoryInvalid;
}

QString directoryTypeName(qint32 type)
{
    switch (type) {
    case DirectoryLocal:
        return kDirectoryLocal;
    case DirectoryLdap:
        return kDirectoryLdap;
    case DirectoryAd:
        return kDirectoryAd;
    case DirectoryOidc:
        return kDirectoryOidc;
    case DirectorySaml:
        return kDirectorySaml;
    default:
        // Any unknown type number is shown as this text, not as an empty name.
        return QStringLiteral("content_invalid");
    }
}

bool isSsoDirectoryType(qint32 type)
{
    return type == DirectoryOidc || type == DirectorySaml;
}

const QList<QPair<QString, QString>> &ssoSupportFlags()
{
    // Each pair is (support flag key, key of the value it governs); the list is built once, on
    // first use.
    static const QList<QPair<QString, QString>> flags{
        {QStringLiteral("support_logout_url"), QStringLiteral("logout_url")},
        {QStringLiteral("support_private_key"), QStringLiteral("private_key")},
        {QStringLiteral("support_entity_id"), QStringLiteral("entity_id")},
    };
    return flags;
}

void stripUnsupportedKeys(QVariantMap &map)
{
    for (const auto &flag : ssoSupportFlags()) {
        const auto it = map.constFind(flag.first);
        // A value is removed only when its flag is present and false: {"support_logout_url":
        // false, "logout_url": "x"} loses logout_url, while a missing flag keeps the value.
        if (it != map.constEnd() && !it.value().toBool())
            map.remove(flag.second);
    }
}

namespace {

const QString kId = QStringLiteral("id");
const QString kName = QStringLiteral("name");
const QString kType = QStringLiteral("type");
const QString kEnabled = QStringLiteral("enabled");
const QString kLockoutTimeout = QStringLiteral("lockout_timeout");
const QString kLockoutAttempts = QStringLiteral("lockout_attempts");
const QString kServers = QStringLiteral("servers");
const QString kBind = QStringLiteral("bind");
const QString kUser = QStringLiteral("user");
const QString kPassword = QStringLiteral("password");
const QString kAnonymous = QStringLiteral("anonymous");
const QString kUserBaseDn = QStringLiteral("user_base_dn");
const QString kGroupBaseDn = QStringLiteral("group_base_dn");
const QString kSchema = QStringLiteral("schema");
const QString kGroup = QStringLiteral("group");
const QString kSp = QStringLiteral("sp");
const QString kAllowLocalUser = QStringLiteral("allow_local_user");

constexpr quint32 kMsPerMinute = 60000;

// Validators cap the minutes so that this product stays within 32 bits.
quint32 minutesToMs(const QVariant &minutes)
{
    // 5 minutes gives 300000; a value that is not a number reads as 0.
    return quint32(minutes.toUInt() * kMsPerMinute);
}

// Starts a directory of the payload's name, type and enabled flag, which is
// on unless the payload says otherwise.
UserDirectory fromCommonKeys(const QVariantMap &payload)
{
    UserDirectory directory;
    // Names are stored upper-cased: "corp" becomes "CORP".
    directory.name = payload.value(kName).toString().toUpper();
    directory.directoryType = directoryTypeFromName(payload.value(kType).toString());
    directory.enabled = payload.value(kEnabled, true).toBool();
    return directory;
}

QVariantList normalisedServers(const QVariant &servers)
{
    QVariantList normalised;
    const QVariantList entries = servers.toList();
    normalised.reserve(entries.size());
    for (const QVariant &entry : entries)
        normalised.append(LdapServer::fromMap(entry.toMap()).toMap());
    return normalised;
}

// An anonymous bind keeps neither user nor password.
void applyBind(QVariantMap &details, const QVariant &bindValue)
{
    const QVariantMap bind = bindValue.toMap();
    // A bind without an anonymous key counts as not anonymous.
    const bool anonymous = bind.value(kAnonymous, false).toBool();
    // Both keys are always written; toMap later reads an empty user as an anonymous bind.
    details.insert(kUser, anonymous ? QString() : bind.value(kUser).toString());
    details.insert(kPassword, anonymous ? QString() : bind.value(kPassword).toString());
}

QVariantMap normalisedSchema(const QVariant &schemaValue)
{
    const QVariantMap schema = schemaValue.toMap();
    // Both the user and the group parts are always present, built from empty maps when the payload
    // lacks them.
    return QVariantMap{
        {kUser, LdapSchemaPart::fromMap(schema.value(kUser).toMap()).toMap()},
        {kGroup, LdapSchemaPart::fromMap(schema.value(kGroup).toMap()).toMap()},
    };
}

// Replaces the sp map's secret with one "*" per character.
void maskSpSecret(QVariantMap &form, const QString &key)
{
    auto sp = form.find(kSp);
    if (sp == form.end())
        return;
    QVariantMap spMap = sp->toMap();
    const auto secret = spMap.find(key);
    if (secret == spMap.end())
        return;
    *secret = QString(secret->toString().size(), QLatin1Char('*'));
    *sp = spMap;
}

} // namespace

UserDirectory::UserDirectory(qint32 directoryType, const QVariantMap &payload) : UserDirectory()
{
    this->directoryType = directoryType;
    applySsoMap(payload);
}

QVariantMap UserDirectory::toMap() const
{
    // fromValue keeps the id as quint64 instead of converting it to another type.
    QVariantMap form{
        {kId, QVariant::fromValue(id)},
        {kName, name},
        {kType, directoryTypeName(directoryType)},
        {kEnabled, enabled},
    };
    switch (directoryType) {
    case DirectoryLocal:
        // Stored milliseconds go back to minutes: 300000 becomes 5.
        form.insert(kLockoutTimeout, details.value(kLockoutTimeout).toUInt() / kMsPerMinute);
        form.insert(kLockoutAttempts, details.value(kLockoutAttempts).toUInt());
        break;
    case DirectoryLdap:
    case DirectoryAd: {
        const QString user = details.value(kUser).toString();
        // Only the bind user is shown; the stored password is never put in the form.
        form.insert(kBind, user.isEmpty() ? QVariantMap{{kAnonymous, true}} : QVariantMap{{kUser, user}});
        form.insert(kServers, details.value(kServers).toList());
        form.insert(kUserBaseDn, details.value(kUserBaseDn).toString());
        form.insert(kGroupBaseDn, details.value(kGroupBaseDn).toString());
        // Only LDAP directories store a schema, so AD forms have none.
        if (details.contains(kSchema))
            form.insert(kSchema, details.value(kSchema).toMap());
        break;
    }
    case DirectoryOidc:
    case DirectorySaml:
        // Every detail is copied, allow_local_user included, before the secret of the type is
        // masked.
        for (auto it = details.cbegin(); it != details.cend(); ++it)
            form.insert(it.key(), it.value());
        maskSpSecret(form, directoryType == DirectoryOidc ? QStringLiteral("client_secret")
                                                          : QStringLiteral("private_key"));
        break;
    default:
        break;
    }
    return form;
}

UserDirectory UserDirectory::fromLocalMap(const QVariantMap &payload)
{
    UserDirectory directory = fromCommonKeys(payload);
    // Both lockout values are always stored; missing ones become 0.
    directory.details.insert(kLockoutTimeout, minutesToMs(payload.value(kLockoutTimeout)));
    directory.details.insert(kLockoutAttempts, payload.value(kLockoutAttempts).toUInt());
    return directory;
}

void UserDirectory::applyLocalChanges(const QVariantMap &payload)
{
    if (payload.contains(kName))
        name = payload.value(kName).toString().toUpper();
    if (payload.contains(kEnabled))
        enabled = payload.value(kEnabled).toBool();
    if (payload.contains(kLockoutTimeout))
        details.insert(kLockoutTimeout, minutesToMs(payload.value(kLockoutTimeout)));
    if (payload.contains(kLockoutAttempts))
        details.insert(kLockoutAttempts, payload.value(kLockoutAttempts).toUInt());
}

UserDirectory UserDirectory::fromLdapMap(const QVariantMap &payload)
{
    UserDirectory directory = fromCommonKeys(payload);
    directory.details.insert(kServers, normalisedServers(payload.value(kServers)));
    applyBind(directory.details, payload.value(kBind));
    directory.details.insert(kUserBaseDn, payload.value(kUserBaseDn).toString());
    directory.details.insert(kGroupBaseDn, payload.value(kGroupBaseDn).toString());
    // Active Directory gets no schema; the stored details differ by type.
    if (directory.directoryType == DirectoryLdap)
        directory.details.insert(kSchema, normalisedSchema(payload.value(kSchema)));
    return directory;
}

void UserDirectory::applyLdapChanges(const QVariantMap &payload)
{
    if (payload.contains(kName))
        name = payload.value(kName).toString().toUpper();
    if (payload.contains(kEnabled))
        enabled = payload.value(kEnabled).toBool();
    if (payload.contains(kServers))
        details.insert(kServers, normalisedServers(payload.value(kServers)));
    // A new bind replaces both the user and the password, so a bind without a password clears the
    // stored one.
    if (payload.contains(kBind))
        applyBind(details, payload.value(kBind));
    if (payload.contains(kUserBaseDn))
        details.insert(kUserBaseDn, payload.value(kUserBaseDn).toString());
    if (payload.contains(kGroupBaseDn))
        details.insert(kGroupBaseDn, payload.value(kGroupBaseDn).toString());
    // Schema changes sent for an AD directory are ignored.
    if (directoryType == DirectoryLdap && payload.contains(kSchema))
        details.insert(kSchema, normalisedSchema(payload.value(kSchema)));
}

void UserDirectory::applySsoMap(const QVariantMap &map)
{
    // Unlike the other kinds, the name is kept as given, not upper-cased, and a missing enabled
    // flag means off, not on.
    name = map.value(kName).toString();
    enabled = map.value(kEnabled, false).toBool();
    // Written before the loop, so an allow_local_user key in the map overrides this default.
    details.insert(kAllowLocalUser, false);
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.key() == kEnabled || it.key() == kName || it.key() == kType)
            continue;
        if (it.key() == kSp) {
            QVariantMap sp = it.value().toMap();
            // The sp map is filtered before it is stored, so values switched off by their support
            // flag never reach details.
            stripUnsupportedKeys(sp);
            details.insert(kSp, sp);
            continue;
        }
        details.insert(it.key(), it.value());
    }
}

} // namespace vrk::rest
