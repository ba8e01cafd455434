// The "dbpg" extension module: named database commands over PostgreSQL.
//
// zel_setup   opens the connections from the connection record
//             (host, port, user, password, dbname, db_connection, instance_name;
//             lock_wait_ms, the start's wait for a lock where the session
//             has no lock_timeout, 30 s when not given; stop_wait_ms, how
//             long a statement begun after the stop may take and how long
//             a cancelled one's answer is waited for, 5 s when not given;
//             slot_wait_ms, a call's wait for a free connection, 30 s when
//             not given) and answers {"rc": 0, "module": "dbpg",
//             "instance_id": n}.
//             A set-up begins a start: until mid 1017 every statement's lock
//             waits end at the session's lock_timeout, or at lock_wait_ms
//             where the role and the database set none (0). A start-up
//             statement that waits for a lock is watched from a second
//             connection: a lock timeout's error then names the lock and
//             the session that holds it, and "on_lock_wait" bookings hear
//             of the wait after 3 s (or half the lock limit, when sooner).
//             The set-up's own statements and the start commands
//             (Command::startCommand) are bounded and watched so always.
// zel_invoke  mid 1010: {"command", "arguments"} runs one statement of the
//             command table; answers {"rc", "error"} or {"rc": 0, "output":
//             {"results": rows, "affected": n}} (a flat list of the first
//             column for the commands the table marks so). The arguments
//             are a list, or a map for the commands that name their keys.
//             mid 1012: {"instance_id", "sender", "sequence", "commands":
//             [{"command", "arguments"}, ...]} runs the commands in one
//             transaction that also stores the sender's sequence number
//             (utils.batch_sequence). A number not above the stored one
//             changes nothing and answers {"rc": 0, "output": {"applied":
//             false}}: a sender whose commit was in doubt (rc -3) sends the
//             same batch again and it is never applied twice. Otherwise
//             {"rc": 0, "output": {"applied": true, "results": [one answer
//             per command: {"rc": 0, "results", "affected"} or {"rc",
//             "error"}]}}; a failed command is rolled back alone and its
//             batch-mates still land.
//             mid 1016: {} stops the module, from any thread, also while a
//             set-up or another call waits: every statement under way is
//             cancelled on the server, and its answer, waited for up to
//             stop_wait_ms, says what became of it: one that completed
//             (a commit the cancel came too late for) answers as done, one
//             the cancel ended answers -3 "stopped: the statement was
//             cancelled", and nothing of it is kept. Without an answer the
//             connection is closed and the call answers -3 saying that
//             whether it took effect is unknown, with "unknown": true in
//             its answer (the same for a statement begun after the stop
//             that ran out of stop_wait_ms). No wait for a pool slot or
//             a log-in goes on, and a wait the stop ended takes no slot.
//             Afterwards a start (a set-up, or calls before mid 1017) runs
//             nothing more, each call answering -3 at once; a core that
//             serves still writes what its stop writes, each statement
//             cancelled after stop_wait_ms. A stop is never taken back.
//             mid 1017: {} the start is over: statements wait for locks as
//             the session's settings say, unwatched. Where a start-up
//             statement ran out of its lock limit it answers that failure
//             instead (-1) and the start goes on failing: a caller may have
//             taken the failure for "nothing stored", and every start-up
//             statement after it has failed at once with the same words.
// zel_book    mid 1011: {"event"} delivers NOTIFY events on that channel,
//             and "on_lost_connection" / "on_connection_restored" when the
//             listening connection drops / is listening again. The event
//             "on_connection_proven" is the listener's own: {"age_ms"} once
//             a second while its connection delivers (see listener.h).
//             "on_lock_wait" needs no set-up and outlives set-ups: {"command",
//             "lock" (what it waits for and who holds it, in words),
//             "holder_pid", "lock_timeout", "waited_ms"}, called on the
//             waiting thread, once per statement.
//
// Return codes: 0 success, -1 statement failed, -2 bad request, -3 not set up,
// no connection, or the connection lost during the call (the server ended
// the session or went away: SQLSTATE class 08, 57P, or a broken socket), so
// the call may be sent again once the server is back; -307 unique violation.
// A statement that refuses an argument's value (one outside a whitelist)
// raises SQLSTATE "VKARG" and answers -2 like any other bad request.

#include "commandtable.h"
#include "connectionpool.h"
#include "listener.h"
#include "pgvalues.h"
#include "statementwait.h"

