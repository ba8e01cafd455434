/*
 * Sends named commands and event bookings to the "dbpg" module through the extension manager, each
 * wrapped in a request map that carries the module name, a message id and an input map. setup
 * records the manager, takes the instance id from the module's set-up result and then checks or
 * stores the schema version, which itself goes through runCommand. Every logged request and answer
 * passes through printable, which masks the arguments and output of secret commands and of
 * arguments that hold a sensitive key. Booked events reach the object through a heap Relay whose
 * target is cleared under its mutex. Retention range and cut-off are atomics; the clean-up mark is
 * kept under m_cleanupMutex.
 */
#include "common/sql/dbprivate.h"

#include "common/base/exception.h"
#include "common/base/sensitivekeys.h"
#include "common/extension/extensionmanager.h"
#include "common/log/logger.h"

#include <QDateTime>
#include <QReadWriteLock>
#include <QSet>
#include <QVariantList>

namespace vrk {
namespace sql {

namespace {

const char kCategory[] = "common.db";
const QString kMasked = QStringLiteral("***");

// Guards the secret-command set, because registerSecretCommand may run while logging on other
// threads calls isSecretCommand.
QReadWriteLock secretCommandsLock;
// A function-local static, so the set is built on first use whatever the order of static
// initialisation.
QSet<QString> &secretCommands()
{
    // The parameter writes carry whole settings documents, passwords included.
    static QSet<QString> commands{QStringLiteral("setup.getSecret"),
                                  QStringLiteral("setup.setSecret"),
                                  QStringLiteral("setup.addSharedParameter"),
                                  QStringLiteral("setup.addPrivateParameter"),
                                  QStringLiteral("setup.updateSharedParameter"),
                                  QStringLiteral("setup.updatePrivateParameter")};
    return commands;
}

// Arguments nested deeper than this count as holding a secret: they are
// not searched, so they are not shown either.
constexpr int kSearchDepthLimit = 16;

// Searches maps, hashes and lists recursively and reports true at the first sensitive map or hash
// key. Scalars never count unless reached past the depth limit: the depth check comes before the
// type switch, so any value at depth 17 returns true, a plain number included.
bool holdsSecret(const QVariant &value, int depth = 0)
{
    if (depth > kSearchDepthLimit)
        return true;
    // userType matches only these exact container types, so a QStringList or any other type goes
    // to default and is neither searched nor treated as secret.
    switch (value.userType()) {
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            if (isSensitiveKey(it.key()) || holdsSecret(it.value(), depth + 1))
                return true;
        return false;
    }
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
            if (isSensitiveKey(it.key()) || holdsSecret(it.value(), depth + 1))
                return true;
        return false;
    }
    case QMetaType::QVariantList:
        for (const QVariant &item : value.toList())
            if (holdsSecret(item, depth + 1))
                return true;
        return false;
    default:
        return false;
    }
}

// What may be logged of a request and its answer.
struct Printable
{
    QVariantMap request;
    QVariantMap answer;
};

Printable printable(const QString &command, const QVariantMap &request, const QVariantMap &answer)
{
    // Starts as unmasked copies; only the branch below changes them.
    Printable p{request, answer};
    QVariantMap input = request.value(QStringLiteral("input")).toMap();
    // The decision looks only at input.arguments, or at the command name; the answer's own content
    // is never searched.
    if (DbPrivate::isSecretCommand(command) || holdsSecret(input.value(QStringLiteral("arguments")))) {
        input.insert(QStringLiteral("arguments"), kMasked);
        p.request.insert(QStringLiteral("input"), input);
        // Output is replaced only when present, so no "output" key is added to an answer that
        // lacked one, such as an error answer.
        if (p.answer.contains(QStringLiteral("output")))
            p.answer.insert(QStringLiteral("output"), kMasked);
    }
    return p;
}

} // namespace

// The context a module gets for a booking. It may call back after the
// component is gone, so it lives on and only forgets its target.
struct DbPrivate::Relay
{
    // Held by notificationCallback while it calls the handler, so detachNotifications waits for a
    // delivery in progress to finish.
    QMutex mutex;
    // Null after detachNotifications; the callback then drops events.
    DbPrivate *target;
};

DbPrivate::DbPrivate(const QString &schema, int expectedVersion)
    : m_schema(schema), m_expectedVersion(expectedVersion), m_relay(new Relay{{}, this})
{
}

DbPrivate::~DbPrivate()
{
    // Detaching first blocks until any running callback has returned, so no delivery overlaps the
    // rest of destruction.
    detachNotifications();
    // Once booked, the module may still call back with this pointer, so the relay is never freed;
    // only an unbooked relay is deleted.
    if (!m_relayBooked.load())
        delete m_relay;
}

