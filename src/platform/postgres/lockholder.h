#pragma once
// Who keeps a waiting session from its lock, asked from a second connection
// while it waits, and the words every program of the system uses for it:
// the core's schema check, the schema programs and the dbpg module alike.
//
//   QVector<QStringList> rows;                       // the watching connection's query
//   watch.query(vrk::platform::lockHolderQuery(), {QString::number(waiterPid)}, rows, error);
//   const vrk::platform::LockHolder seen = vrk::platform::lockHolderFromRow(rows.value(0));
//   if (lockTimedOut) fail(vrk::platform::lockWaitFailureText(error, "30s", seen));
//
// A lock may be held by a prepared transaction, which has no session: it
// is named by its transaction name (gid), and ended by ROLLBACK PREPARED.
//
// A waiter may queue behind another waiter (pg_blocking_pids names both):
// the query names the session that holds a lock granted on what the waiter
// waits for, and of those one that is not itself waiting, nearest first. A
// row lock is named with its table.
//
// Thread safety: stateless.

#include <QString>
#include <QStringList>

namespace vrk::platform {

// The advisory locks of the system's own programs, by key: the schema
// programs hold the first for a whole run, a first set-up the second while
// it creates the database.
inline constexpr qint64 kSchemaProgramsLockKey = 7041968220317;
inline constexpr qint64 kDatabaseCreationLockKey = 7041968220318;

// $1: the waiting session's process id (text). One row or none: what it
// waits for, the holder's process id (0 for a prepared transaction), user,
// application, address, state, the seconds its transaction has been open,
// and for a prepared transaction its name and database.
const QString &lockHolderQuery();

struct LockHolder
{
    QString what;    // "relation setup.config", "a row of relation setup.roles", ...
    QString pid;     // the holder's process id; empty when none was seen
    QString details; // "user ..., application \"...\", ..."; may be empty
    QString gid;      // a prepared transaction's name; empty for a session
    QString database; // a prepared transaction's database

    bool seen() const { return !pid.isEmpty(); }
    bool isPrepared() const { return seen() && !gid.isEmpty(); }
    // "relation setup.config, which session 4242 holds (user ..., ...)",
    // "..., which the prepared transaction 'gid' holds (...)"; empty when
    // none was seen.
    QString text() const;
};

// From a row of lockHolderQuery; nothing seen for an empty or short row.
LockHolder lockHolderFromRow(const QStringList &row);

// What a statement that ran out of its lock_timeout (lockWait, as the
// server writes it: "30s") waited for, with what the operator can do.
QString lockWaitFailureText(const QString &error, const QString &lockWait, const LockHolder &seen);

// A lock_timeout as the server writes it ("250ms", "30s", "2min") in
// milliseconds; 0 for none or a text it cannot read.
int lockTimeoutMs(const QString &setting);

// When a statement that waits for a lock is said to wait, under the
// lock_timeout lockWait: after 3 s, or halfway to the limit when sooner,
// so that it is said before the wait runs out.
int lockWaitReportAfterMs(const QString &lockWait);

} // namespace vrk::platform
