/*
 * Hooks look into the watched connection's waits, so that every 100 ms of a wait a second
 * connection asks the server who holds the lock; the holder seen last names the lock in a failure,
 * and a report fires once per statement.
 */
#include "core/postgres/lockwatch.h"

#include "platform/postgres/lockholder.h"

#include <QStringList>
#include <QVector>

namespace vrk::core {

namespace {

// How often a statement that waits is looked at from the watching connection.
constexpr int kWatchPeriodMs = 100;

} // namespace

LockWatch::LockWatch(PgConnection &watched) : m_watched(watched)
{
    // The connection calls look with the milliseconds waited so far.
    m_watched.setWhileWaiting([this](int waitedMs) { look(waitedMs); }, kWatchPeriodMs);
}

LockWatch::~LockWatch()
{
    // An empty callback leaves the connection nothing that captures this.
    m_watched.setWhileWaiting({}, kWatchPeriodMs);
}

void LockWatch::reportWaits(const QString &lockWait, Report report)
{
    m_report = std::move(report);
    m_reportAfterMs = platform::lockWaitReportAfterMs(lockWait);
}

void LockWatch::reset()
{
    m_lockHolder = platform::LockHolder();
    m_reported = false;
}

void LockWatch::look(int waitedMs)
{
    // A wait shorter than the last one seen is another statement's.
    if (waitedMs < m_lastWaitedMs)
        m_reported = false;
    m_lastWaitedMs = waitedMs;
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
    if (!m_watch.query(platform::lockHolderQuery(), {QString::number(m_watched.backendPid())}, rows, error))
        return;
    // With no rows, value(0) gives an empty row, whose holder is not seen.
    const platform::LockHolder holder = platform::lockHolderFromRow(rows.value(0));
    // What was seen last stays named once the wait has ended.
    if (holder.seen())
        m_lockHolder = holder;
    if (m_report && !m_reported && holder.seen() && waitedMs >= m_reportAfterMs) {
        m_reported = true;
        m_report(holder, waitedMs);
    }
}

bool boundLockWait(PgConnection &db, int fallbackMs, QString &effective, QString &error)
{
    QVector<QStringList> rows;
    const QString read = QStringLiteral("SELECT current_setting('lock_timeout')");
    if (!db.query(read, {}, rows, error)) {
        error = QStringLiteral("the server's settings could not be read: %1").arg(error);
        return false;
    }
    // Only a 0 is replaced, by at least 1 ms since 0 would again mean no limit; the second read
    // gives the value as the server writes it.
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
    return platform::lockWaitFailureText(error, lockWait, watch.lockHolder());
}

} // namespace vrk::core
