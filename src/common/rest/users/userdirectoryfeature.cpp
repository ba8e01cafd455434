/*
 * Stores and reads user directories through named "setup" database commands, enciphering the LDAP
 * or Active Directory password and the single sign-on "sp" secrets on the way in (storedDetails)
 * and deciphering them on the way out (directoryFromRow). The listing order is a JSON array of ids
 * in a shared parameter, mirrored in m_directoryOrder under m_orderMutex: each successful add
 * appends to it, and it is reloaded on change events from other writers and after a lost
 * connection. setup must run before any request, as it subscribes to parameter changes, creates
 * the two default directories on a first start and loads the order. Listing reads every row, then
 * keeps only the ids of the order list, in that order.
 */
#include "common/rest/users/userdirectoryfeature.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/userfeature.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>

#include <cmath>
#include <limits>

namespace vrk::rest {

namespace {

const char kCategory[] = "common.rest.db";

// Holds the listing order as compact JSON, for example "[1,2,7]"; loadDirectoryOrder,
// saveDirectoryOrder and the change events all use this key.
const QString kOrderKey = QStringLiteral("/admin/userdirectory");
// An empty value sends setup through the creation of the default directories.
const QString kFirstSetup = QStringLiteral("_/first_setup");
const QString kSp = QStringLiteral("sp");
const QString kPassword = QStringLiteral("password");
const QString kClientId = QStringLiteral("client_id");
const QString kClientSecret = QStringLiteral("client_secret");
const QString kLoginUrl = QStringLiteral("login_url");
const QString kPrivateKey = QStringLiteral("private_key");

const QString kListAll = QStringLiteral("setup.listAllDirectories");
const QString kGetById = QStringLiteral("setup.getDirectoryById");
const QString kGetActive = QStringLiteral("setup.getActiveDirectory");
const QString kAdd = QStringLiteral("setup.addDirectory");
const QString kUpdate = QStringLiteral("setup.updateDirectory");
const QString kCreateSystem = QStringLiteral("setup.createSystemDirectory");

// Columns of every row read: id, name, type name, status, enabled, details JSON; shorter rows are
// skipped or rejected.
constexpr int kRowColumns = 6;
// The commands bind ids as 16-bit numbers: a larger id would wrap onto
// another directory.
constexpr quint64 kMaxId = std::numeric_limits<quint16>::max();

// The cast keeps only the low 16 bits, so callers compare the id with kMaxId before binding it.
QVariant idArgument(quint64 id)
{
    return QVariant::fromValue(quint16(id));
}

QVariant flagArgument(quint8 flag)
{
    return QVariant::fromValue(flag);
}

// No whitespace in the output, for example {"lockout_attempts":0,"lockout_timeout":0}.
QString compactJson(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// The secrets of the sp map of a single sign-on type; none for the others.
QStringList spSecrets(qint32 type)
{
    // Each key listed here goes through encryptSecret on store and decryptSecret on read;
    // "login_url" is handled as a secret too.
    if (type == DirectoryOidc)
        return {kClientId, kClientSecret, kLoginUrl};
    if (type == DirectorySaml)
        return {kPrivateKey, kLoginUrl};
    return {};
}

// An answer with no rows gives an invalid QVariant, which toULongLong turns into 0; the callers
// read 0 as "nothing created" or "no row changed".
QVariant oneCell(const QVariant &rows)
{
    return rows.toList().value(0).toList().value(0);
}

// A role id given as a number or as decimal text ("05" is role 5).
bool isRoleId(const QVariant &value, quint64 roleId)
{
    bool ok = false;
    quint64 id = 0;
    // JSON numbers arrive as doubles, so each stored form is converted by its own rule: "05" trims
    // and parses in base 10 to 5, 5.0 matches role 5, while 5.5, -1 and "x" never match.
    switch (value.userType()) {
    case QMetaType::QString:
        id = value.toString().trimmed().toULongLong(&ok, 10);
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble(&ok);
        // 18446744073709551616.0 is 2^64, the first double past quint64, so the cast below stays
        // in range; the floor test rejects fractions.
        ok = ok && number >= 0 && number < 18446744073709551616.0 && std::floor(number) == number;
        id = ok ? quint64(number) : 0;
        break;
    }
    default:
        id = value.toULongLong(&ok);
        break;
    }
    return ok && id == roleId;
}

} // namespace

UserDirectoryFeature::UserDirectoryFeature(AssetMap *registry, const QString &configurationDirectory)
    : m_registry(registry)
{
    m_keyPath = configurationDirectory + QStringLiteral("/config.db.sqlite.key");
}

UserDirectoryFeature::~UserDirectoryFeature()
{
    // Stops the database events before the order list and mutex are destroyed, as
    // handleDatabaseNotification uses both.
    detachNotifications();
}

void UserDirectoryFeature::setup(Extension::ExtensionManager *manager, BaseConfig *parameters, ConfigDb *configDb)
{
    ConfigFeature::setup(manager, parameters, configDb);
    // Only "on_param_changed" is subscribed by name; handleDatabaseNotification also reacts to the
    // connection events.
    subscribe(QStringLiteral("on_param_changed"));
    // An unreadable marker taken for a missing one would add a second set
    // of default directories to a database that has them.
    bool failed = false;
    const QString marker = parameters->fetchParameter(kFirstSetup, &failed);
    // Throwing aborts setup, so no default directory is created from a marker that could not be
    // read.
    if (failed)
        throw Exception(QStringLiteral("Failed to read the first set-up marker %1").arg(kFirstSetup));
    // When the order parameter is missing it is seeded with "[]"; when present it is loaded first,
    // so the defaults are appended to the stored list instead of an empty in-memory one.
    if (marker.isEmpty()) {
        // Another core starting on the same database may have stored the
        // list already: it is continued, not replaced.
        if (parameters->fetchParameter(kOrderKey).isNull())
            parameters->addParameter(kOrderKey, QStringLiteral("[]"));
        else
            loadDirectoryOrder();
        // LOCAL is created before SYSTEM, so on a fresh database the list reads [LOCAL id, SYSTEM
        // id].
        createDefaultLocalDirectory();
        createSystemDirectory();
    }
    // Loaded on every start, after a first-start path too, picking up the defaults' save and other
    // cores' writes.
    loadDirectoryOrder();
}

// Both defaults may be made at the same moment by another core starting on
// the same database: its unique violation means the directory is there, and
// that one goes into the list.
void UserDirectoryFeature::createDefaultLocalDirectory()
{
    UserDirectory local;
    local.name = QStringLiteral("LOCAL");
    local.directoryType = DirectoryLocal;
    local.enabled = true;
    // Timeout in milliseconds: 300000 is 5 minutes, with 3 attempts.
    local.details = {{QStringLiteral("lockout_timeout"), 300000u}, {QStringLiteral("lockout_attempts"), 3u}};
    QString details;
    // Starts as INTERNAL so a failure of storedDetails reaches the log; it is cleared once the
    // command runs.
    QString error = QStringLiteral("INTERNAL");
    quint64 id = 0;
    if (storedDetails(local, details)) {
        const QVariantList arguments{local.name, directoryTypeName(local.directoryType), flagArgument(1), details};
        QVariant rows;
        int rc = 0;
        error.clear();
        const CredentialCache::ChangeScope change(UserFeature::credentialCacheOf(configDb(), m_registry));
        // A unique violation means the row exists already; its id is looked up by the stored name
        // "LOCAL".
        if (runCommand(kAdd, arguments, rows, error, &rc))
            id = oneCell(rows).toULongLong();
        else if (rc == kUniqueViolation)
            id = unremovedDirectoryId(local.name);
        // Reached with 0 after a failed command or a failed lookup; errorWord turns rc into the
        // word logged below.
        if (id == 0)
            errorWord(rc, error);
    }
    if (id == 0) {
        VRK_LOG(Log::LevelError, 1850, "common.db", "Could not create default Local user directory",
                logField("error", error));
        return;
    }
    // appendToOrder ignores an id already listed, so the core that lost the race adds no
    // duplicate.
    appendToOrder(id);
}

void UserDirectoryFeature::createSystemDirectory()
{
    const QVariantMap details{{QStringLiteral("lockout_attempts"), 0}, {QStringLiteral("lockout_timeout"), 0}};
    QVariant rows;
    QString error;
    int rc = 0;
    quint64 id = 0;
    const CredentialCache::ChangeScope change(UserFeature::credentialCacheOf(configDb(), m_registry));
    // No name is bound here; a unique violation is resolved by looking up the name "SYSTEM".
    if (runCommand(kCreateSystem, QVariantList{kDirectoryLocal, compactJson(details), flagArgument(2)}, rows, error,
                   &rc)) {
        id = oneCell(rows).toULongLong();
    } else if (rc == kUniqueViolation) {
        id = unremovedDirectoryId(QStringLiteral("SYSTEM"));
    } else {
        VRK_LOG(Log::LevelError, 2737, "common.db", "Could not create System Local user directory",
                logField("error", error));
        return;
    }
    // Reached with 0 when the command answered no id or the lookup found no row.
    if (id == 0) {
        VRK_LOG(Log::LevelInfo, 4029, kCategory, "Failed to SYSTEM userdirectory");
        return;
    }
    appendToOrder(id);
}

quint64 UserDirectoryFeature::unremovedDirectoryId(const QString &name)
{
    QVariant rows;
    QString error;
    // The first row whose name column matches exactly wins; names are stored upper-cased by
    // addDirectory.
    if (!runCommand(kListAll, QVariantList{flagArgument(0)}, rows, error)) {
        VRK_LOG(Log::LevelWarning, 1855, kCategory, "Query user directories request failed from database",
                logField("error", error));
        return 0;
    }
    for (const QVariant &row : rows.toList()) {
        const QVariantList columns = row.toList();
        if (columns.value(1).toString() == name)
            return columns.value(0).toULongLong();
    }
    return 0;
}

void UserDirectoryFeature::handleDatabaseNotification(const QVariantMap &event)
{
    const QString name = event.value(QStringLiteral("event")).toString();
    // A lost connection drops the cached order so the next read goes to the database; the
    // in-memory list stays.
    if (name == QLatin1String("on_lost_connection")) {
        if (parameters())
            parameters()->invalidateCachedParameter(kOrderKey);
        return;
    }
    if (name == QLatin1String("on_connection_restored")) {
        // A change made while the events were lost was never announced.
        if (parameters())
            loadDirectoryOrder();
        return;
    }
    if (name != QLatin1String("on_param_changed"))
        return;
    const QString payload = event.value(QStringLiteral("payload")).toString();
    if (payload.isEmpty()) {
        VRK_LOG(Log::LevelError, 4296, kCategory, "Payload is empty", logField("event", name));
        return;
    }
    // Malformed JSON gives an empty object, so key is empty and the event is ignored below.
    const QVariantMap payloadMap = QJsonDocument::fromJson(payload.toUtf8()).object().toVariantMap();
    const quint64 lastTime = payloadMap.value(QStringLiteral("last_time")).toULongLong();
    const QString key = payloadMap.value(QStringLiteral("key")).toString();
    if (key != kOrderKey || !parameters())
        return;
    // Our own writes come back as events too; the list already holds them.
    const quint64 ownTime = quint64(parameters()->lastWriteTimes().value(kOrderKey, 0));
    if (lastTime == ownTime)
        return;
    VRK_LOG(Log::LevelInfo, 4297, kCategory, "UserDirectoryFeature notification", logField("payloadMap", payloadMap));
    loadDirectoryOrder();
}

bool UserDirectoryFeature::getDirectoryById(quint64 id, UserDirectory &directory)
{
    // Ids above 65535 would wrap in the 16-bit bind, so they are rejected before the query.
    if (id > kMaxId) {
        VRK_LOG(Log::LevelInfo, 1856, kCategory, "Query user directory by ID request failed", logField("id", id));
        return false;
    }
    QVariant rows;
    QString error;
    if (!runCommand(kGetById, QVariantList{idArgument(id), flagArgument(0)}, rows, error)) {
        VRK_LOG(Log::LevelWarning, 4025, kCategory, "Query user directory by ID request failed from database",
                logField("error", error));
        return false;
    }
    // Only the first row is used; an empty answer gives an empty list, caught by the size check.
    const QVariantList row = rows.toList().value(0).toList();
    if (row.size() < kRowColumns) {
        VRK_LOG(Log::LevelInfo, 1856, kCategory, "Query user directory by ID request failed", logField("id", id));
        return false;
    }
    directory = directoryFromRow(row);
    return true;
}

bool UserDirectoryFeature::getActiveDirectory(UserDirectory &directory)
{
    // Bound as one quoted, comma-separated text, for example 'a','b', so the command can match
    // either single sign-on type name.
    const QString types = QStringLiteral("'%1','%2'").arg(kDirectoryOidc, kDirectorySaml);
    QVariant rows;
    QString error;
    if (!runCommand(kGetActive, QVariantList{flagArgument(0), flagArgument(1), types}, rows, error)) {
        VRK_LOG(Log::LevelWarning, 4027, kCategory, "Query active sso directory failed from database",
                logField("error", error));
        return false;
    }
    const QVariantList row = rows.toList().value(0).toList();
    if (row.size() < kRowColumns) {
        VRK_LOG(Log::LevelInfo, 3939, kCategory, "Query active sso directory request failed");
        return false;
    }
    directory = directoryFromRow(row);
    return true;
}

QList<QVariantList> UserDirectoryFeature::listedRows(bool *ok)
{
    // ok turns true as soon as the command succeeds, so an empty answer reports ok with an empty
    // list.
    if (ok)
        *ok = false;
    QVariant rows;
    QString error;
    if (!runCommand(kListAll, QVariantList{flagArgument(0)}, rows, error)) {
        VRK_LOG(Log::LevelWarning, 1855, kCategory, "Query user directories request failed from database",
                logField("error", error));
        return {};
    }
    if (ok)
        *ok = true;
    const QVariantList rowList = rows.toList();
    if (rowList.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 4028, kCategory, "Query user directories request failed");
        return {};
    }
    // A repeated id keeps its first row. The order list then decides the output: for order [3,1]
    // and rows 1, 2, 3 the result is rows 3 and 1; row 2 is dropped, and ids with no row are
    // skipped.
    QHash<quint64, QVariantList> byId;
    for (const QVariant &row : rowList) {
        const QVariantList columns = row.toList();
        if (columns.size() < kRowColumns)
            continue;
        const quint64 id = columns.value(0).toULongLong();
        if (!byId.contains(id))
            byId.insert(id, columns);
    }
    QList<QVariantList> listed;
    for (const quint64 id : directoryOrder()) {
        const auto found = byId.constFind(id);
        if (found != byId.constEnd())
            listed.append(*found);
    }
    return listed;
}

