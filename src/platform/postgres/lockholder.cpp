/*
 * Builds the SQL that a second connection runs to learn who holds the lock a waiting session is
 * stuck on, and turns the row it returns into the words every program prints. lockHolderQuery
 * builds the text once and hands out that same string each time; lockHolderFromRow reads the row's
 * columns by position into a LockHolder, and text and lockWaitFailureText phrase it, with a
 * non-empty gid marking a prepared transaction. lockTimeoutMs reads a lock_timeout setting, and
 * lockWaitReportAfterMs derives from it when a wait is first reported.
 */
#include "platform/postgres/lockholder.h"

#include <QRegularExpression>

#include <limits>

namespace vrk::platform {

namespace {

// Whether lock g, granted, is on what the waiter's lock w waits for: the
// same relation (a row's table lock counts), transaction or object.
const char kSameObject[] =
    "CASE WHEN w.relation IS NOT NULL THEN g.relation = w.relation AND g.database IS NOT DISTINCT FROM w.database"
    " WHEN w.locktype = 'transactionid' THEN g.locktype = 'transactionid' AND g.transactionid = w.transactionid"
    " WHEN w.locktype = 'virtualxid' THEN g.locktype = 'virtualxid' AND g.virtualxid = w.virtualxid"
    " ELSE g.locktype = w.locktype AND g.database IS NOT DISTINCT FROM w.database"
    " AND g.classid IS NOT DISTINCT FROM w.classid AND g.objid IS NOT DISTINCT FROM w.objid"
    " AND g.objsubid IS NOT DISTINCT FROM w.objsubid END";

// %1 stands twice for kSameObject, and %2 and %3 for the two advisory keys, which PostgreSQL
// stores split as classid (high 32 bits) and objid (low 32 bits) with objsubid 1. The UNION drops
// repeated (pid, depth) rows, depth stops at 8, and blocker keeps each pid's nearest depth and
// leaves out the waiter, which a cycle can bring back. The ranking puts first a holder that is not
// itself waiting, then any holder, then the nearest, then the lowest pid. nullif turns a prepared
// transaction's pid 0 into NULL, which matches its locks, since they have no pid.
QString buildQuery()
{
    // The chain of sessions the waiter waits behind, bounded in depth: a
    // session queued ahead of it is followed to the one it waits behind.
    // A row lock waits on the holder's transaction; its table is the one
    // whose row the waiter has claimed (its tuple lock), else the one both
    // sessions hold a row-level table lock on.
    return QStringLiteral(
               "WITH RECURSIVE waiter AS ("
               "  SELECT locktype, database, relation, transactionid, virtualxid, classid, objid, objsubid"
               "  FROM pg_locks WHERE pid = $1::integer AND NOT granted LIMIT 1),"
               " chain(pid, depth) AS ("
               "  SELECT b.pid, 1 FROM unnest(pg_blocking_pids($1::integer)) AS b(pid)"
               "  UNION"
               "  SELECT n.pid, c.depth + 1 FROM chain c CROSS JOIN LATERAL unnest(pg_blocking_pids(c.pid)) AS n(pid)"
               "  WHERE c.depth < 8),"
               " blocker AS (SELECT pid, min(depth) AS depth FROM chain WHERE pid <> $1::integer GROUP BY pid),"
               " ranked AS ("
               "  SELECT k.pid, k.depth,"
               "   EXISTS (SELECT 1 FROM pg_locks g, waiter w WHERE g.granted AND %1"
               "    AND g.pid IS NOT DISTINCT FROM nullif(k.pid, 0)) AS holds,"
               "   EXISTS (SELECT 1 FROM pg_locks x WHERE x.pid = k.pid AND NOT x.granted) AS waits"
               "  FROM blocker k)"
               " SELECT CASE"
               "   WHEN w.locktype = 'relation' THEN 'relation ' || w.relation::regclass::text"
               "   WHEN w.locktype = 'tuple' THEN 'a row of relation ' || w.relation::regclass::text"
               "   WHEN w.relation IS NOT NULL THEN 'relation ' || w.relation::regclass::text"
               "    || ' (' || w.locktype || ')'"
               "   WHEN w.locktype = 'transactionid' THEN coalesce("
               "    'a row of relation ' || (SELECT t.relation::regclass::text FROM pg_locks t"
               "     WHERE t.pid = $1::integer AND t.locktype = 'tuple' AND t.granted LIMIT 1),"
               "    'a row of relation ' || (SELECT g.relation::regclass::text FROM pg_locks g"
               "     JOIN pg_locks m ON m.relation = g.relation AND m.pid = $1::integer AND m.granted"
               "     JOIN pg_class c ON c.oid = g.relation AND c.relkind IN ('r', 'p')"
               "     WHERE g.pid IS NOT DISTINCT FROM nullif(r.pid, 0) AND g.granted"
               "     AND g.mode IN ('RowShareLock', 'RowExclusiveLock')"
               "     ORDER BY g.relation LIMIT 1),"
               "    'a row lock (transaction ' || w.transactionid || ')')"
               "   WHEN w.locktype = 'advisory' AND w.objsubid = 1"
               "    AND ((w.classid::bigint << 32) | w.objid::bigint) = %2"
               "    THEN 'the schema programs'' lock (another run of them holds it)'"
               "   WHEN w.locktype = 'advisory' AND w.objsubid = 1"
               "    AND ((w.classid::bigint << 32) | w.objid::bigint) = %3"
               "    THEN 'the database creation lock (another first set-up holds it)'"
               "   ELSE 'a lock (' || w.locktype || ')' END,"
               "  r.pid, coalesce(a.usename, x.owner::text), a.application_name, host(a.client_addr),"
               "  coalesce(a.state, CASE WHEN x.gid IS NOT NULL THEN 'prepared' END),"
               "  extract(epoch FROM now() - coalesce(a.xact_start, x.prepared))::bigint, x.gid, x.database"
               " FROM waiter w"
               " CROSS JOIN LATERAL (SELECT pid FROM ranked"
               "  ORDER BY holds AND NOT waits DESC, holds DESC, depth, pid LIMIT 1) r"
               " LEFT JOIN pg_stat_activity a ON a.pid = r.pid"
               // A prepared transaction has no session: pg_blocking_pids
               // names it 0, and its locks are those without a pid, under
               // the virtual transaction of the lock on its own id.
               " LEFT JOIN LATERAL (SELECT p.gid, p.owner, p.prepared, p.database FROM pg_prepared_xacts p"
               "  JOIN pg_locks t ON t.locktype = 'transactionid' AND t.transactionid = p.transaction"
               "   AND t.pid IS NULL"
               "  JOIN pg_locks g ON g.pid IS NULL AND g.granted AND g.virtualtransaction = t.virtualtransaction"
               "  WHERE r.pid = 0 AND %1 ORDER BY p.prepared LIMIT 1) x ON true")
        .arg(QLatin1String(kSameObject))
        .arg(kSchemaProgramsLockKey)
        .arg(kDatabaseCreationLockKey);
}

} // namespace

// A function-local static is built on the first call, and C++ runs that initialisation once even
// when threads race; the same string then lives for the rest of the process, so the returned
// reference stays valid.
const QString &lockHolderQuery()
{
    static const QString query = buildQuery();
    return query;
}

namespace {

// A transaction name as an SQL string literal.
QString quotedGid(const QString &gid)
{
    QString quoted = gid;
    // Each single quote is doubled, so a gid such as it's becomes 'it''s' and can be pasted into
    // ROLLBACK PREPARED as it stands.
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

QString LockHolder::text() const
{
    if (!seen())
        return QString();
    // A prepared transaction's pid column is "0", which still counts as seen, so the gid, not the
    // pid, decides the wording; a session reads as "relation setup.config, which session 4242
    // holds".
    QString words = isPrepared() ? QStringLiteral("%1, which the prepared transaction %2 holds").arg(what, quotedGid(gid))
                                 : QStringLiteral("%1, which session %2 holds").arg(what, pid);
    if (!details.isEmpty())
        words += QStringLiteral(" (%1)").arg(details);
    return words;
}

LockHolder lockHolderFromRow(const QStringList &row)
{
    LockHolder holder;
    // The columns, by position: 0 what, 1 pid, 2 user, 3 application, 4 address, 5 state, 6
    // seconds open, 7 gid, 8 database. Fewer than seven columns, or an empty pid, leaves the
    // holder unseen; value() gives an empty string for a missing gid or database.
    if (row.size() < 7 || row.value(1).isEmpty())
        return holder;
    QStringList about;
    // Only values that are present are named, so a prepared transaction with no address or
    // application gets only the parts it has, joined with commas.
    const auto add = [&](const QString &label, const QString &value) {
        if (!value.isEmpty())
            about << label.arg(value);
    };
    add(QStringLiteral("user %1"), row.value(2));
    add(QStringLiteral("application \"%1\""), row.value(3));
    add(QStringLiteral("from %1"), row.value(4));
    add(QStringLiteral("state %1"), row.value(5));
    add(QStringLiteral("its transaction open for %1 s"), row.value(6));
    // The database column is filled only for a prepared transaction, so a session's details never
    // name one.
    add(QStringLiteral("in database %1"), row.value(8));
    holder.what = row.value(0);
    holder.pid = row.value(1);
    holder.gid = row.value(7);
    holder.database = row.value(8);
    holder.details = about.join(QStringLiteral(", "));
    return holder;
}

QString lockWaitFailureText(const QString &error, const QString &lockWait, const LockHolder &seen)
{
    // With no holder, the server's error and the limit are all that can be said.
    if (!seen.seen())
        return QStringLiteral("%1 (lock_timeout %2); the session that holds the lock was not seen")
            .arg(error, lockWait);
    // No session finishes a prepared transaction: it waits for its
    // COMMIT PREPARED or ROLLBACK PREPARED, in its own database.
    if (seen.isPrepared())
        return QStringLiteral("waited %1 (lock_timeout) for %2; end that prepared transaction (ROLLBACK PREPARED %3 "
                              "in the database %4, or COMMIT PREPARED %3 to keep its work), then start again")
            .arg(lockWait, seen.text(), quotedGid(seen.gid), seen.database);
    // The pid printed here is the one pg_terminate_backend takes to end the holding session.
    return QStringLiteral("waited %1 (lock_timeout) for %2; end that session (SELECT pg_terminate_backend(%3)) or let "
                          "it finish, then start again")
        .arg(lockWait, seen.text(), seen.pid);
}

int lockTimeoutMs(const QString &setting)
{
    // Digits with an optional unit and surrounding blanks; no unit means milliseconds. A sign, a
    // fraction or an unknown unit ("-1", "1.5s", "30sec") fails the match and gives 0.
    static const QRegularExpression form(QStringLiteral("^\\s*(\\d+)\\s*(ms|s|min|h|d)?\\s*$"));
    const QRegularExpressionMatch match = form.match(setting);
    if (!match.hasMatch())
        return 0;
    // toLongLong fails only on more digits than a qint64 holds, and that case is also read as the
    // largest limit.
    bool ok = false;
    const qint64 value = match.captured(1).toLongLong(&ok);
    // The server takes no lock_timeout above this many milliseconds.
    if (!ok || value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    const QString unit = match.captured(2);
    qint64 factor = 1;
    if (unit == QLatin1String("s"))
        factor = 1000;
    else if (unit == QLatin1String("min"))
        factor = 60000;
    else if (unit == QLatin1String("h"))
        factor = 3600000;
    else if (unit == QLatin1String("d"))
        factor = 86400000;
    // value is at most INT_MAX here and factor at most 86,400,000, so the product fits in qint64
    // before it is clamped: "2min" gives 2 × 60000 = 120000, while "30d" gives 2,592,000,000 and
    // is cut to 2,147,483,647.
    return int(qMin<qint64>(value * factor, std::numeric_limits<int>::max()));
}

int lockWaitReportAfterMs(const QString &lockWait)
{
    constexpr int kReportAfterMs = 3000;
    const int limitMs = lockTimeoutMs(lockWait);
    // "30s" gives min(3000, 15000) = 3000, "250ms" gives 125, and "1ms" gives 0, which reports at
    // once; a result of 0 from lockTimeoutMs (no limit, or unreadable text) keeps 3000.
    return limitMs > 0 ? qMin(kReportAfterMs, limitMs / 2) : kReportAfterMs;
}

} // namespace vrk::platform