#include "common/extension/zel_abi.h"
#include "platform/postgres/connecttimeout.h"
#include "platform/postgres/lockholder.h"
#include "platform/system/stoprequest.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace dbpg {
namespace {

using vrk::platform::LockHolder;

constexpr zel_rc kFailed = -1;
constexpr zel_rc kBadRequest = -2;
constexpr char kRefusedArgumentState[] = "VKARG";
constexpr zel_rc kNoConnection = -3;
constexpr zel_rc kUniqueViolation = -307;
constexpr int kDefaultConnections = 10;
constexpr int kMaxConnections = 256;
constexpr int kSlotWaitMs = 30000;
// What the start waits for a lock when nothing else sets lock_timeout, as
// the schema programs and the core's schema check do.
constexpr int kLockWaitMs = 30000;
// How long a statement begun after the stop may take.
constexpr int kStopWaitMs = 5000;
constexpr char kLockWaitEvent[] = "on_lock_wait";

const QString kModule = QStringLiteral("dbpg");

struct Module
{
    ConnectionParams params;
    std::unique_ptr<ConnectionPool> pool;
    std::shared_ptr<Listener> listener;
    std::mutex listenerMutex;
    // The start's wait for a lock where the session sets no lock_timeout.
    int lockWaitMs = 0;
    int stopWaitMs = kStopWaitMs;
    int slotWaitMs = kSlotWaitMs;
    // Until the host says that its start is over (mid 1017).
    std::atomic<bool> starting{true};
    // The first start-up statement that ran out of its lock limit: a
    // component that takes such a failure for "nothing stored" would go on
    // with defaults, so the start fails at its end instead, and every
    // start-up statement after it fails at once.
    mutable std::mutex failureMutex;
    mutable QString startFailure;

    QString failedStart() const
    {
        std::lock_guard<std::mutex> lock(failureMutex);
        return startFailure;
    }
    void failStart(const QString &error) const
    {
        std::lock_guard<std::mutex> lock(failureMutex);
        if (startFailure.isEmpty())
            startFailure = error;
    }

    // May run on the listener's own thread, when a callback drops the last
    // reference; the listener then ends once the callback returns.
    ~Module()
    {
        if (listener)
            listener->stop();
    }
};

// Replaced as a whole by zel_setup; calls hold a reference for their duration.
std::shared_mutex stateLock;
std::shared_ptr<Module> state;

std::shared_ptr<Module> currentModule()
{
    std::shared_lock<std::shared_mutex> lock(stateLock);
    return state;
}

// The host's stop: module-wide, so that it reaches a set-up under way too,
// whose module is not published yet.
vrk::platform::StopRequest &moduleStop()
{
    // Never destroyed: a call may still wait on it while the host exits.
    static auto *stop = new vrk::platform::StopRequest;
    return *stop;
}

// The bookings of "on_lock_wait", which outlive set-ups.
struct LockWaitBooking
{
    zel_callback callback;
    void *context;
};
std::mutex lockWaitMutex;
std::vector<LockWaitBooking> lockWaitBookings;

void reportLockWait(const QString &command, const LockHolder &holder, const QString &lockTimeout, int waitedMs)
{
    std::vector<LockWaitBooking> bookings;
    {
        std::lock_guard<std::mutex> lock(lockWaitMutex);
        bookings = lockWaitBookings;
    }
    for (const LockWaitBooking &booking : bookings) {
        QVariantMap event{{QStringLiteral("event"), QLatin1String(kLockWaitEvent)},
                          {QStringLiteral("command"), command},
                          {QStringLiteral("lock"), holder.text()},
                          {QStringLiteral("holder_pid"), holder.pid.toInt()},
                          {QStringLiteral("lock_timeout"), lockTimeout},
                          {QStringLiteral("waited_ms"), waitedMs}};
        booking.callback(&event, booking.context);
    }
}

// libcrypto's exit clean-up runs before this library's static destructors,
// and a reconnect of the listener after it crashes inside libpq: the
// listener ends at exit before that. Registered once the first connection
// has set libcrypto up, so that it runs first.
void stopListenerAtExit()
{
    const std::shared_ptr<Module> module = currentModule();
    if (!module)
        return;
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard<std::mutex> lock(module->listenerMutex);
        listener = module->listener;
    }
    // Outside the lock: a callback under way may book.
    if (listener)
        listener->stop();
}

// unknown: the failed call's statement may still have taken effect.
QVariantMap *failure(zel_rc rc, const QString &error, bool unknown = false)
{
    auto *answer = new QVariantMap{{QStringLiteral("rc"), int(rc)}, {QStringLiteral("module"), kModule},
                                   {QStringLiteral("error"), error}};
    if (unknown)
        answer->insert(QStringLiteral("unknown"), true);
    return answer;
}

QString trimmed(const char *text)
{
    return QString::fromUtf8(text).trimmed();
}