QList<UserDirectory> UserDirectoryFeature::listAllDirectories(bool *ok)
{
    QList<UserDirectory> listed;
    for (const QVariantList &row : listedRows(ok))
        listed.append(directoryFromRow(row));
    return listed;
}

QList<QVariantMap> UserDirectoryFeature::listSsoRoleSettings(bool *ok)
{
    const QString roleKey = QStringLiteral("role");
    QList<QVariantMap> settings;
    for (const QVariantList &row : listedRows(ok)) {
        if (!isSsoDirectoryType(directoryTypeFromName(row.value(2).toString())))
            continue;
        // Column 5 is parsed raw, without directoryFromRow, so no secret is deciphered; text that
        // is not an object gives an empty role.
        const QJsonObject details = QJsonDocument::fromJson(row.value(5).toString().toUtf8()).object();
        settings.append(QVariantMap{{roleKey, details.value(roleKey).toVariant()}});
    }
    return settings;
}

quint64 UserDirectoryFeature::addDirectory(const UserDirectory &directory, QString &error)
{
    QString details;
    if (!storedDetails(directory, details)) {
        error = QStringLiteral("INTERNAL");
        VRK_LOG(Log::LevelWarning, 4022, kCategory, "Failed to add new userdirectory to database",
                logField("error", error));
        return 0;
    }
    // The name is upper-cased before storing, so "corp" is stored as "CORP".
    const QVariantList arguments{directory.name.toUpper(), directoryTypeName(directory.directoryType),
                                 flagArgument(directory.enabled ? 1 : 0), details};
    QVariant rows;
    int rc = 0;
    const CredentialCache::ChangeScope change(UserFeature::credentialCacheOf(configDb(), m_registry));
    if (!runCommand(kAdd, arguments, rows, error, &rc)) {
        errorWord(rc, error);
        VRK_LOG(Log::LevelWarning, 4022, kCategory, "Failed to add new userdirectory to database",
                logField("error", error));
        return 0;
    }
    // An answer with no rows also gives 0 here.
    const quint64 id = oneCell(rows).toULongLong();
    if (id == 0) {
        // Nothing the caller could find again was created.
        error = QStringLiteral("INTERNAL");
        VRK_LOG(Log::LevelWarning, 4022, kCategory, "Failed to add new userdirectory to database",
                logField("error", error));
        return 0;
    }
    // A new directory always goes to the end of the listing.
    appendToOrder(id);
    return id;
}

