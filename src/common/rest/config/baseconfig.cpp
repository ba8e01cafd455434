#include "common/rest/config/baseconfig.h"

#include "common/audit/auditlog.h"
#include "common/log/logger.h"
#include "common/sql/dbschemas.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QReadLocker>
#include <QSet>
#include <QVariantList>
#include <QWriteLocker>

namespace vrk::rest {

namespace {

const char kCategory[] = "common.rest.db";

const QString kFetchShared = QStringLiteral("setup.fetchSharedParameter");
const QString kFetchPrivate = QStringLiteral("setup.fetchPrivateParameter");
const QString kAddShared = QStringLiteral("setup.addSharedParameter");
const QString kAddPrivate = QStringLiteral("setup.addPrivateParameter");
const QString kUpdateShared = QStringLiteral("setup.updateSharedParameter");
const QString kUpdatePrivate = QStringLiteral("setup.updatePrivateParameter");
const QString kGetSecret = QStringLiteral("setup.getSecret");
const QString kSetSecret = QStringLiteral("setup.setSecret");
const QString kCountAnnouncements = QStringLiteral("setup.countParameterAnnouncements");

// Settings documents carry passwords and keys: only a masked copy may reach
// the log, and a text that cannot be parsed cannot be masked at all.
QString loggedValue(const QString &value)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(value.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || document.isNull())
        return QStringLiteral("***");
    QVariant parsed = document.toVariant();
    return audit::maskSensitiveKeys(parsed);
}

// Runs an add or update of the key; a per-instance command takes the
// instance first and stamps its own time, a shared one takes now last.
bool runWrite(sql::DbPrivate &store, const QString &sharedCommand, const QString &privateCommand,
              const QString &key, const QString &value, qint64 now, QVariant &result, QString &error)
{
    if (BaseConfig::isPerInstanceKey(key))
        return store.runCommand(privateCommand, QVariantList{QVariant::fromValue(store.instanceId()), key, value},
                                result, error);
    return store.runCommand(sharedCommand, QVariantList{key, value, QVariant::fromValue(quint64(now))}, result,
                            error);
}

} // namespace

BaseConfig::BaseConfig(QObject *parent) : BaseConfig(sql::EventProof::Clock(), parent) {}

BaseConfig::BaseConfig(sql::EventProof::Clock clock, QObject *parent)
    : QObject(parent), sql::DbPrivate(QStringLiteral("setup"), sql::schemaVersion::setup), m_rule(std::move(clock))
{
}

BaseConfig::~BaseConfig()
{
    detachNotifications();
}

void BaseConfig::setup(Extension::ExtensionManager *manager)
{
    DbPrivate::setup(manager);
    m_rule.follow(*this, {QStringLiteral("on_param_changed")}, [this] { return changesAnnounced(); });
}

bool BaseConfig::changesAnnounced()
{
    QVariant result;
    QString error;
    return runCommand(kCountAnnouncements, QVariantList{}, result, error)
        && result.toList().value(0).toInt() == 1;
}

void BaseConfig::handleDatabaseNotification(const QVariantMap &notification)
{
    // A lost connection keeps the values, for reads that the database cannot
    // answer through an outage; they stop answering in place of it.
    switch (m_rule.take(notification)) {
    case sql::CacheRule::Event::Proof:
    case sql::CacheRule::Event::Lost:
        return;
    case sql::CacheRule::Event::Restored:
        // Values read while the connection was down may predate changes
        // that were never announced.
        invalidateCache();
        emit connectionRestored();
        return;
    case sql::CacheRule::Event::Other:
        break;
    }
    if (notification.value(QStringLiteral("event")).toString() != QLatin1String("on_param_changed"))
        return;
    const QJsonObject payload =
        QJsonDocument::fromJson(notification.value(QStringLiteral("payload")).toString().toUtf8()).object();
    const QString key = payload.value(QStringLiteral("key")).toString();
    if (key.isEmpty() || isOwnWrite(key, payload.value(QStringLiteral("last_time"))))
        return;
    invalidateCachedParameter(key);
    emit changedElsewhere(key);
}

bool BaseConfig::isOwnWrite(const QString &key, const QJsonValue &lastTime)
{
    if (!lastTime.isDouble())
        return false;
    // The event may overtake the write's own bookkeeping; the write mutex
    // is held until that is done.
    QMutexLocker writing(&m_writeMutex);
    QReadLocker lock(&m_lock);
    const auto own = m_lastWriteTimes.constFind(key);
    return own != m_lastWriteTimes.constEnd() && *own == qint64(lastTime.toDouble());
}

bool BaseConfig::isPerInstanceKey(const QString &key)
{
    static const QSet<QString> keys{QStringLiteral("/admin/config/ssl"),
                                    QStringLiteral("/admin/config/external/actions"),
                                    QStringLiteral("/admin/config/external/scanners")};
    return keys.contains(key);
}