struct Outcome
{
    zel_rc rc = 0;
    QString error;
    // A failure after which the statement's effect is unknown: cancelled,
    // and the server never said how it ended.
    bool unknown = false;
    QVariantList rows;
    qlonglong affected = 0;
};

// One call's statements, and how they wait.
struct Call
{
    const Module *module = nullptr;
    // Named where a wait is reported.
    QString command;
    // A statement of the start: bounded by the start's lock limit, watched
    // while it waits for a lock, reported, and named in its failure.
    bool startup = false;
    // The statements' lock_timeout as the server writes it ("30s"), where
    // the module bounded it.
    QString lockTimeout;
};

WaitRules rulesOf(const Call &call)
{
    WaitRules rules;
    // A statement cut short is answered as the server then says it ended.
    rules.outcomeWaitMs = call.module ? call.module->stopWaitMs : kStopWaitMs;
    vrk::platform::StopRequest &stop = moduleStop();
    if (stop.isRequested()) {
        // The stop has come: nothing waits long from now on.
        rules.limitMs = call.module ? call.module->stopWaitMs : kStopWaitMs;
        return rules;
    }
    rules.stop = &stop;
    if (call.startup && call.module) {
        rules.watchFrom = &call.module->params;
        rules.reportAfterMs = vrk::platform::lockWaitReportAfterMs(call.lockTimeout);
        rules.report = [command = call.command, lockTimeout = call.lockTimeout](const LockHolder &holder,
                                                                                 int waitedMs) {
            reportLockWait(command, holder, lockTimeout, waitedMs);
        };
    }
    return rules;
}

// Whether a failed call lost its connection: the server ended the session,
// is shutting down or went away, or the socket broke.
bool connectionLost(const PGresult *result, PGconn *connection)
{
    if (PQstatus(connection) == CONNECTION_BAD)
        return true;
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state && (qstrncmp(state, "08", 2) == 0 || qstrncmp(state, "57P", 3) == 0);
}

zel_rc failureCode(const PGresult *result, PGconn *connection)
{
    if (connectionLost(result, connection))
        return kNoConnection;
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state && qstrcmp(state, kRefusedArgumentState) == 0)
        return kBadRequest;
    return (state && qstrcmp(state, "23505") == 0) ? kUniqueViolation : kFailed;
}

QString errorText(const PGresult *result, PGconn *connection)
{
    // A constraint violation's DETAIL quotes the row's values (another
    // user's API key, a password hash), and the text ends up in logs.
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char *primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (state && primary && qstrncmp(state, "23", 2) == 0) {
        const char *severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
        return QStringLiteral("%1:  %2").arg(QString::fromUtf8(severity ? severity : "ERROR"),
                                             QString::fromUtf8(primary));
    }
    const char *message = result ? PQresultErrorMessage(result) : "";
    return trimmed(*message ? message : PQerrorMessage(connection));
}

// Sends a statement through send and waits for its answer: rc 0 with the
// result in *result (the caller clears it), or the failure.
Outcome exchange(const Call &call, ConnectionPool::Slot *slot, const std::function<int(PGconn *)> &send,
                 PGresult **result)
{
    *result = nullptr;
    Outcome out;
    if (call.startup && moduleStop().isRequested()) {
        out.rc = kNoConnection;
        out.error = QStringLiteral("stopped");
        return out;
    }
    if (!slot->connection) {
        out.rc = kNoConnection;
        out.error = QStringLiteral("the connection was closed");
        return out;
    }
    if (!send(slot->connection)) {
        out.rc = kNoConnection;
        out.error = trimmed(PQerrorMessage(slot->connection));
        return out;
    }
    const WaitRules rules = rulesOf(call);
    Answer answer = awaitAnswer(slot->connection, rules);
    // What cut the statement short, in the words of its failure.
    const auto cancelled = [&](Answer::End by) {
        return by == Answer::End::Overdue
            ? QStringLiteral("stopped: the statement was cancelled after %1 ms without an answer")
                  .arg(call.module ? call.module->stopWaitMs : kStopWaitMs)
            : QStringLiteral("stopped: the statement was cancelled");
    };
    switch (answer.end) {
    case Answer::End::Answered:
        break;
    case Answer::End::Stopped:
    case Answer::End::Overdue:
        // The one answer that cannot say what happened: a caller that sends
        // it again must look first.
        out.rc = kNoConnection;
        out.error = QStringLiteral("%1, and no answer followed within %2 ms: whether it took effect is unknown")
                        .arg(cancelled(answer.end))
                        .arg(rules.outcomeWaitMs);
        out.unknown = true;
        return out;
    case Answer::End::Lost:
        out.rc = kNoConnection;
        out.error = answer.error;
        return out;
    }
    // A statement the cancel came too late for is answered as it ended: a
    // commit that completed is a write done, never a failure.
    const ExecStatusType status = PQresultStatus(answer.result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        *result = answer.result;
        return out;
    }
    const char *state = PQresultErrorField(answer.result, PG_DIAG_SQLSTATE);
    if (answer.cancelledBy != Answer::End::Answered && state && qstrcmp(state, "57014") == 0) {
        out.rc = kNoConnection;
        out.error = cancelled(answer.cancelledBy);
        PQclear(answer.result);
        return out;
    }
    out.rc = failureCode(answer.result, slot->connection);
    out.error = errorText(answer.result, slot->connection);
    // The server's words name neither the lock nor who holds it.
    if (call.startup && state && qstrcmp(state, "55P03") == 0) {
        out.error = vrk::platform::lockWaitFailureText(out.error, call.lockTimeout, answer.holder);
        if (call.module && call.module->starting.load())
            call.module->failStart(out.error);
    }
    PQclear(answer.result);
    return out;
}

