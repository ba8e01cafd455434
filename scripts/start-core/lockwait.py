"""Who keeps one of the run's statements from its lock, and the words for
it: the same query and the same words as every other program of the system
(src/platform/postgres/lockholder.cpp, which a test ties this copy to). The
query is asked from a second session while the statement waits; $1 is the
waiting session's process id.
"""

# The advisory locks of the system's own programs (lockholder.h).
SCHEMA_PROGRAMS_LOCK_KEY = 7041968220317
DATABASE_CREATION_LOCK_KEY = 7041968220318

_SAME_OBJECT = (
    "CASE WHEN w.relation IS NOT NULL THEN g.relation = w.relation AND g.database IS NOT DISTINCT FROM w.database"
    " WHEN w.locktype = 'transactionid' THEN g.locktype = 'transactionid' AND g.transactionid = w.transactionid"
    " WHEN w.locktype = 'virtualxid' THEN g.locktype = 'virtualxid' AND g.virtualxid = w.virtualxid"
    " ELSE g.locktype = w.locktype AND g.database IS NOT DISTINCT FROM w.database"
    " AND g.classid IS NOT DISTINCT FROM w.classid AND g.objid IS NOT DISTINCT FROM w.objid"
    " AND g.objsubid IS NOT DISTINCT FROM w.objsubid END")

HOLDER_QUERY = (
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
    f"   EXISTS (SELECT 1 FROM pg_locks g, waiter w WHERE g.granted AND {_SAME_OBJECT}"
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
    f"    AND ((w.classid::bigint << 32) | w.objid::bigint) = {SCHEMA_PROGRAMS_LOCK_KEY}"
    "    THEN 'the schema programs'' lock (another run of them holds it)'"
    "   WHEN w.locktype = 'advisory' AND w.objsubid = 1"
    f"    AND ((w.classid::bigint << 32) | w.objid::bigint) = {DATABASE_CREATION_LOCK_KEY}"
    "    THEN 'the database creation lock (another first set-up holds it)'"
    "   ELSE 'a lock (' || w.locktype || ')' END,"
    "  r.pid, coalesce(a.usename, x.owner::text), a.application_name, host(a.client_addr),"
    "  coalesce(a.state, CASE WHEN x.gid IS NOT NULL THEN 'prepared' END),"
    "  extract(epoch FROM now() - coalesce(a.xact_start, x.prepared))::bigint, x.gid, x.database"
    " FROM waiter w"
    " CROSS JOIN LATERAL (SELECT pid FROM ranked"
    "  ORDER BY holds AND NOT waits DESC, holds DESC, depth, pid LIMIT 1) r"
    " LEFT JOIN pg_stat_activity a ON a.pid = r.pid"
    # A prepared transaction has no session: pg_blocking_pids names it 0.
    " LEFT JOIN LATERAL (SELECT p.gid, p.owner, p.prepared, p.database FROM pg_prepared_xacts p"
    "  JOIN pg_locks t ON t.locktype = 'transactionid' AND t.transactionid = p.transaction"
    "   AND t.pid IS NULL"
    "  JOIN pg_locks g ON g.pid IS NULL AND g.granted AND g.virtualtransaction = t.virtualtransaction"
    f"  WHERE r.pid = 0 AND {_SAME_OBJECT} ORDER BY p.prepared LIMIT 1) x ON true")


def _quoted(gid):
    return "'" + gid.replace("'", "''") + "'"


def _field(row, i):
    return row[i] if len(row) > i else ""


def aged(row, seconds):
    """row as it reads seconds after it was asked: the holder's transaction
    open that much longer. The holder is asked as the wait begins, and said
    once the wait has failed, as the core says it."""
    if len(row) < 7 or not row[6].isdigit() or seconds <= 0:
        return row
    return row[:6] + [str(int(row[6]) + int(seconds + 0.5))] + row[7:]


def holder_text(row):
    """"relation setup.config, which session 4242 holds (user ..., ...)" of
    a row of HOLDER_QUERY, or "..., which the prepared transaction 'x'
    holds (...)"; "" for an empty or short row, where none was seen."""
    if len(row) < 7 or not row[1]:
        return ""
    about = [label.format(value) for label, value in (
        ("user {}", row[2]), ('application "{}"', row[3]), ("from {}", row[4]), ("state {}", row[5]),
        ("its transaction open for {} s", row[6]), ("in database {}", _field(row, 8))) if value]
    gid = _field(row, 7)
    words = (f"{row[0]}, which the prepared transaction {_quoted(gid)} holds" if gid
             else f"{row[0]}, which session {row[1]} holds")
    return words + (f" ({', '.join(about)})" if about else "")


def wait_failure_text(error, lock_wait, row):
    """What a statement that ran out of its lock_timeout (lock_wait, as the
    server writes it: "30s") waited for, with what the operator can do."""
    seen = holder_text(row)
    if not seen:
        return f"{error} (lock_timeout {lock_wait}); the session that holds the lock was not seen"
    gid = _field(row, 7)
    if gid:
        return (f"waited {lock_wait} (lock_timeout) for {seen}; end that prepared transaction (ROLLBACK PREPARED "
                f"{_quoted(gid)} in the database {_field(row, 8)}, or COMMIT PREPARED {_quoted(gid)} to keep its "
                "work), then start again")
    return (f"waited {lock_wait} (lock_timeout) for {seen}; end that session (SELECT pg_terminate_backend({row[1]})) "
            "or let it finish, then start again")
