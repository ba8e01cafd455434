#include "core/postgres/lockwatch.h"

#include <QStringList>
#include <QVector>

namespace vrk::core {

namespace {

// How often a statement that waits is looked at from the watching connection.
constexpr int kWatchPeriodMs = 100;

} // namespace

LockWatch::LockWatch(PgConnection &watched) : m_watched(watched)
{
    m_watched.setWhileWaiting([this] { look(); }, kWatchPeriodMs);
}

LockWatch::~LockWatch()
{
    m_watched.setWhileWaiting({}, kWatchPeriodMs);
}

void LockWatch::reset()
{
    m_seen.clear();
    m_holder.clear();
}

void LockWatch::look()
{
    if (!m_watch.isOpen()) {
        // One try: a server with no connection left has none for this either.
        if (m_triedToOpen)
            return;
        m_triedToOpen = true;
        QString ignored;
        if (!m_watch.openLike(m_watched, ignored))
            return;
    }
    QVector<QStringList> rows;
    QString error;
    if (!m_watch.query(QStringLiteral(
                           "SELECT CASE w.locktype WHEN 'relation' THEN 'relation ' || w.relation::regclass::text"
                           "   WHEN 'advisory' THEN 'the schema programs'' lock (another run of them holds it)'"
                           "   ELSE 'a lock (' || w.locktype || ')' END,"
                           " b.pid, a.usename, a.application_name, host(a.client_addr), a.state,"
                           " extract(epoch FROM now() - a.xact_start)::bigint"
                           " FROM pg_locks w"
                           " CROSS JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS b(pid)"
                           " LEFT JOIN pg_stat_activity a ON a.pid = b.pid"
                           " WHERE w.pid = $1::integer AND NOT w.granted"
                           " ORDER BY b.pid LIMIT 1"),
                       {QString::number(m_watched.backendPid())}, rows, error)
        || rows.isEmpty())
        return;
    const QStringList &row = rows.first();
    QStringList about;
    const auto add = [&](const QString &label, const QString &value) {
        if (!value.isEmpty())
            about << label.arg(value);
    };
    add(QStringLiteral("user %1"), row.value(2));
    add(QStringLiteral("application \"%1\""), row.value(3));
    add(QStringLiteral("from %1"), row.value(4));
    add(QStringLiteral("state %1"), row.value(5));
    add(QStringLiteral("its transaction open for %1 s"), row.value(6));
    m_seen = QStringLiteral("%1, which session %2 holds").arg(row.value(0), row.value(1));
    if (!about.isEmpty())
        m_seen += QStringLiteral(" (%1)").arg(about.join(QStringLiteral(", ")));
    m_holder = row.value(1);
}

bool boundLockWait(PgConnection &db, int fallbackMs, QString &effective, QString &error)
{
    QVector<QStringList> rows;
    const QString read = QStringLiteral("SELECT current_setting('lock_timeout')");
    if (!db.query(read, {}, rows, error)) {
        error = QStringLiteral("the server's settings could not be read: %1").arg(error);
        return false;
    }
    if (rows.value(0).value(0) == QLatin1String("0")) {
        if (!db.exec(QStringLiteral("SET lock_timeout = '%1ms'").arg(qMax(1, fallbackMs)), error)) {
            error = QStringLiteral("lock_timeout could not be set: %1").arg(error);
            return false;
        }
        if (!db.query(read, {}, rows, error)) {
            error = QStringLiteral("the server's settings could not be read: %1").arg(error);
            return false;
        }
    }
    effective = rows.value(0).value(0);
    return true;
}

bool isLockTimeout(const PgConnection &db)
{
    return db.lastSqlState() == QLatin1String("55P03");
}

QString lockWaitFailure(const QString &error, const QString &lockWait, const LockWatch &watch)
{
    if (watch.seen().isEmpty())
        return QStringLiteral("%1 (lock_timeout %2); the session that holds the lock was not seen")
            .arg(error, lockWait);
    return QStringLiteral("waited %1 (lock_timeout) for %2; end that session (SELECT pg_terminate_backend(%3)) or let "
                          "it finish, then start again")
        .arg(lockWait, watch.seen(), watch.holder());
}

} // namespace vrk::core
