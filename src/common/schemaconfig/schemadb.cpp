#include "common/schemaconfig/schemadb.h"

#include "common/base/digest.h"
#include "common/log/logger.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/sql/dbschemas.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QVariantList>

namespace vrk::schemaconfig {

namespace {

const char kCategory[] = "common.db";
const QString kGetLatest = QStringLiteral("setup.getLatestConfig");
const QString kUpsert = QStringLiteral("setup.upsertConfig");
const QString kAddHistory = QStringLiteral("setup.addHistory");
const QString kSave = QStringLiteral("setup.saveConfig");
const QString kChanged = QStringLiteral("on_config_changed");
const QString kRestored = QStringLiteral("on_connection_restored");

// Lower-case hexadecimal, as the database computes the SHA-256 and the
// history keeps the MD5. The text saved over runs to megabytes and is hashed
// on every save: OpenSSL, not QCryptographicHash.
QString hexDigest(QCryptographicHash::Algorithm algorithm, const QByteArray &utf8)
{
    Digest digest(algorithm);
    digest.addData(utf8.constData(), std::size_t(utf8.size()));
    return QString::fromLatin1(digest.result().toHex());
}

} // namespace

struct SchemaDB::Guard
{
    explicit Guard(SchemaDB *owner) : database(owner) {}
    QMutex mutex;
    SchemaDB *database;
};

SchemaDB::SchemaDB(QObject *parent)
    : QObject(parent), sql::DbPrivate(QStringLiteral("setup"), sql::schemaVersion::setup),
      m_guard(std::make_shared<Guard>(this))
{
    // The configuration carries API keys and runs to megabytes: a failing
    // call must not log it.
    for (const QString &command : {kGetLatest, kUpsert, kAddHistory, kSave})
        registerSecretCommand(command);
}

SchemaDB::~SchemaDB()
{
    detachNotifications();
    QMutexLocker lock(&m_guard->mutex);
    m_guard->database = nullptr;
}

QString SchemaDB::getLatestConfig(bool *failed, QString *error, bool *found, qint64 *version)
{
    if (failed)
        *failed = false;
    if (found)
        *found = false;
    if (version)
        *version = 0;
    QVariant result;
    QString commandError;
    if (!runCommand(kGetLatest, QVariantList(), result, commandError)) {
        VRK_LOG(Log::LevelError, 4003, kCategory, "Querying configuration failed", logField("error", commandError));
        if (failed)
            *failed = true;
        if (error)
            *error = commandError;
        return QString();
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 4004, kCategory, "No configuration from database");
        return QString();
    }
    if (found)
        *found = true;
    const QVariantList row = rows.first().toList();
    if (version)
        *version = row.value(2).toLongLong();
    return row.value(1).toString();
}

bool SchemaDB::upsertConfig(const QString &configuration)
{
    const QVariantList arguments{configuration, quint64(QDateTime::currentMSecsSinceEpoch())};
    QVariant result;
    QString error;
    if (!runCommand(kUpsert, arguments, result, error)) {
        VRK_LOG(Log::LevelError, 4005, kCategory, "Inserting configuration failed", logField("out_error", error));
        return false;
    }
    return true;
}

void SchemaDB::historyFor(const QString &newConfiguration, const QString &previous, const QByteArray &previousUtf8,
                          QString *patch, QString *md5)
{
    patch->clear();
    md5->clear();
    if (previous.isEmpty())
        return;
    *patch = m_diff.patchText(newConfiguration, previous);
    if (!patch->isEmpty())
        *md5 = hexDigest(QCryptographicHash::Md5, previousUtf8);
}

bool SchemaDB::addHistory(const QString &newConfiguration)
{
    // Only "no row" means there is nothing to keep: a failed read taken for
    // an empty table would store the new text with its predecessor lost.
    bool failed = false;
    const QString previous = getLatestConfig(&failed);
    if (failed)
        return false;
    QString patch;
    QString md5;
    historyFor(newConfiguration, previous, previous.toUtf8(), &patch, &md5);
    if (patch.isEmpty())
        return true;
    const QVariantList arguments{patch, md5, qint64(QDateTime::currentMSecsSinceEpoch())};
    QVariant result;
    QString error;
    if (!runCommand(kAddHistory, arguments, result, error)) {
        VRK_LOG(Log::LevelError, 4006, kCategory, "Inserting history failed", logField("out_error", error));
        return false;
    }
    return true;
}

qint64 SchemaDB::storeOver(const QString &configuration, const QString &previous, qint64 expected)
{
    const QByteArray previousUtf8 = previous.toUtf8();
    QString patch;
    QString md5;
    historyFor(configuration, previous, previousUtf8, &patch, &md5);
    // One command: a refused, failed or cut-off save leaves neither the
    // history row nor the text, so the chain never holds a row for a
    // configuration that was not stored.
    // The text saved over, by its digest: a version alone a restore can
    // bring back with another text.
    const QString digest = expected == 0 ? QString() : hexDigest(QCryptographicHash::Sha256, previousUtf8);
    const QVariantList arguments{configuration, qint64(QDateTime::currentMSecsSinceEpoch()), patch, md5, expected,
                                 digest};
    QVariant result;
    QString error;
    bool unknown = false;
    if (!runCommand(kSave, arguments, result, error, nullptr, false, &unknown)) {
        VRK_LOG(Log::LevelError, 4005, kCategory, "Inserting configuration failed", logField("out_error", error));
        return unknown ? -2 : -1;
    }
    // NULL (an invalid variant) when the row held another configuration.
    const qint64 version = result.toList().value(0).toList().value(0).toLongLong();
    return version > 0 ? version : 0;
}