void DbPrivate::detachNotifications()
{
    QMutexLocker lock(&m_relay->mutex);
    m_relay->target = nullptr;
}

void DbPrivate::registerSecretCommand(const QString &command)
{
    QWriteLocker lock(&secretCommandsLock);
    secretCommands().insert(command);
}

bool DbPrivate::isSecretCommand(const QString &command)
{
    QReadLocker lock(&secretCommandsLock);
    return secretCommands().contains(command);
}

void DbPrivate::setup(Extension::ExtensionManager *manager)
{
    m_manager = manager;
    // An invalid result, for a module that has not been set up, aborts setup with an exception
    // before any command is sent.
    const QVariant answer = manager->setupResult(QStringLiteral("dbpg"));
    if (!answer.isValid())
        throw Exception(QStringLiteral("Invalid config result"));
    // Truncated to eight bits, for example 300 becomes 44.
    m_instanceId = quint8(answer.toMap().value(QStringLiteral("instance_id")).toUInt());
    // Must come after m_instanceId is set, because the version commands send it as their first
    // argument.
    checkSchemaVersion();
}

void DbPrivate::checkSchemaVersion()
{
    bool failed = false;
    QString error;
    const int version = schemaVersion(m_schema, &failed, &error);
    // Writing the version after a failed read could overwrite one we could
    // not see.
    if (failed)
        throw Exception(QStringLiteral("Failed to read schema version of %1: %2").arg(m_schema, error.simplified()));
    // Negative here means only that no row was stored, since a failed read has already thrown.
    if (version < 0) {
        setSchemaVersion(m_expectedVersion);
    } else if (version != m_expectedVersion) {
        throw Exception(QStringLiteral("Schema version doesn't match expected version, expected = %1, actually = %2")
                            .arg(m_expectedVersion)
                            .arg(version));
    }
}

bool DbPrivate::isDatabaseAvailable() const
{
    return true;
}

bool DbPrivate::runCommand(const QString &command, const QVariant &arguments, QVariant &result, QString &error,
                           int *rc, bool lowPriority, bool *outcomeUnknown)
{
    // Cleared first, so a success or a thrown exception never leaves a stale true behind.
    if (outcomeUnknown)
        *outcomeUnknown = false;
    const QVariantMap input{{QStringLiteral("command"), command},
                            {QStringLiteral("arguments"), arguments},
                            {QStringLiteral("low_priority"), lowPriority}};
    const QVariantMap request{{QStringLiteral("module"), QStringLiteral("dbpg")},
                              {QStringLiteral("mid"), 1010},
                              {QStringLiteral("input"), input}};
    // Stays -1 when an exception is thrown, so that path returns false and reports rc -1.
    qint16 code = -1;
    QVariantMap answer;
    try {
        if (!m_manager)
            throw Exception(QStringLiteral("Database access is not set up"));
        m_manager->invoke(request, answer);
        // A missing rc counts as 0, success; the value is cut to 16 bits before the sign test.
        code = qint16(answer.value(QStringLiteral("rc"), 0).toInt());
        if (code < 0) {
            error = answer.value(QStringLiteral("error")).toString();
            if (outcomeUnknown)
                *outcomeUnknown = answer.value(QStringLiteral("unknown")).toBool();
            // Only the masked answer is logged; the error text also sits in that answer.
            VRK_LOG(Log::LevelInfo, 4110, kCategory, "invoke failed",
                    logField("out", printable(command, request, answer).answer));
        } else {
            // Taken from output.results; when that is absent, result becomes an invalid QVariant
            // while the call still succeeds.
            result = answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("results"));
        }
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelDebug, 4111, kCategory, "Failed to invoke extension", logField("reason", e.message()),
                logField("input", printable(command, request, answer).request),
                logField("output", printable(command, request, answer).answer));
    }
    if (rc)
        *rc = code;
    // rc 0 and positive values count as success.
    return code >= 0;
}

bool DbPrivate::subscribe(const QString &event)
{
    const QVariantMap request{{QStringLiteral("module"), QStringLiteral("dbpg")},
                              {QStringLiteral("mid"), 1011},
                              {QStringLiteral("input"), QVariantMap{{QStringLiteral("event"), event}}}};
    QVariantMap answer;
    try {
        if (!m_manager)
            throw Exception(QStringLiteral("Database access is not set up"));
        // Marked before the call: a module may keep the context even when it
        // then reports a failure.
        m_relayBooked.store(true);
        // The relay, not this, is the context, so a late callback finds a cleared target instead
        // of a destroyed object.
        m_manager->book(request, &DbPrivate::notificationCallback, m_relay, answer);
        // A module that refuses answers a negative rc (its listening
        // connection cannot be made, say): nothing will be delivered.
        if (answer.value(QStringLiteral("rc"), 0).toInt() < 0)
            throw Exception(answer.value(QStringLiteral("error")).toString());
    } catch (const Exception &e) {
        VRK_LOG(Log::LevelInfo, 4453, kCategory, "Failed to set notifier to extension",
                logField("reason", e.message()), logField("input", request), logField("output", answer));
        // The relay stays marked as booked even on failure, so the destructor will not free it.
        return false;
    }
    return true;
}