Outcome runStatement(const Call &call, ConnectionPool::Slot *slot, int index, const QVariantList &arguments)
{
    const Command &cmd = command(index);
    const std::string statementName = "dbpg_" + std::to_string(index);
    Outcome out;

    if (!slot->prepared[size_t(index)]) {
        PGresult *prepared = nullptr;
        out = exchange(call, slot, [&](PGconn *connection) {
            return PQsendPrepare(connection, statementName.c_str(), cmd.sql, int(cmd.parameterTypes.size()),
                                 cmd.parameterTypes.data());
        }, &prepared);
        PQclear(prepared);
        if (out.rc < 0)
            return out;
        slot->prepared[size_t(index)] = true;
    }

    const int count = arguments.size();
    const size_t n = size_t(count);
    std::vector<BoundValue> bound;
    bound.reserve(n);
    std::vector<const char *> values(n);
    std::vector<int> lengths(n);
    std::vector<int> formats(n);
    for (int i = 0; i < count; ++i) {
        bound.push_back(bindValue(arguments.at(i)));
        const BoundValue &b = bound.back();
        // A text parameter ends at its first NUL: the rest would be dropped
        // without a word, and the write reported as done.
        if (!b.null && !b.binary && b.data.contains('\0')) {
            out.rc = kBadRequest;
            out.error = QStringLiteral("argument %1 holds a NUL character").arg(i + 1);
            return out;
        }
        values[size_t(i)] = b.null ? nullptr : b.data.constData();
        lengths[size_t(i)] = b.data.size();
        formats[size_t(i)] = b.binary ? 1 : 0;
    }

    PGresult *result = nullptr;
    out = exchange(call, slot, [&](PGconn *connection) {
        return PQsendQueryPrepared(connection, statementName.c_str(), count, values.data(), lengths.data(),
                                   formats.data(), 0);
    }, &result);
    if (out.rc < 0)
        return out;
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
        out.rows = cmd.flatFirstColumn ? resultFirstColumn(result) : resultRows(result);
        out.affected = out.rows.size();
    } else {
        out.affected = QByteArray(PQcmdTuples(result)).toLongLong();
    }
    PQclear(result);
    return out;
}

// The command's arguments as one list in parameter order, or the reason
// they are refused.
QString listArguments(const Command &cmd, const QVariant &raw, QVariantList &arguments)
{
    const QString name = QString::fromLatin1(cmd.name);
    if (raw.isValid() && !raw.canConvert<QVariantList>())
        return QStringLiteral("Arguments of '%1' must be a list").arg(name);
    arguments = raw.toList();
    if (cmd.adaptArguments) {
        QVariantList bound;
        const QString refusal = cmd.adaptArguments(arguments, bound);
        if (!refusal.isEmpty())
            return QStringLiteral("Command '%1': %2").arg(name, refusal);
        arguments = bound;
        if (size_t(arguments.size()) != cmd.parameterTypes.size())
            qFatal("dbpg: command %s binds %d values for %zu parameters", cmd.name, arguments.size(),
                   cmd.parameterTypes.size());
        return QString();
    }
    const size_t expected = cmd.parameterTypes.size();
    if (size_t(arguments.size()) != expected)
        return QStringLiteral("Command '%1' takes %2 arguments, got %3").arg(name).arg(expected).arg(arguments.size());
    return QString();
}

