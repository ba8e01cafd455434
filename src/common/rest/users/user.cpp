/*
 * Moves users between creation or change payloads, the stored data map and the REST answer.
 * Creation fills the shared members through commonFromMap and adds the values for each kind of
 * directory to data. The apply functions change only the keys present in a payload and return an
 * error word, before changing anything, when a key may not be changed. toMap writes every value
 * already in the shape a JSON round trip would give, using the jsonShaped helpers, and picks what
 * to read from data by directoryType.
 */
#include "common/rest/users/user.h"

#include "common/rest/users/userdirectory.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonObject>
#include <QVariantList>

#include <cmath>
#include <optional>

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

// In toMap, an LDAP or AD user with this status is reported as "cached": true.
constexpr qint32 kRemovedState = 3;

// The members every kind of user takes from a creation payload.
User commonFromMap(const QVariantMap &payload, qint32 directoryType)
{
    // Keys missing from the payload leave empty strings and directoryId 0; uiSettings and roles
    // stay empty unless present.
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

// JSON numbers travel as doubles: integers beyond 2^53 lose digits.
constexpr qint64 kExactInteger = qint64(1) << 53;

// True when the value already has the type and content a JSON trip would give back, so
// jsonShapedValue can return it unchanged. Lists and maps are checked item by item, recursively.
// Examples: LongLong 2^53+1 fails, Double 1.5 passes, Double 2.0 fails.
bool isJsonShaped(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
    case QMetaType::Nullptr:
        return true;
    case QMetaType::LongLong: {
        const qint64 number = value.toLongLong();
        return number >= -kExactInteger && number <= kExactInteger;
    }
    case QMetaType::QString:
        // A null QString fails because a trip gives it back as an empty string; jsonShapedString
        // makes that conversion.
        return !static_cast<const QString *>(value.constData())->isNull();
    case QMetaType::Double: {
        // Whole numbers come back as integers.
        const double number = value.toDouble();
        return std::isfinite(number) && number != std::trunc(number);
    }
    case QMetaType::QVariantList:
        for (const QVariant &item : *static_cast<const QVariantList *>(value.constData()))
            if (!isJsonShaped(item))
                return false;
        return true;
    case QMetaType::QVariantMap:
        for (const QVariant &item : *static_cast<const QVariantMap *>(value.constData()))
            if (!isJsonShaped(item))
                return false;
        return true;
    default:
        return false;
    }
}

QVariant jsonShapedString(const QString &text)
{
    // An empty but not null string, which is what isJsonShaped accepts for text.
    return text.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(text);
}

QVariant jsonShapedList(const QStringList &texts)
{
    QVariantList list;
    list.reserve(texts.size());
    for (const QString &text : texts)
        list.append(jsonShapedString(text));
    return list;
}

// A value as a trip through JSON gives it back (nullopt: the trip drops
// it). The trip costs more than the rest of a listing, so the kinds a user
// read from the database holds skip it.
std::optional<QVariant> jsonShapedValue(const QVariant &value)
{
    // The common case returns here and skips the cost of the trip.
    if (isJsonShaped(value))
        return value;
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
        // Int and UInt always fit exactly and are widened to LongLong, the integer type a trip
        // returns.
        return value.toLongLong();
    case QMetaType::ULongLong:
        // A value above 2^53 is handed to the trip instead of being widened.
        if (value.toULongLong() > quint64(kExactInteger))
            break;
        return value.toLongLong();
    case QMetaType::QString:
        return jsonShapedString(value.toString());
    case QMetaType::QStringList:
        return jsonShapedList(value.toStringList());
    default:
        break;
    }
    // QJsonObject converts only maps, so the value is wrapped under one key and read back from it.
    const QString key = QStringLiteral("v");
    const QVariantMap trip = QJsonObject::fromVariantMap({{key, value}}).toVariantMap();
    const auto it = trip.constFind(key);
    if (it == trip.cend())
        return std::nullopt;
    return *it;
}

void insertJsonShaped(QVariantMap &map, const QString &key, const QVariant &value)
{
    // When jsonShapedValue gives nullopt, the key is left out of the map altogether.
    if (std::optional<QVariant> shaped = jsonShapedValue(value))
        map.insert(key, *shaped);
}

} // namespace

User::User(const QString &name, const QString &displayName, const QStringList &roles, const QVariantMap &uiSettings,
           const QVariantMap &data, quint64 id, quint64 directoryId, qint32 directoryType, qint32 state)
    : BaseEntity(1), name(name), displayName(displayName), uiSettings(uiSettings), roles(roles),
      directoryId(directoryId), directoryType(directoryType), data(data)
{
    // id and status are inherited members, so they cannot be set in the member initialiser list.
    this->id = id;
    status = state;
}

