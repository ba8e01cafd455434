#pragma once
// The database-command base of every component that stores data: it sends
// named commands ("audit.insertLog", "utils.getSchemaVersion", ...) to the
// database module "dbpg", checks the component's schema version at set-up,
// books database events and keeps the retention clean-up state.
//
//   class Store : public QObject, public vrk::sql::DbPrivate { ... };
//   Store store;                               // DbPrivate("store", 4)
//   store.setup(&extensionManager);            // throws on a version mismatch or failed read
//   QVariant rows; QString error;
//   if (!store.runCommand("store.get", QVariantList{store.instanceId(), id}, rows, error))
//       DbPrivate::errorWord(rc, error);       // "UNIQUE", "INTERNAL" or "NOTEXISTS"
//
// Thread safety: runCommand, schemaVersion, setSchemaVersion and subscribe
// may run on many threads at once after setup. setCleanupTime may be called
// from any thread; the clean-up mark changes only under the clean-up mutex.
// Events booked with subscribe arrive on a thread of the module's choosing.
// Besides the booked events every subscriber hears "on_lost_connection" when
// the module's listening connection drops and "on_connection_restored" once
// it listens again; events sent in between are lost.

#include <QMutex>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <atomic>

namespace vrk {
namespace Extension {
class ExtensionManager;
}

namespace sql {

class DbPrivate
{
public:
    DbPrivate(const QString &schema, int expectedVersion);
    virtual ~DbPrivate();

    DbPrivate(const DbPrivate &) = delete;
    DbPrivate &operator=(const DbPrivate &) = delete;

    virtual void setup(Extension::ExtensionManager *manager);
    virtual void setCleanupTime(qint64 rangeMs);
    virtual void handleDatabaseNotification(const QVariantMap &notification);
    // Whether the component's database is usable; always so here.
    virtual bool isDatabaseAvailable() const;

    // *outcomeUnknown, when given, tells a failure after which the command
    // may still have taken effect: the module cancelled its statement (the
    // stop) and the server never said how it ended.
    bool runCommand(const QString &command, const QVariant &arguments, QVariant &result, QString &error,
                    int *rc = nullptr, bool lowPriority = false, bool *outcomeUnknown = nullptr);
    bool subscribe(const QString &event);
    static void errorWord(int rc, QString &error);
    // The module's rc for a unique violation; to a first set-up step it
    // means that another core on the same database made the row.
    static constexpr int kUniqueViolation = -307;

    // -1 when no version is stored or the read fails; failed, when given,
    // tells the two apart, and error says why the read failed.
    int schemaVersion(const QString &schema, bool *failed = nullptr, QString *error = nullptr);
    void setSchemaVersion(int version, const QString &schema = QString());

    // Stores the expected version when none is stored; throws
    // vrk::Exception on another version, or when the version cannot be read
    // (then nothing is written). setup runs it.
    void checkSchemaVersion();

    void rescheduleCleanup();

    // Commands whose arguments or results carry a secret are logged with
    // their arguments and output as "***"; "setup.getSecret",
    // "setup.setSecret" and the four parameter writes are registered from
    // the start. Any command's
    // arguments are masked too when a map in them, down to 16 levels, has a
    // key vrk::isSensitiveKey marks, or when they nest deeper than that.
    static void registerSecretCommand(const QString &command);
    static bool isSecretCommand(const QString &command);

    QString schema() const { return m_schema; }
    int expectedVersion() const { return m_expectedVersion; }
    quint8 instanceId() const { return m_instanceId; }
    Extension::ExtensionManager *extensionManager() const { return m_manager; }

    qint64 retentionRange() const { return m_retentionRange.load(); }
    // Oldest time (ms since the epoch) to keep, fixed by the last
    // rescheduleCleanup with retention on; -1 while retention is off.
    qint64 cleanupCutoff() const { return m_cleanupCutoff.load(); }
    // -1 when idle; an owner sets it to zero or more while an on-demand
    // clean-up runs and back to -1 when it ends.
    qint64 cleanupMark() const;
    void setCleanupMark(qint64 mark);
    QTimer &cleanupTimer() { return m_cleanupTimer; }

protected:
    // Stops delivering booked events to this object. The destructor calls it;
    // a subclass that overrides handleDatabaseNotification calls it first
    // thing in its own destructor so no event reaches a half-destroyed object.
    void detachNotifications();

private:
    struct Relay;
    static void notificationCallback(QVariantMap *notification, void *context);

    Extension::ExtensionManager *m_manager = nullptr;
    const QString m_schema;
    const int m_expectedVersion;
    QTimer m_cleanupTimer;
    mutable QMutex m_cleanupMutex;
    qint64 m_cleanupMark = -1;
    std::atomic<qint64> m_retentionRange{-1};
    std::atomic<qint64> m_cleanupCutoff{-1};
    quint8 m_instanceId = 0;
    // Bookings cannot be withdrawn from a module, so the context handed to
    // it outlives this object once booked; see Relay.
    Relay *m_relay;
    std::atomic<bool> m_relayBooked{false};
};

} // namespace sql
} // namespace vrk