QString keyedArguments(const Command &cmd, const QVariant &raw, QVariantList &arguments)
{
    const QString name = QString::fromLatin1(cmd.name);
    if (raw.isValid() && raw.userType() != QMetaType::QVariantMap)
        return QStringLiteral("Arguments of '%1' must be a map").arg(name);
    const QVariantMap given = raw.toMap();
    arguments.clear();
    int known = 0;
    for (const char *key : cmd.argumentKeys) {
        const auto it = given.constFind(QLatin1String(key));
        if (it != given.constEnd())
            ++known;
        arguments.append(it != given.constEnd() ? it.value() : QVariant());
    }
    if (known != given.size()) {
        for (auto it = given.constBegin(); it != given.constEnd(); ++it) {
            const auto &keys = cmd.argumentKeys;
            if (std::none_of(keys.begin(), keys.end(), [&](const char *k) { return it.key() == QLatin1String(k); }))
                return QStringLiteral("Command '%1' has no argument '%2'").arg(name, it.key());
        }
    }
    return QString();
}

// The command's table index and its arguments as one list in parameter
// order, or the reason the call is refused.
QString resolveCommand(const QVariantMap &input, int *index, QVariantList &arguments)
{
    const QString name = input.value(QStringLiteral("command")).toString();
    *index = commandIndex(name);
    if (*index < 0)
        return QStringLiteral("Unknown command '%1'").arg(name);
    const Command &cmd = command(*index);
    const QVariant raw = input.value(QStringLiteral("arguments"));
    return cmd.argumentKeys.empty() ? listArguments(cmd, raw, arguments) : keyedArguments(cmd, raw, arguments);
}

// One of the module's own statements, with text parameters.
Outcome runPlain(const Call &call, ConnectionPool::Slot *slot, const char *sql,
                 const std::vector<QByteArray> &parameters = {})
{
    std::vector<const char *> values;
    for (const QByteArray &p : parameters)
        values.push_back(p.constData());
    PGresult *result = nullptr;
    Outcome out = exchange(call, slot, [&](PGconn *connection) {
        return PQsendQueryParams(connection, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    }, &result);
    if (out.rc == 0 && PQresultStatus(result) == PGRES_TUPLES_OK)
        out.rows = resultRows(result);
    PQclear(result);
    return out;
}

// Gives the session (local: the transaction) a lock_timeout of lockWaitMs
// unless it has one (the role's or the database's); the one it has then.
Outcome boundLockWait(const Call &call, ConnectionPool::Slot *slot, int lockWaitMs, bool local, QString *lockTimeout)
{
    Outcome out = runPlain(call, slot,
                           "SELECT set_config('lock_timeout', CASE WHEN current_setting('lock_timeout') = '0'"
                           " THEN $1 ELSE current_setting('lock_timeout') END, $2::boolean)",
                           {QByteArray::number(qMax(1, lockWaitMs)) + "ms", local ? "true" : "false"});
    if (out.rc == 0)
        *lockTimeout = out.rows.value(0).toList().value(0).toString();
    return out;
}

// Sets the start's lock limit on the connection while the module starts,
// and takes it off again once the start is over.
Outcome followStart(Call &call, const Module &module, ConnectionPool::Slot *slot)
{
    Outcome out;
    if (call.startup && !slot->lockBounded) {
        out = boundLockWait(call, slot, module.lockWaitMs, false, &slot->lockTimeout);
        slot->lockBounded = out.rc == 0;
    } else if (!call.startup && slot->lockBounded) {
        out = runPlain(call, slot, "RESET lock_timeout");
        if (out.rc == 0) {
            slot->lockBounded = false;
            slot->lockTimeout.clear();
        }
    }
    call.lockTimeout = slot->lockTimeout;
    return out;
}

// Runs the work on a pooled connection of the current set-up; rc -3 when
// there is none to be had.
template <typename Work>
Outcome onConnection(Call &call, Work work)
{
    Outcome out;
    out.rc = kNoConnection;
    const std::shared_ptr<Module> module = currentModule();
    if (!module) {
        out.error = QStringLiteral("Module is not set up");
        return out;
    }
    call.module = module.get();
    call.startup = module->starting.load();
    // A start the stop came into writes nothing more.
    if (call.startup && moduleStop().isRequested()) {
        out.error = QStringLiteral("stopped");
        return out;
    }
    if (call.startup) {
        const QString failed = module->failedStart();
        if (!failed.isEmpty()) {
            out.rc = kFailed;
            out.error = failed;
            return out;
        }
    }
    std::string error;
    ConnectionPool::Slot *slot = module->pool->acquire(std::chrono::milliseconds(module->slotWaitMs), &error);
    if (!slot) {
        out.error = QString::fromStdString(error).trimmed();
        return out;
    }
    out = followStart(call, *module, slot);
    if (out.rc == 0)
        out = work(slot);
    module->pool->release(slot);
    return out;
}

// A start command (Command::startCommand) in a transaction of its own,
// under the set-up's lock limit, watched as the start's statements are.
Outcome runStartCommand(Call &call, ConnectionPool::Slot *slot, int index, const QVariantList &arguments)
{
    call.startup = true;
    Outcome out = runPlain(call, slot, "BEGIN");
    if (out.rc == 0)
        out = boundLockWait(call, slot, call.module->lockWaitMs, true, &call.lockTimeout);
    if (out.rc == 0)
        out = runStatement(call, slot, index, arguments);
    if (out.rc < 0) {
        // A connection left in a failed transaction is closed on release.
        if (slot->connection)
            runPlain(call, slot, "ROLLBACK");
        return out;
    }
    const Outcome committed = runPlain(call, slot, "COMMIT");
    return committed.rc < 0 ? committed : out;
}

QVariantMap *invokeCommand(const QVariantMap &input)
{
    int index = -1;
    QVariantList arguments;
    const QString refusal = resolveCommand(input, &index, arguments);
    if (!refusal.isEmpty())
        return failure(kBadRequest, refusal);

    Call call;
    call.command = QString::fromLatin1(command(index).name);
    const Outcome out = onConnection(call, [&](ConnectionPool::Slot *slot) {
        return command(index).startCommand ? runStartCommand(call, slot, index, arguments)
                                           : runStatement(call, slot, index, arguments);
    });

    if (out.rc < 0)
        return failure(out.rc, out.error, out.unknown);
    return new QVariantMap{{QStringLiteral("rc"), 0},
                           {QStringLiteral("module"), kModule},
                           {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), out.rows},
                                                                  {QStringLiteral("affected"), out.affected}}}};
}