QVariantMap User::toMap() const
{
    // Built straight in the shape a JSON round trip would give.
    QVariantMap map;
    insertJsonShaped(map, QStringLiteral("id"), id);
    // Only the part after the one "/" is shown: "LOCAL/alice" gives "alice", a name without "/" is
    // shown whole, and "A/B/C" gives "".
    map.insert(kName, jsonShapedString(splitName(name, QStringLiteral("/")).first));
    map.insert(kDisplayName, jsonShapedString(displayName));
    insertJsonShaped(map, kUiSettings, uiSettings);
    map.insert(kRoles, jsonShapedList(roles));
    QVariantMap rightsMap;
    for (auto it = rights.constBegin(); it != rights.constEnd(); ++it)
        rightsMap.insert(it.key(), jsonShapedList(it.value()));
    map.insert(QStringLiteral("rights"), rightsMap);
    insertJsonShaped(map, kDirectoryId, directoryId);
    copyDataValue(map, kLastSeenIp);
    copyDataValue(map, kLastSeenTimestamp);
    copyDataValue(map, kLastPasswordChange);

    switch (directoryType) {
    case DirectoryLocal:
        map.insert(kEmail, jsonShapedString(data.value(kEmail).toString()));
        copyDataValue(map, kApiKey);
        break;
    case DirectoryLdap:
    case DirectoryAd:
        // The cached flag is derived from status alone and is not stored in data.
        map.insert(QStringLiteral("cached"), status == kRemovedState);
        map.insert(kDn, jsonShapedString(data.value(kDn).toString()));
        map.insert(kGroup, data.value(kGroup).toBool());
        copyDataValue(map, kEmail);
        break;
    case DirectoryOidc:
    case DirectorySaml:
        // For single sign-on users the shown name is the display name, replacing the split name
        // inserted above.
        map.insert(kName, jsonShapedString(displayName));
        // A user whose data has no role_modifiable value counts as modifiable.
        map.insert(kRoleModifiable, data.value(kRoleModifiable, true).toBool());
        break;
    default:
        break;
    }
    return map;
}

User User::fromLocalMap(const QVariantMap &payload)
{
    User user = commonFromMap(payload, DirectoryLocal);
    // Password, email and API key are written even when missing, as empty strings.
    user.data.insert(kPassword, payload.value(kPassword).toString());
    user.data.insert(kEmail, payload.value(kEmail).toString());
    user.data.insert(kApiKey, payload.value(kApiKey).toString());
    // Whoever holds the database must not be able to reset the password.
    if (payload.contains(kResetToken))
        user.data.insert(kResetToken, hashedResetToken(payload.value(kResetToken).toString()));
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
    // The directory id may not change; returning before any assignment leaves the user untouched.
    if (payload.contains(kDirectoryId))
        return kInvalid;
    if (payload.contains(kName))
        name = payload.value(kName).toString();
    if (payload.contains(kDisplayName))
        displayName = payload.value(kDisplayName).toString();

    if (payload.contains(kPassword)) {
        // The current salt and hash become the history's single entry only when no history exists
        // yet; an existing history is left as it is.
        if (!data.contains(kOldPasswords)) {
            QVariantMap current{{kSalt, data.value(kSalt).toString()}, {kPassword, data.value(kPassword).toString()}};
            // The replaced hash is checked later at the cost it was made with.
            if (data.contains(kIterations))
                current.insert(kIterations, data.value(kIterations));
            data.insert(kOldPasswords, QVariantList{current});
        }
        // Removed so that the old salt and iteration count are no longer paired with the new
        // password value.
        data.remove(kSalt);
        data.remove(kIterations);
        data.insert(kPassword, payload.value(kPassword).toString());
        // Taken from the payload when given, else the current time in milliseconds since the
        // epoch.
        data.insert(kLastPasswordChange, payload.contains(kLastPasswordChange)
                                             ? payload.value(kLastPasswordChange).toULongLong()
                                             : quint64(QDateTime::currentMSecsSinceEpoch()));
        if (payload.contains(kPasswordExpiry))
            data.insert(kPasswordExpiry, payload.value(kPasswordExpiry).toULongLong());
        else
            data.remove(kPasswordExpiry);
        // A password change drops any pending reset token; the token block below runs afterwards,
        // so a payload carrying both still keeps its new token.
        data.remove(kResetToken);
        data.remove(kResetTokenExpiry);
    }

    if (payload.contains(kResetToken))
        data.insert(kResetToken, hashedResetToken(payload.value(kResetToken).toString()));
    if (payload.contains(kResetTokenExpiry)) {
        const qint64 expiry = payload.value(kResetTokenExpiry).toLongLong();
        // An expiry of 0 clears the token together with its expiry instead of storing 0.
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

    // Applied last, once every check that could return an error word has passed.
    applyLastSeen(payload);
    return QString();
}

QString User::applyLdapChanges(const QVariantMap &payload)
{
    // LDAP users may change neither their name nor their directory.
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
    // Runs before the role check, so a FORBIDDEN answer still leaves the last-seen values updated.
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

QString hashedResetToken(const QString &token)
{
    // SHA-256 of the UTF-8 bytes as 64 lowercase hex characters; the same token always gives the
    // same text, so a presented token can be hashed and compared.
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QPair<QString, QString> User::splitName(const QString &text, const QString &separator)
{
    // Runs for every user of a listing: no list of parts for the common case.
    if (!separator.isEmpty()) {
        // "ldap/bob" with "/" gives ("bob", "LDAP"); a second separator anywhere after the first
        // gives ("", "").
        const int first = text.indexOf(separator);
        if (first < 0)
            return {text, QString()};
        const int after = first + separator.size();
        if (text.indexOf(separator, after) >= 0)
            return {QString(), QString()};
        return {text.mid(after), text.left(first).toUpper()};
    }
    // Only an empty separator reaches the general split, and the count rule is applied to its
    // parts.
    const QStringList parts = text.split(separator, Qt::KeepEmptyParts);
    if (parts.size() == 2)
        return {parts.at(1), parts.at(0).toUpper()};
    if (parts.size() == 1)
        return {text, QString()};
    return {QString(), QString()};
}

void User::copyDataValue(QVariantMap &json, const QString &key) const
{
    // A key missing from data gives an invalid QVariant and adds nothing to json.
    const QVariant value = data.value(key);
    if (value.isValid())
        insertJsonShaped(json, key, value);
}

} // namespace vrk::rest