void DbPrivate::notificationCallback(QVariantMap *notification, void *context)
{
    // Null input is ignored.
    if (!notification || !context)
        return;
    auto *relay = static_cast<Relay *>(context);
    // The mutex is not recursive, so a handler that calls detachNotifications on its own object
    // would deadlock.
    QMutexLocker lock(&relay->mutex);
    if (relay->target)
        relay->target->handleDatabaseNotification(*notification);
}

// The base ignores every event; subclasses override it.
void DbPrivate::handleDatabaseNotification(const QVariantMap &)
{
}

// Overwrites error from rc and its current text: rc -307 gives "UNIQUE"; any other rc gives
// "NOTEXISTS" when error is empty and "INTERNAL" otherwise.
void DbPrivate::errorWord(int rc, QString &error)
{
    if (rc == kUniqueViolation)
        error = QStringLiteral("UNIQUE");
    else
        error = error.isEmpty() ? QStringLiteral("NOTEXISTS") : QStringLiteral("INTERNAL");
}

int DbPrivate::schemaVersion(const QString &schema, bool *failed, QString *failure)
{
    QVariant result;
    QString error;
    // Sent as a list: the instance id, then the schema name.
    const QVariantList arguments{QVariant::fromValue(m_instanceId), schema};
    const bool ran = runCommand(QStringLiteral("utils.getSchemaVersion"), arguments, result, error);
    if (failed)
        *failed = !ran;
    if (failure)
        *failure = ran ? QString() : error;
    if (!ran) {
        VRK_LOG(Log::LevelDebug, 4112, kCategory, "Failed to run get schema version", logField("error", error));
        return -1;
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        VRK_LOG(Log::LevelDebug, 4113, kCategory, "No schema version found", logField("schema", schema),
                logField("error", error));
        return -1;
    }
    // First column of the first row; a value that is not numeric reads as 0.
    return rows.first().toList().value(0).toInt();
}

void DbPrivate::setSchemaVersion(int version, const QString &schema)
{
    QVariant result;
    QString error;
    // An empty schema means the object's own; the version is cut to eight bits, so 300 would be
    // stored as 44.
    const QVariantList arguments{QVariant::fromValue(m_instanceId), schema.isEmpty() ? m_schema : schema,
                                 QVariant::fromValue(quint8(version))};
    if (!runCommand(QStringLiteral("utils.setSchemaVersion"), arguments, result, error)) {
        // A failure is only logged; callers such as checkSchemaVersion do not learn of it.
        VRK_LOG(Log::LevelError, 4114, kCategory, "Failed to run set schema version", logField("schema", m_schema),
                logField("error", error));
    }
}

void DbPrivate::setCleanupTime(qint64 rangeMs)
{
    m_retentionRange.store(rangeMs);
    // The range is stored before rescheduling, so a call skipped while an on-demand clean-up runs
    // still leaves the new range for the next reschedule.
    rescheduleCleanup();
}

void DbPrivate::rescheduleCleanup()
{
    QMutexLocker lock(&m_cleanupMutex);
    // While an on-demand clean-up runs, the cut-off is left as it is.
    if (m_cleanupMark >= 0) {
        VRK_LOG(Log::LevelDebug, 4115, kCategory, "Ondemand cleaning up is working, wait for the next chance",
                logField("schema", m_schema));
        return;
    }
    const qint64 range = m_retentionRange.load();
    if (range < 0) {
        VRK_LOG(Log::LevelDebug, 4116, kCategory, "Retention off", logField("schema", m_schema));
        m_cleanupMark = -1;
        m_cleanupCutoff.store(-1);
        // The timer is silenced with blockSignals, not stopped, so turning retention back on only
        // needs to unblock it.
        m_cleanupTimer.blockSignals(true);
        return;
    }
    // Data older than the range is due: the cut-off lies the range before now.
    m_cleanupCutoff.store(QDateTime::currentMSecsSinceEpoch() - range);
    m_cleanupTimer.blockSignals(false);
}

qint64 DbPrivate::cleanupMark() const
{
    QMutexLocker lock(&m_cleanupMutex);
    return m_cleanupMark;
}

void DbPrivate::setCleanupMark(qint64 mark)
{
    QMutexLocker lock(&m_cleanupMutex);
    m_cleanupMark = mark;
}

} // namespace sql
} // namespace vrk