struct BatchCommand
{
    int index = -1;   // -1 once refused or failed: not run (again)
    QVariantList arguments;
    QVariantMap answer;
};

QVariantMap commandAnswer(const Outcome &out)
{
    if (out.rc < 0)
        return {{QStringLiteral("rc"), int(out.rc)}, {QStringLiteral("error"), out.error}};
    return {{QStringLiteral("rc"), 0}, {QStringLiteral("results"), out.rows}, {QStringLiteral("affected"), out.affected}};
}

// Claims the sequence number and runs the commands in one transaction. A
// failed command spoils the transaction, so it is rolled back whole and run
// again without that command; each such round drops one command.
Outcome runBatch(const Call &call, ConnectionPool::Slot *slot, const std::vector<QByteArray> &claim,
                 std::vector<BatchCommand> &commands, bool *applied)
{
    *applied = false;
    for (size_t round = 0; round <= commands.size(); ++round) {
        Outcome step = runPlain(call, slot, "BEGIN");
        if (step.rc < 0)
            return step;
        step = runPlain(call, slot, "SELECT utils.claim_batch_sequence($1, $2, $3)", claim);
        if (step.rc < 0)
            return step;
        if (!step.rows.value(0).toList().value(0).toBool())
            return runPlain(call, slot, "ROLLBACK");

        bool spoiled = false;
        for (BatchCommand &c : commands) {
            if (c.index < 0)
                continue;
            const Outcome out = runStatement(call, slot, c.index, c.arguments);
            c.answer = commandAnswer(out);
            if (out.rc == kNoConnection)
                return out;
            if (out.rc < 0) {
                c.index = -1;
                spoiled = true;
                break;
            }
        }
        if (spoiled) {
            step = runPlain(call, slot, "ROLLBACK");
            if (step.rc < 0)
                return step;
            continue;
        }
        // A connection lost here leaves the commit in doubt; the sender's
        // next try with the same number finds out.
        step = runPlain(call, slot, "COMMIT");
        *applied = step.rc == 0;
        return step;
    }
    Outcome exhausted;
    exhausted.rc = kFailed;
    exhausted.error = QStringLiteral("Batch did not settle");
    return exhausted;
}

QVariantMap *invokeBatch(const QVariantMap &input)
{
    bool instanceOk = false;
    bool sequenceOk = false;
    const int instance = input.value(QStringLiteral("instance_id")).toInt(&instanceOk);
    const qlonglong sequence = input.value(QStringLiteral("sequence")).toLongLong(&sequenceOk);
    const QString sender = input.value(QStringLiteral("sender")).toString();
    const QVariant rawCommands = input.value(QStringLiteral("commands"));
    if (!instanceOk || instance < 0 || instance > 32767 || !sequenceOk || sequence <= 0 || sender.isEmpty()
        || rawCommands.userType() != QMetaType::QVariantList)
        return failure(kBadRequest, QStringLiteral("A batch takes an instance id, a sender, a positive sequence number "
                                                   "and a list of commands"));

    std::vector<BatchCommand> commands;
    for (const QVariant &raw : rawCommands.toList()) {
        BatchCommand c;
        const QString refusal = resolveCommand(raw.toMap(), &c.index, c.arguments);
        if (!refusal.isEmpty()) {
            c.index = -1;
            c.answer = {{QStringLiteral("rc"), int(kBadRequest)}, {QStringLiteral("error"), refusal}};
        }
        commands.push_back(std::move(c));
    }

    bool applied = false;
    Call call;
    call.command = QStringLiteral("batch");
    const Outcome out = onConnection(call, [&](ConnectionPool::Slot *slot) {
        return runBatch(call, slot, {QByteArray::number(instance), sender.toUtf8(), QByteArray::number(sequence)}, commands,
                        &applied);
    });
    if (out.rc < 0)
        return failure(out.rc, out.error, out.unknown);

    QVariantList answers;
    if (applied) {
        for (const BatchCommand &c : commands)
            answers.append(c.answer);
    }
    return new QVariantMap{
        {QStringLiteral("rc"), 0},
        {QStringLiteral("module"), kModule},
        {QStringLiteral("output"), QVariantMap{{QStringLiteral("applied"), applied}, {QStringLiteral("results"), answers}}}};
}