bool UserDirectoryFeature::updateDirectory(const UserDirectory &directory, QString &error)
{
    QString details;
    if (!storedDetails(directory, details)) {
        error = QStringLiteral("INTERNAL");
        VRK_LOG(Log::LevelWarning, 4024, kCategory, "Failed to update userdirectory from database",
                logField("error", error));
        return false;
    }
    // Checked after the details are enciphered; errorWord with rc 0 supplies the word for this
    // case.
    if (directory.id > kMaxId) {
        VRK_LOG(Log::LevelDebug, 1857, kCategory, "Modify directory failed");
        error.clear();
        errorWord(0, error);
        return false;
    }
    const QVariantList arguments{idArgument(directory.id), directory.name.toUpper(),
                                 flagArgument(directory.enabled ? 1 : 0), details, flagArgument(1)};
    QVariant rows;
    int rc = 0;
    const CredentialCache::ChangeScope change(UserFeature::credentialCacheOf(configDb(), m_registry));
    if (!runCommand(kUpdate, arguments, rows, error, &rc)) {
        errorWord(rc, error);
        VRK_LOG(Log::LevelWarning, 4024, kCategory, "Failed to update userdirectory from database",
                logField("error", error));
        return false;
    }
    // The command answers the number of changed rows; anything but exactly 1 means no single
    // directory matched the id.
    if (oneCell(rows).toLongLong() != 1) {
        VRK_LOG(Log::LevelDebug, 1857, kCategory, "Modify directory failed");
        error.clear();
        errorWord(0, error);
        return false;
    }
    return true;
}