void SchemaDB::saveConfiguration(QString configuration, bool *success)
{
    if (success)
        *success = false;
    // Interleaved runs would both patch against the same predecessor and
    // break the chain.
    QMutexLocker lock(&m_saveMutex);
    const qint64 version = storeOver(configuration, m_text, m_version);
    m_lostLastSave = version == 0;
    m_lastSaveUnknown = version == -2;
    if (version == 0) {
        VRK_LOG(Log::LevelInfo, 7260, kCategory, "Configuration was stored meanwhile by another instance, not saved",
                logField("version", m_version));
        return;
    }
    if (version < 0)
        return;
    m_version = version;
    m_text = configuration;
    if (success)
        *success = true;
}

bool SchemaDB::readStored(QString *text, qint64 *version)
{
    bool failed = false;
    bool found = false;
    *text = getLatestConfig(&failed, nullptr, &found, version);
    return !failed;
}

bool SchemaDB::refreshStore()
{
    if (!m_store)
        return false;
    QString text;
    qint64 version = 0;
    if (!readStored(&text, &version))
        return false;
    qint64 heldVersion = 0;
    QString heldText;
    {
        QMutexLocker lock(&m_saveMutex);
        // The text too: a restore may bring back the version held with a
        // text of its own.
        if (version == m_version && text == m_text)
            return true;
        heldVersion = m_version;
        heldText = m_text;
        // Before the load: a load that repairs or upgrades saves at once,
        // over what it loaded.
        m_version = version;
        m_text = text;
    }
    // No row means the configuration was dropped outside the store: what
    // the store holds is then the only copy, kept for its next save.
    if (version == 0)
        return true;
    if (m_store->loadStoredConfiguration(text)) {
        VRK_LOG(Log::LevelInfo, 7261, kCategory, "Loaded the configuration another instance stored",
                logField("version", version));
        return true;
    }
    VRK_LOG(Log::LevelError, 7262, kCategory, "Could not load the configuration another instance stored",
            logField("version", version));
    // Saving over a version this store could not read would drop that
    // writer's change: its saves keep failing until a readable one comes.
    QMutexLocker lock(&m_saveMutex);
    if (m_version == version) {
        m_version = heldVersion;
        m_text = heldText;
    }
    return false;
}

bool SchemaDB::refreshStoreBlocking()
{
    if (!m_store)
        return false;
    bool refreshed = false;
    m_store->ownerCall().run([this, &refreshed] { refreshed = refreshStore(); });
    return refreshed;
}

bool SchemaDB::reloadAfterConflict()
{
    {
        QMutexLocker lock(&m_saveMutex);
        if (!m_lostLastSave)
            return false;
        m_lostLastSave = false;
    }
    return refreshStore();
}

bool SchemaDB::lastSaveUnknown()
{
    QMutexLocker lock(&m_saveMutex);
    return m_lastSaveUnknown;
}

void SchemaDB::requestRefresh()
{
    if (!m_store)
        return;
    // Runs on the store's thread, in turn with its changes; dropped with
    // the store, and a no-op once this side is gone.
    QMetaObject::invokeMethod(
        m_store,
        [guard = m_guard] {
            QMutexLocker lock(&guard->mutex);
            if (guard->database)
                guard->database->refreshStore();
        },
        Qt::QueuedConnection);
}

void SchemaDB::handleDatabaseNotification(const QVariantMap &notification)
{
    const QString event = notification.value(QStringLiteral("event")).toString();
    if (event == kRestored) {
        // Whatever was announced while the connection was down is lost.
        requestRefresh();
        return;
    }
    if (event != kChanged)
        return;
    const QJsonObject payload =
        QJsonDocument::fromJson(notification.value(QStringLiteral("payload")).toString().toUtf8()).object();
    const qint64 version = qint64(payload.value(QStringLiteral("version")).toDouble());
    {
        // A save of ours announces itself before it returns; the lock makes
        // this wait until the save has recorded its version.
        QMutexLocker lock(&m_saveMutex);
        if (version == m_version)
            return;
    }
    requestRefresh();
}

void SchemaDB::loadLatestConfiguration(SchemaConfig &store)
{
    m_store = &store;
    // Listening before reading, so that no write falls between the two.
    if (!m_following)
        m_following = subscribe(kChanged) && subscribe(kRestored);
    bool failed = false;
    bool found = false;
    QString error;
    qint64 version = 0;
    const QString latest = getLatestConfig(&failed, &error, &found, &version);
    if (failed) {
        store.failStartupLoad(error.isEmpty() ? QStringLiteral("Querying configuration failed") : error);
        return;
    }
    {
        QMutexLocker lock(&m_saveMutex);
        m_version = version;
        m_text = latest;
    }
    // Only an empty table loads the default: over a stored row that cannot
    // be read, it would overwrite what is there.
    if (!found)
        emit loadDefaultConfiguration_signal();
    else
        emit loadConfiguration_signal(latest);
}

void connectStoreToDatabase(SchemaConfig &store, SchemaDB &database)
{
    QObject::connect(&store, &SchemaConfig::newConfiguration_signal, &database, &SchemaDB::saveConfiguration,
                     Qt::DirectConnection);
    store.setConflictReload([&database] { return database.reloadAfterConflict(); });
    store.setSaveUnknown([&database] { return database.lastSaveUnknown(); });
    QObject::connect(&database, &SchemaDB::loadConfiguration_signal, &store,
                     &SchemaConfig::loadNewConfiguration_slot);
    QObject::connect(&database, &SchemaDB::loadDefaultConfiguration_signal, &store,
                     &SchemaConfig::loadDefaultConfig_slot);
}

} // namespace vrk::schemaconfig