QVariantMap *answered()
{
    return new QVariantMap{{QStringLiteral("rc"), 0}, {QStringLiteral("module"), kModule}};
}

QVariantMap *stop()
{
    moduleStop().request();
    ConnectionPool::stopWaits();
    return answered();
}

QVariantMap *endStart()
{
    if (const std::shared_ptr<Module> module = currentModule()) {
        const QString failed = module->failedStart();
        if (!failed.isEmpty())
            return failure(kFailed, failed);
        module->starting.store(false);
    }
    return answered();
}

QVariantMap *invoke(const QVariantMap &request)
{
    const QVariantMap input = request.value(QStringLiteral("input")).toMap();
    switch (request.value(QStringLiteral("mid")).toInt()) {
    case 1010:
        return invokeCommand(input);
    case 1012:
        return invokeBatch(input);
    case 1016:
        return stop();
    case 1017:
        return endStart();
    default:
        return failure(kBadRequest, QStringLiteral("Unknown message id"));
    }
}

ConnectionParams paramsFrom(const QVariantMap &config)
{
    ConnectionParams p;
    const auto text = [&](const char *key) { return config.value(QLatin1String(key)).toString().toStdString(); };
    p.set("host", text("host"));
    // The core hands a local cluster's socket folder as the host.
    const QString type = config.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("local") || type == QLatin1String("1"))
        p.socketFolder = text("host");
    if (config.value(QStringLiteral("port")).toInt() > 0)
        p.set("port", std::to_string(config.value(QStringLiteral("port")).toInt()));
    p.set("user", text("user"));
    p.set("password", text("password"));
    p.set("dbname", text("dbname"));
    p.set("connect_timeout", std::to_string(vrk::platform::kPostgresConnectTimeoutSeconds));
    p.set("client_encoding", "UTF8");
    p.set("options", "-c DateStyle=ISO -c TimeZone=UTC");
    return p;
}

// The id of this instance's row, made on first use. A start waits for
// nobody for good: the statement's lock waits end at the session's
// lock_timeout, or at the set-up's lock limit where the role, the database
// and the connection set none (0); the stop ends them at once.
zel_rc registerInstance(const Module &module, const QString &instanceName, int *id, QString *error)
{
    static const char sql[] =
        "WITH found AS (SELECT instance_id FROM utils.instance WHERE name = $1),"
        " made AS (INSERT INTO utils.instance (name) SELECT $1 WHERE NOT EXISTS (SELECT 1 FROM found)"
        " ON CONFLICT (name) DO NOTHING RETURNING instance_id)"
        " SELECT instance_id FROM found UNION ALL SELECT instance_id FROM made";
    if (moduleStop().isRequested()) {
        *error = QStringLiteral("Cannot register instance in utils.instance: stopped");
        return kNoConnection;
    }
    std::string why;
    ConnectionPool::Slot *slot = module.pool->acquire(std::chrono::milliseconds(module.slotWaitMs), &why);
    if (!slot) {
        *error = QString::fromStdString(why).trimmed();
        return kNoConnection;
    }
    Call call;
    call.module = &module;
    call.command = QStringLiteral("utils.instance registration");
    call.startup = true;
    const QByteArray name = instanceName.toUtf8();
    zel_rc rc = kFailed;
    // A second round covers another process inserting the same name at once.
    for (int attempt = 0; attempt < 2 && rc == kFailed; ++attempt) {
        Outcome step = runPlain(call, slot, "BEGIN");
        if (step.rc == 0)
            step = boundLockWait(call, slot, module.lockWaitMs, true, &call.lockTimeout);
        if (step.rc == 0)
            step = runPlain(call, slot, sql, {name});
        if (step.rc < 0) {
            rc = step.rc == kNoConnection ? kNoConnection : kFailed;
            *error = QStringLiteral("Cannot register instance in utils.instance: %1").arg(step.error);
            if (slot->connection)
                runPlain(call, slot, "ROLLBACK");
            break;
        }
        if (!step.rows.isEmpty()) {
            *id = step.rows.value(0).toList().value(0).toInt();
            rc = 0;
        } else {
            *error = QStringLiteral("Cannot register instance");
        }
        const Outcome committed = runPlain(call, slot, rc == 0 ? "COMMIT" : "ROLLBACK");
        if (rc == 0 && committed.rc < 0) {
            rc = committed.rc;
            *error = QStringLiteral("Cannot register instance in utils.instance: %1").arg(committed.error);
        }
    }
    module.pool->release(slot);
    return rc;
}