int UserDirectoryFeature::countDirectoriesUsingRole(quint64 roleId, bool *ok)
{
    int count = 0;
    // Counts directories, not mappings: roleUsedByDirectory stops at its first hit.
    for (const QVariantMap &details : listSsoRoleSettings(ok)) {
        if (roleUsedByDirectory(details, roleId))
            ++count;
    }
    return count;
}

bool UserDirectoryFeature::roleUsedByDirectory(const QVariantMap &details, quint64 roleId)
{
    // Two shapes are read: {"option":"default role","details":{"default":5}} and {"option":"role
    // mapping","details":[{"values":[{"role_ids":[5,"07"]}]}]}; any other option hands out no
    // role.
    const QVariantMap role = details.value(QStringLiteral("role")).toMap();
    if (role.isEmpty())
        return false;
    const QString option = role.value(QStringLiteral("option")).toString();
    const QVariant roleDetails = role.value(QStringLiteral("details"));
    if (option == QLatin1String("default role")) {
        const QVariantMap defaults = roleDetails.toMap();
        return !defaults.isEmpty() && isRoleId(defaults.value(QStringLiteral("default")), roleId);
    }
    if (option != QLatin1String("role mapping"))
        return false;
    for (const QVariant &mapping : roleDetails.toList()) {
        const QVariantList values = mapping.toMap().value(QStringLiteral("values")).toList();
        for (const QVariant &value : values) {
            const QVariantList roleIds = value.toMap().value(QStringLiteral("role_ids")).toList();
            for (const QVariant &id : roleIds) {
                if (isRoleId(id, roleId))
                    return true;
            }
        }
    }
    return false;
}

