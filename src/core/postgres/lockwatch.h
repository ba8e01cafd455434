#pragma once
// What a connection waits for, looked at from a second connection while it
// waits, so that a wait cut short by lock_timeout names the lock and the
// session that holds it (the server's own error names neither); and the
// rule that bounds every such wait of the schema programs and the core's
// schema check alike.
//
//   vrk::core::LockWatch watch(db);      // watches every statement of db from now on
//   QString lockWait;
//   if (!vrk::core::boundLockWait(db, vrk::core::kLockWaitMs, lockWait, error)) fail(error);
//   watch.reportWaits(lockWait, [](const vrk::platform::LockHolder &holder, int waitedMs) { warn(holder); });
//   watch.reset();
//   if (!db.query(sql, {}, rows, error) && vrk::core::isLockTimeout(db))
//       fail(vrk::core::lockWaitFailure(error, lockWait, watch));
//
// The watching connection is opened the first time a statement waits, as
// the watched one's account, with its time limit and stop request; a server
// that lets no second connection in leaves the holder unnamed. A wait that
// goes on is said once per statement while it still waits, as every
// start-up wait of the system is said (platform::lockWaitReportAfterMs), so
// that whoever reads the output knows what to end before the wait runs out.
// Thread safety: the thread of the watched connection.

#include "core/postgres/pgconnection.h"
#include "platform/postgres/lockholder.h"

#include <QString>

#include <functional>

namespace vrk::core {

// The wait for each lock when the session sets none of its own.
inline constexpr int kLockWaitMs = 30000;

class LockWatch
{
public:
    explicit LockWatch(PgConnection &watched);
    ~LockWatch();
    LockWatch(const LockWatch &) = delete;
    LockWatch &operator=(const LockWatch &) = delete;

    // From now on report is told, on the watched connection's thread, when a
    // statement has waited for a lock as long as lockWait (the session's
    // lock_timeout, "30s") makes it worth saying and its holder was seen.
    using Report = std::function<void(const platform::LockHolder &holder, int waitedMs)>;
    void reportWaits(const QString &lockWait, Report report);

    // Forgets what the last statement waited for.
    void reset();
    // "relation setup.config, which session 4242 holds (user ..., ...)";
    // empty when nothing was seen waiting.
    QString seen() const { return m_lockHolder.text(); }
    // That session's process id.
    QString holder() const { return m_lockHolder.pid; }
    const platform::LockHolder &lockHolder() const { return m_lockHolder; }

private:
    void look(int waitedMs);

    PgConnection &m_watched;
    PgConnection m_watch;
    bool m_triedToOpen = false;
    platform::LockHolder m_lockHolder;
    Report m_report;
    int m_reportAfterMs = 0;
    bool m_reported = false;
    int m_lastWaitedMs = 0;
};

// Gives db's session the lock_timeout the role, the database or PGOPTIONS
// set; when that is 0, which PostgreSQL takes for no limit, fallbackMs
// instead: a wait for good is never asked for so. effective is the value
// the session then has, as the server writes it ("30s").
bool boundLockWait(PgConnection &db, int fallbackMs, QString &effective, QString &error);

// Whether db's last statement failed on its lock_timeout.
bool isLockTimeout(const PgConnection &db);

// What a statement that ran out of lock_timeout waited for, in words, with
// what the operator can do about it.
QString lockWaitFailure(const QString &error, const QString &lockWait, const LockWatch &watch);

} // namespace vrk::core
