#pragma once
// The parameter store: texts kept under keys in the database's "setup"
// schema, with a cache of every value read or written. Three keys are kept
// per instance (the instance number goes first in their commands); every
// other key is shared by the instances of one database.
//
//   vrk::rest::BaseConfig params;
//   params.setup(&extensionManager);            // schema "setup" at sql::schemaVersion::setup; may throw
//   bool failed = false;
//   QString text = params.fetchParameter("/admin/config/scan", &failed);
//   if (text.isNull() && !failed) params.addParameter("/admin/config/scan", "{}");
//
// Other instances of a shared database: set up, the store books
// "on_param_changed". A change whose writer's time is not this instance's
// last write of the key drops the cached value and emits changedElsewhere.
// The cache answers only as the rule of every cache of database state
// allows (sql::CacheRule): the event is booked and the shared parameters'
// trigger announces every change, replicas' too; the module's listening
// connection has proven lately that it delivers; the value is younger than
// the rule's entry life. Otherwise each read goes to the database, and the
// cached value answers only when that read fails (an outage). A lost
// listening connection keeps the values for that; a restored one drops them
// all (changes made in between were never announced) and emits
// connectionRestored. Both signals come from the database module's thread.
//
// Thread safety: every member may be called from any thread. The cache and
// the last write times share one read-write lock that is never held during a
// database command; adds and updates run one at a time, command and cache
// write together, so the cache always holds this instance's last write. A
// change event waits for a write under way, so that it never takes that
// write for another instance's.

#include "common/sql/cacherule.h"
#include "common/sql/dbprivate.h"

#include <QJsonValue>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QString>

namespace vrk::rest {

class BaseConfig : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    explicit BaseConfig(QObject *parent = nullptr);
    // The cache measures its proofs and values on clock (tests pass their own).
    explicit BaseConfig(sql::EventProof::Clock clock, QObject *parent = nullptr);
    ~BaseConfig() override;

    // Whether the key is one of the per-instance keys.
    static bool isPerInstanceKey(const QString &key);

    // DbPrivate's set-up, then the change event and the proofs are booked
    // and the trigger checked; without them the cache only serves through an
    // outage.
    void setup(Extension::ExtensionManager *manager) override;
    void handleDatabaseNotification(const QVariantMap &notification) override;

    // The value, or a null text when none is stored, it is empty or the read
    // failed; failed (when given) tells the last from the others.
    QString fetchParameter(const QString &key, bool *failed = nullptr);
    // Never an upsert: an existing key fails (rc -307). True when the value
    // reached the database.
    bool addParameter(const QString &key, const QString &value);
    // True when a row changed. noRow (when given) is set when the command ran
    // but found no row to change.
    bool updateParameter(const QString &key, const QString &value, bool *noRow = nullptr);

    // Secrets are never cached. A null text when none is stored or the read
    // failed.
    QString getSecret(const QString &key);
    // True when the command succeeded; the database never replaces a stored
    // non-empty secret, so read it back to learn which one holds.
    bool setSecret(const QString &key, const QString &value);

    // Per key, the time (ms since the epoch) taken at the start of this
    // instance's last successful add or update.
    QMap<QString, qint64> lastWriteTimes() const;
    void invalidateCachedParameter(const QString &key);
    // Drops every cached value.
    void invalidateCache();
    // Whether the cache may answer, and the proofs it was told of.
    sql::CacheRule &cacheRule() { return m_rule; }

signals:
    // Another instance changed the key; its cached value is gone already.
    void changedElsewhere(const QString &key);
    // The change events flow again after a loss: any key may have changed.
    void connectionRestored();

private:
    // Whether the change event's writer time is this instance's last write
    // of the key.
    bool isOwnWrite(const QString &key, const QJsonValue &lastTime);
    void storeWritten(const QString &key, const QString &value, qint64 time, const sql::CacheRule::Stamp &stamp);
    // Whether the shared parameters' trigger announces every change; false
    // too when that cannot be read.
    bool changesAnnounced();

    struct Entry
    {
        QString value;
        sql::CacheRule::Stamp stamp;
    };

    mutable QReadWriteLock m_lock;
    QMap<QString, Entry> m_cache;
    QMap<QString, qint64> m_lastWriteTimes;
    // Counts invalidations and writes, so a fetch under way can tell its
    // value may be stale.
    quint64 m_invalidations = 0;
    sql::CacheRule m_rule;
    QMutex m_writeMutex;
};

} // namespace vrk::rest