QList<quint64> UserDirectoryFeature::directoryOrder() const
{
    QMutexLocker lock(&m_orderMutex);
    // Returned by value so callers iterate without holding the lock.
    return m_directoryOrder;
}

QVariantMap UserDirectoryFeature::doGetEntity(int type, quint64 id)
{
    requireType(type, EntityDirectory);
    UserDirectory directory;
    if (!getDirectoryById(id, directory))
        return QVariantMap();
    return directory.toMap();
}

bool UserDirectoryFeature::doRemoveEntity(int type, quint64 id)
{
    requireType(type, EntityDirectory);
    return removeDirectory(id);
}

QVariantList UserDirectoryFeature::doListEntities(int type)
{
    requireType(type, EntityDirectory);
    QVariantList entities;
    for (const UserDirectory &directory : listAllDirectories())
        entities.append(directory.toMap());
    return entities;
}

quint64 UserDirectoryFeature::doCreateEntity(int type, const QVariantMap &data, QString &error)
{
    requireType(type, EntityDirectory);
    return createDirectory(data, error);
}

bool UserDirectoryFeature::doModifyEntity(int type, quint64 id, const QVariantMap &data, QString &error)
{
    requireType(type, EntityDirectory);
    // notify is true: a REST change is always passed on to the single sign-on manager.
    return modifyDirectory(id, data, error, true);
}