QString BaseConfig::fetchParameter(const QString &key, bool *failed)
{
    if (failed)
        *failed = false;
    quint64 invalidations = 0;
    // Taken before the read: the value's age counts from here.
    const sql::CacheRule::Stamp stamp = m_rule.stamp();
    QString cachedValue;
    {
        QReadLocker lock(&m_lock);
        const auto cached = m_cache.constFind(key);
        if (cached != m_cache.constEnd()) {
            // Unless the rule allows it, another instance's change may be
            // missing from the cache: the database answers.
            if (m_rule.answers(cached->stamp))
                return cached->value;
            cachedValue = cached->value;
        }
        invalidations = m_invalidations;
    }

    const bool perInstance = isPerInstanceKey(key);
    const QVariantList arguments =
        perInstance ? QVariantList{QVariant::fromValue(instanceId()), key} : QVariantList{key};
    QVariant result;
    QString error;
    if (!runCommand(perInstance ? kFetchPrivate : kFetchShared, arguments, result, error)) {
        VRK_LOG(Log::LevelWarning, 4106, kCategory, "Fetch baseconfig failed from database", logField("key", key),
                logField("error", error));
        // Through an outage the last value read goes on serving.
        if (!cachedValue.isNull())
            return cachedValue;
        if (failed)
            *failed = true;
        return QString();
    }
    const QString value = result.toList().value(0).toList().value(0).toString();
    QWriteLocker lock(&m_lock);
    // An add or update that finished while this read ran holds the newer
    // value; a change elsewhere reported meanwhile may postdate the read.
    // Both count as invalidations.
    const bool current = m_invalidations == invalidations;
    if (value.isEmpty()) {
        if (current)
            m_cache.remove(key);
        lock.unlock();
        VRK_LOG(Log::LevelInfo, 4107, kCategory, "Fetch baseconfig failed, no affected rows", logField("key", key));
        return QString();
    }
    if (current)
        m_cache.insert(key, Entry{value, stamp});
    return value;
}

bool BaseConfig::addParameter(const QString &key, const QString &value)
{
    QVariant result;
    QString error;
    {
        QMutexLocker writing(&m_writeMutex);
        const sql::CacheRule::Stamp stamp = m_rule.stamp();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (runWrite(*this, kAddShared, kAddPrivate, key, value, now, result, error)) {
            storeWritten(key, value, now, stamp);
            return true;
        }
    }
    VRK_LOG(Log::LevelWarning, 4102, kCategory, "Insert baseconfig failed from database", logField("key", key),
            logField("value", loggedValue(value)), logField("error", error));
    return false;
}

bool BaseConfig::updateParameter(const QString &key, const QString &value, bool *noRow)
{
    if (noRow)
        *noRow = false;
    QVariant result;
    QString error;
    {
        QMutexLocker writing(&m_writeMutex);
        const sql::CacheRule::Stamp stamp = m_rule.stamp();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (runWrite(*this, kUpdateShared, kUpdatePrivate, key, value, now, result, error)) {
            const QVariantList row = result.toList().value(0).toList();
            if (!row.isEmpty() && row.first().toLongLong() >= 1) {
                storeWritten(key, value, now, stamp);
                return true;
            }
            writing.unlock();
            VRK_LOG(Log::LevelInfo, 4105, kCategory, "Update baseconfig failed, no affected rows");
            if (noRow)
                *noRow = true;
            return false;
        }
    }
    VRK_LOG(Log::LevelWarning, 4104, kCategory, "Update baseconfig failed from database", logField("key", key),
            logField("value", loggedValue(value)), logField("error", error));
    return false;
}

QString BaseConfig::getSecret(const QString &key)
{
    QVariant result;
    QString error;
    if (!runCommand(kGetSecret, QVariantList{key}, result, error)) {
        VRK_LOG(Log::LevelWarning, 4365, kCategory, "Query shared secret failed from database",
                logField("error", error));
        return QString();
    }
    const QVariantList secrets = result.toList();
    if (secrets.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 4366, kCategory, "Query shared secret failed");
        return QString();
    }
    const QString secret = secrets.first().toString();
    // A cleared secret counts as none stored.
    return secret.isEmpty() ? QString() : secret;
}

bool BaseConfig::setSecret(const QString &key, const QString &value)
{
    QVariant result;
    QString error;
    if (!runCommand(kSetSecret, QVariantList{key, value}, result, error)) {
        VRK_LOG(Log::LevelWarning, 4367, kCategory, "Set shared secret failed", logField("error", error));
        return false;
    }
    return true;
}

QMap<QString, qint64> BaseConfig::lastWriteTimes() const
{
    QReadLocker lock(&m_lock);
    return m_lastWriteTimes;
}

void BaseConfig::invalidateCachedParameter(const QString &key)
{
    QWriteLocker lock(&m_lock);
    m_cache.remove(key);
    ++m_invalidations;
}

void BaseConfig::invalidateCache()
{
    QWriteLocker lock(&m_lock);
    m_cache.clear();
    ++m_invalidations;
}

void BaseConfig::storeWritten(const QString &key, const QString &value, qint64 time,
                              const sql::CacheRule::Stamp &stamp)
{
    QWriteLocker lock(&m_lock);
    ++m_invalidations;
    m_lastWriteTimes.insert(key, time);
    // An empty text reads back as none stored, so it must not be served from
    // the cache either.
    if (value.isEmpty())
        m_cache.remove(key);
    else
        m_cache.insert(key, Entry{value, stamp});
}

} // namespace vrk::rest
