#include "common/rest/users/user.h"

#include "common/rest/users/userdirectory.h"
#include "common/rest/users/userfeature.h"

#include <QDateTime>
#include <QVariantList>

namespace vrk::rest {

namespace {

const QString kInvalid = QStringLiteral("INVALID");
const QString kForbidden = QStringLiteral("FORBIDDEN");

const QString kName = QStringLiteral("name");
const QString kDisplayName = QStringLiteral("display_name");
const QString kUiSettings = QStringLiteral("ui_settings");
const QString kRoles = QStringLiteral("roles");
const QString kDirectoryId = QStringLiteral("directory_id");
const QString kPassword = QStringLiteral("password");
const QString kSalt = QStringLiteral("salt");
const QString kIterations = QStringLiteral("password_iterations");
const QString kOldPasswords = QStringLiteral("old_passwords");
const QString kEmail = QStringLiteral("email");
const QString kApiKey = QStringLiteral("api_key");
const QString kResetToken = QStringLiteral("reset_password_token");
const QString kResetTokenExpiry = QStringLiteral("reset_password_token_expiry_date");
const QString kLastPasswordChange = QStringLiteral("last_password_change_timestamp");
const QString kPasswordExpiry = QStringLiteral("password_expiry_date");
const QString kDn = QStringLiteral("dn");
const QString kGroup = QStringLiteral("group");
const QString kRoleModifiable = QStringLiteral("role_modifiable");
const QString kLastSeenIp = QStringLiteral("last_seen_ip");
const QString kLastSeenTimestamp = QStringLiteral("last_seen_timestamp");

constexpr qint32 kRemovedState = 3;

// The members every kind of user takes from a creation payload.
User commonFromMap(const QVariantMap &payload, qint32 directoryType)
{
    User user;
    user.name = payload.value(kName).toString();
    user.displayName = payload.value(kDisplayName).toString();
    user.directoryId = payload.value(kDirectoryId).toULongLong();
    if (payload.contains(kUiSettings))
        user.uiSettings = payload.value(kUiSettings).toMap();
    if (payload.contains(kRoles))
        user.roles = payload.value(kRoles).toStringList();
    user.directoryType = directoryType;
    return user;
}

} // namespace

User::User(const QString &name, const QString &displayName, const QStringList &roles, const QVariantMap &uiSettings,
           const QVariantMap &data, quint64 id, quint64 directoryId, qint32 directoryType, qint32 state)
    : BaseEntity(1), name(name), displayName(displayName), uiSettings(uiSettings), roles(roles),
      directoryId(directoryId), directoryType(directoryType), data(data)
{
    this->id = id;
    status = state;
}

QVariantMap User::toMap() const
{
    QVariantMap map;
    map.insert(QStringLiteral("id"), id);
    map.insert(kName, splitName(name, QStringLiteral("/")).first);
    map.insert(kDisplayName, displayName);
    map.insert(kUiSettings, uiSettings);
    map.insert(kRoles, roles);
    map.insert(QStringLiteral("rights"), rightsToMap(rights));
    map.insert(kDirectoryId, directoryId);
    copyDataValue(map, kLastSeenIp);
    copyDataValue(map, kLastSeenTimestamp);
    copyDataValue(map, kLastPasswordChange);

    switch (directoryType) {
    case DirectoryLocal:
        map.insert(kEmail, data.value(kEmail).toString());
        copyDataValue(map, kApiKey);
        break;
    case DirectoryLdap:
    case DirectoryAd:
        map.insert(QStringLiteral("cached"), status == kRemovedState);
        map.insert(kDn, data.value(kDn).toString());
        map.insert(kGroup, data.value(kGroup).toBool());
        copyDataValue(map, kEmail);
        break;
    case DirectoryOidc:
    case DirectorySaml:
        map.insert(kName, displayName);
        map.insert(kRoleModifiable, data.value(kRoleModifiable, true).toBool());
        break;
    default:
        break;
    }
    return jsonShaped(map);
}

User User::fromLocalMap(const QVariantMap &payload)
{
    User user = commonFromMap(payload, DirectoryLocal);
    user.data.insert(kPassword, payload.value(kPassword).toString());
    user.data.insert(kEmail, payload.value(kEmail).toString());
    user.data.insert(kApiKey, payload.value(kApiKey).toString());
    // Whoever holds the database must not be able to reset the password.
    if (payload.contains(kResetToken))
        user.data.insert(kResetToken, UserFeature::hashResetToken(payload.value(kResetToken).toString()));
    if (payload.contains(kResetTokenExpiry))
        user.data.insert(kResetTokenExpiry, payload.value(kResetTokenExpiry).toLongLong());
    return user;
}

User User::fromLdapMap(const QVariantMap &payload)
{
    User user = commonFromMap(payload, DirectoryLdap);
    user.data.insert(kDn, payload.value(kDn).toString());
    user.data.insert(kGroup, payload.value(kGroup).toBool());
    if (payload.contains(kEmail))
        user.data.insert(kEmail, payload.value(kEmail).toString());
    return user;
}

QString User::applyLocalChanges(const QVariantMap &payload)
{
    if (payload.contains(kDirectoryId))
        return kInvalid;
    if (payload.contains(kName))
        name = payload.value(kName).toString();
    if (payload.contains(kDisplayName))
        displayName = payload.value(kDisplayName).toString();

    if (payload.contains(kPassword)) {
        if (!data.contains(kOldPasswords)) {
            QVariantMap current{{kSalt, data.value(kSalt).toString()}, {kPassword, data.value(kPassword).toString()}};
            // The replaced hash is checked later at the cost it was made with.
            if (data.contains(kIterations))
                current.insert(kIterations, data.value(kIterations));
            data.insert(kOldPasswords, QVariantList{current});
        }
        data.remove(kSalt);
        data.remove(kIterations);
        data.insert(kPassword, payload.value(kPassword).toString());
        data.insert(kLastPasswordChange, payload.contains(kLastPasswordChange)
                                             ? payload.value(kLastPasswordChange).toULongLong()
                                             : quint64(QDateTime::currentMSecsSinceEpoch()));
        if (payload.contains(kPasswordExpiry))
            data.insert(kPasswordExpiry, payload.value(kPasswordExpiry).toULongLong());
        else
            data.remove(kPasswordExpiry);
        data.remove(kResetToken);
        data.remove(kResetTokenExpiry);
    }

    if (payload.contains(kResetToken))
        data.insert(kResetToken, UserFeature::hashResetToken(payload.value(kResetToken).toString()));
    if (payload.contains(kResetTokenExpiry)) {
        const qint64 expiry = payload.value(kResetTokenExpiry).toLongLong();
        if (expiry != 0) {
            data.insert(kResetTokenExpiry, expiry);
        } else {
            data.remove(kResetToken);
            data.remove(kResetTokenExpiry);
        }
    }

    if (payload.contains(kUiSettings))
        uiSettings = payload.value(kUiSettings).toMap();
    if (payload.contains(kRoles))
        roles = payload.value(kRoles).toStringList();
    if (payload.contains(kApiKey))
        data.insert(kApiKey, payload.value(kApiKey).toString());
    if (payload.contains(kEmail))
        data.insert(kEmail, payload.value(kEmail).toString());

    applyLastSeen(payload);
    return QString();
}

QString User::applyLdapChanges(const QVariantMap &payload)
{
    if (payload.contains(kName) || payload.contains(kDirectoryId))
        return kInvalid;
    if (payload.contains(kDisplayName))
        displayName = payload.value(kDisplayName).toString();
    if (payload.contains(kUiSettings))
        uiSettings = payload.value(kUiSettings).toMap();
    if (payload.contains(kRoles))
        roles = payload.value(kRoles).toStringList();
    if (payload.contains(kDn))
        data.insert(kDn, payload.value(kDn).toString());
    if (payload.contains(kGroup))
        data.insert(kGroup, payload.value(kGroup).toBool());
    if (payload.contains(kEmail))
        data.insert(kEmail, payload.value(kEmail).toString());
    applyLastSeen(payload);
    return QString();
}

QString User::applySsoChanges(const QVariantMap &payload)
{
    if (payload.contains(kName) || payload.contains(kDirectoryId))
        return kInvalid;
    applyLastSeen(payload);
    if (payload.contains(kRoles)) {
        if (!data.value(kRoleModifiable, true).toBool())
            return kForbidden;
        roles = payload.value(kRoles).toStringList();
    }
    return QString();
}

void User::applyLastSeen(const QVariantMap &payload)
{
    if (payload.contains(kLastSeenIp))
        data.insert(kLastSeenIp, payload.value(kLastSeenIp).toString());
    if (payload.contains(kLastSeenTimestamp))
        data.insert(kLastSeenTimestamp, payload.value(kLastSeenTimestamp).toLongLong());
}

QPair<QString, QString> User::splitName(const QString &text, const QString &separator)
{
    const QStringList parts = text.split(separator, Qt::KeepEmptyParts);
    if (parts.size() == 2)
        return {parts.at(1), parts.at(0).toUpper()};
    if (parts.size() == 1)
        return {text, QString()};
    return {QString(), QString()};
}

void User::copyDataValue(QVariantMap &json, const QString &key) const
{
    const QVariant value = data.value(key);
    if (value.isValid())
        json.insert(key, value);
}

} // namespace vrk::rest