void UserDirectoryFeature::appendToOrder(quint64 id)
{
    // The lock spans the append and the save, so two concurrent adds cannot save their lists in
    // the opposite order.
    QMutexLocker lock(&m_orderMutex);
    // The list may have been reloaded with another core's save of it.
    if (m_directoryOrder.contains(id))
        return;
    m_directoryOrder.append(id);
    saveDirectoryOrder();
}

void UserDirectoryFeature::removeFromOrder(quint64 id)
{
    QMutexLocker lock(&m_orderMutex);
    if (m_directoryOrder.removeAll(id) > 0)
        saveDirectoryOrder();
}

void UserDirectoryFeature::saveDirectoryOrder()
{
    QJsonArray ids;
    for (const quint64 id : qAsConst(m_directoryOrder))
        ids.append(QJsonValue(double(id)));
    parameters()->updateParameter(kOrderKey,
                                  QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact)));
}

QList<quint64> UserDirectoryFeature::loadDirectoryOrder()
{
    QMutexLocker lock(&m_orderMutex);
    // Without dropping the cache the fetch could return the copy read before another core's write.
    parameters()->invalidateCachedParameter(kOrderKey);
    bool failed = false;
    const QString text = parameters()->fetchParameter(kOrderKey, &failed);
    // Emptied, the list would be saved that way by the next add and every
    // directory would drop out of the listing for good.
    if (failed)
        return m_directoryOrder;
    const QJsonArray ids = QJsonDocument::fromJson(text.toUtf8()).array();
    // Text that is not a JSON array clears the list; entries that are not positive numbers are
    // dropped, so "[1,"x",0,4]" loads as [1,4].
    m_directoryOrder.clear();
    for (const QJsonValue &id : ids) {
        const int number = id.toVariant().toInt();
        if (number > 0)
            m_directoryOrder.append(quint64(number));
    }
    return m_directoryOrder;
}

UserDirectory UserDirectoryFeature::directoryFromRow(const QVariantList &row) const
{
    UserDirectory directory;
    directory.id = row.value(0).toULongLong();
    directory.name = row.value(1).toString();
    directory.directoryType = directoryTypeFromName(row.value(2).toString());
    directory.status = row.value(3).toInt();
    directory.enabled = row.value(4).toBool();
    // Text that does not parse as an object gives empty details.
    directory.details = QJsonDocument::fromJson(row.value(5).toString().toUtf8()).object().toVariantMap();
    if (directory.directoryType == DirectoryLdap || directory.directoryType == DirectoryAd) {
        decryptSecret(directory.details, kPassword);
    } else if (isSsoDirectoryType(directory.directoryType)) {
        // A directory without an "sp" block comes back with an empty one.
        QVariantMap sp = directory.details.take(kSp).toMap();
        for (const QString &key : spSecrets(directory.directoryType))
            decryptSecret(sp, key);
        directory.details.insert(kSp, sp);
    }
    return directory;
}

bool UserDirectoryFeature::storedDetails(const UserDirectory &directory, QString &text) const
{
    // Enciphered on a copy, so the caller's directory keeps its plain text.
    QVariantMap details = directory.details;
    try {
        if (directory.directoryType == DirectoryLdap || directory.directoryType == DirectoryAd) {
            encryptSecret(details, kPassword);
        } else if (isSsoDirectoryType(directory.directoryType)) {
            QVariantMap sp = details.take(kSp).toMap();
            for (const QString &key : spSecrets(directory.directoryType))
                encryptSecret(sp, key);
            details.insert(kSp, sp);
        }
    } catch (const Exception &) {
        // A cipher without keys: storing the secret in clear is no option.
        return false;
    }
    text = compactJson(details);
    return true;
}

void UserDirectoryFeature::encryptSecret(QVariantMap &map, const QString &key) const
{
    // An absent or empty secret stays out of the stored JSON, so "password":"" is stored without
    // the key.
    const QString plain = map.take(key).toString();
    if (!plain.isEmpty())
        map.insert(key, QString::fromLatin1(encrypt(plain).toBase64()));
}

void UserDirectoryFeature::decryptSecret(QVariantMap &map, const QString &key) const
{
    // A missing, empty or non-base64 value leaves the key removed.
    const QByteArray sealed = QByteArray::fromBase64(map.take(key).toString().toLatin1());
    if (sealed.isEmpty())
        return;
    try {
        map.insert(key, decrypt(sealed));
    } catch (const Exception &) {
        // Left out, as an unreadable secret is of no use to anyone.
    }
}

} // namespace vrk::rest