// A positive whole number of milliseconds from the set-up, else fallback.
int milliseconds(const QVariantMap &config, const char *key, int fallback)
{
    bool given = false;
    const int ms = config.value(QLatin1String(key)).toInt(&given);
    return given && ms > 0 ? ms : fallback;
}

} // namespace
} // namespace dbpg

using namespace dbpg;

zel_rc zel_setup(const QVariantMap *config, QVariantMap **answer)
{
    const QVariantMap cfg = config ? *config : QVariantMap();
    if (cfg.value(QStringLiteral("dbname")).toString().isEmpty()) {
        *answer = failure(kBadRequest, QStringLiteral("No database name in the configuration"));
        return kBadRequest;
    }
    int size = cfg.value(QStringLiteral("db_connection")).toInt();
    if (size < 1)
        size = kDefaultConnections;
    size = qMin(size, kMaxConnections);

    auto module = std::make_shared<Module>();
    module->params = paramsFrom(cfg);
    module->lockWaitMs = milliseconds(cfg, "lock_wait_ms", kLockWaitMs);
    module->stopWaitMs = milliseconds(cfg, "stop_wait_ms", kStopWaitMs);
    module->slotWaitMs = milliseconds(cfg, "slot_wait_ms", kSlotWaitMs);
    module->pool = std::make_unique<ConnectionPool>(module->params, size, &moduleStop());

    int instanceId = 0;
    QString error;
    const zel_rc rc =
        registerInstance(*module, cfg.value(QStringLiteral("instance_name")).toString(), &instanceId, &error);
    if (rc < 0) {
        *answer = failure(rc, error);
        return rc;
    }
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(stopListenerAtExit); });
    {
        std::unique_lock<std::shared_mutex> lock(stateLock);
        state.swap(module);
    }
    // The previous module (if any) closes its connections here, outside the lock.
    module.reset();
    *answer = new QVariantMap{{QStringLiteral("rc"), 0},
                              {QStringLiteral("module"), kModule},
                              {QStringLiteral("instance_id"), instanceId}};
    return 0;
}

zel_rc zel_invoke(const QVariantMap *request, QVariantMap **answer)
{
    *answer = request ? invoke(*request) : failure(kBadRequest, QStringLiteral("No request"));
    return zel_rc((*answer)->value(QStringLiteral("rc")).toInt());
}

zel_rc zel_book(const QVariantMap *request, zel_callback callback, void *context, QVariantMap **answer)
{
    if (!request || !callback || request->value(QStringLiteral("mid")).toInt() != 1011) {
        *answer = failure(kBadRequest, QStringLiteral("Unknown message id"));
        return kBadRequest;
    }
    const QString event = request->value(QStringLiteral("input")).toMap().value(QStringLiteral("event")).toString();
    if (event.isEmpty()) {
        *answer = failure(kBadRequest, QStringLiteral("No event to book"));
        return kBadRequest;
    }
    if (event == QLatin1String(kLockWaitEvent)) {
        std::lock_guard<std::mutex> lock(lockWaitMutex);
        lockWaitBookings.push_back({callback, context});
        *answer = answered();
        return 0;
    }
    const std::shared_ptr<Module> module = currentModule();
    if (!module) {
        *answer = failure(kNoConnection, QStringLiteral("Module is not set up"));
        return kNoConnection;
    }
    std::string error;
    bool booked;
    {
        std::lock_guard<std::mutex> lock(module->listenerMutex);
        if (!module->listener)
            module->listener = std::make_shared<Listener>(module->params);
        booked = module->listener->book(event, callback, context, &error);
    }
    if (!booked) {
        *answer = failure(kFailed, QString::fromStdString(error).trimmed());
        return kFailed;
    }
    *answer = answered();
    return 0;
}

void zel_free(QVariantMap **answer)
{
    if (answer) {
        delete *answer;
        *answer = nullptr;
    }
}
