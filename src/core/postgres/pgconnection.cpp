/*
 * Wraps one libpq connection. open refuses a record that mayLogIn rejects, then logs in through
 * the platform log-in with the set time limit, application name and stop request. exec, query and
 * rollback all go through run, which sends without blocking and waits on the socket itself, so a
 * stop can cancel the statement on the server and the while-waiting callback can fire every
 * period. Each call resets the flags and the SQLSTATE it reports, so stopped(), timedOut() and
 * lastSqlState() describe only the latest call.
 */
#include "core/postgres/pgconnection.h"

#include "core/postgres/clusterconnection.h"

#include "platform/postgres/postgreslogin.h"
#include "platform/postgres/statementcancel.h"
#include "platform/system/socketinput.h"
#include "platform/system/stoprequest.h"

#include <QElapsedTimer>

#include <libpq-fe.h>

#include <limits>
#include <vector>

namespace vrk::core {

namespace {

// Installed as the notice processor so that server notices are discarded rather than printed.
void dropNotice(void *, const char *) {}

QString resultError(const PGresult *result)
{
    return QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
}

// A result without a SQLSTATE field gives an empty string.
QString sqlState(const PGresult *result)
{
    return result ? QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE)) : QString();
}

// PGRES_EMPTY_QUERY counts as success, so a blank or comment-only statement does not fail the
// call.
bool succeeded(const PGresult *result)
{
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

} // namespace

PgConnection::~PgConnection()
{
    close();
}

bool PgConnection::open(const PostgresInfo &info, const QString &database, QString &error)
{
    // Closing first means reopening the same object releases the earlier connection.
    close();
    m_stopped = false;
    m_timedOut = false;
    if (!mayLogIn(info, error))
        return false;
    const platform::PostgresLogin login{info.host, info.port, info.user, info.password, database};
    platform::PostgresLoginResult result;
    m_conn = platform::openPostgresConnection(login, m_applicationName, m_connectTimeoutMs, m_stop, result);
    if (!m_conn) {
        // Only Stopped sets stopped() and only NoAnswer sets timedOut(); any other failure leaves
        // both false.
        m_stopped = result.outcome == platform::PostgresLoginResult::Outcome::Stopped;
        m_timedOut = result.outcome == platform::PostgresLoginResult::Outcome::NoAnswer;
        error = result.error;
        return false;
    }
    PQsetNoticeProcessor(m_conn, dropNotice, nullptr);
    // Kept only after a successful log-in, so openLike repeats a connection that worked.
    m_info = info;
    m_database = database;
    return true;
}

bool PgConnection::openLike(const PgConnection &other, QString &error)
{
    if (!other.isOpen()) {
        error = QStringLiteral("not connected");
        return false;
    }
    m_connectTimeoutMs = other.m_connectTimeoutMs;
    m_applicationName = other.m_applicationName;
    // The stop pointer is shared, so one stop request ends the waits of both connections.
    m_stop = other.m_stop;
    return open(other.m_info, other.m_database, error);
}

void PgConnection::close()
{
    if (m_conn) {
        PQfinish(m_conn);
        m_conn = nullptr;
    }
}

void PgConnection::cancelAndClose()
{
    // The cancel needs the live connection, so it must be sent before close() frees it.
    platform::cancelStatement(m_conn);
    close();
}

void PgConnection::setWhileWaiting(std::function<void(int waitedMs)> whileWaiting, int periodMs)
{
    m_whileWaiting = std::move(whileWaiting);
    // Clamped so that a zero or negative period never reaches the socket wait.
    m_waitPeriodMs = qMax(1, periodMs);
}

bool PgConnection::run(const std::function<int()> &send, QVector<QStringList> *rows, QString &error)
{
    m_sqlState.clear();
    m_stopped = false;
    if (rows)
        rows->clear();
    // A stop that was already requested fails the call before anything is sent, with stopped()
    // true.
    if (m_stop && m_stop->isRequested()) {
        m_stopped = true;
        error = QStringLiteral("stopped");
        return false;
    }
    if (!m_conn) {
        error = QStringLiteral("not connected");
        return false;
    }
    if (!send()) {
        error = lastError();
        return false;
    }
    // Waiting here rather than in libpq leaves room to look, from another
    // connection, at a lock this one waits for, and to end the wait on a
    // stop. One result a statement, and each is waited for so; the server
    // stops at the first that fails.
    const int socket = PQsocket(m_conn);
    QElapsedTimer waited;
    waited.start();
    bool ok = true;
    // Results are drained until PQgetResult returns null. The error comes from the first failure
    // only, and later results are still read so the connection ends idle.
    for (;;) {
        bool connectionOk = true;
        while (PQisBusy(m_conn)) {
            bool input = false;
            if (m_stop) {
                const platform::WakeupEvent::Result waited =
                    m_stop->wait(socket, platform::WakeupEvent::Direction::Read, m_waitPeriodMs);
                if (waited == platform::WakeupEvent::Result::Woken) {
                    // After a stop the object is closed, and it must be opened again before
                    // further use.
                    cancelAndClose();
                    m_stopped = true;
                    error = QStringLiteral("stopped");
                    if (rows)
                        rows->clear();
                    return false;
                }
                input = waited == platform::WakeupEvent::Result::Ready;
            } else {
                input = platform::waitForInput(socket, m_waitPeriodMs);
            }
            // On a period with no input, the callback gets the milliseconds since the send, capped
            // at int's maximum. With a 100 ms period and a 350 ms lock wait, it fires at about
            // 100, 200 and 300.
            if (!input) {
                if (m_whileWaiting)
                    m_whileWaiting(int(qMin<qint64>(waited.elapsed(), std::numeric_limits<int>::max())));
                continue;
            }
            // A false return means the connection broke. Its message is kept only if no statement
            // had already failed.
            if (!PQconsumeInput(m_conn)) {
                connectionOk = false;
                break;
            }
        }
        if (!connectionOk) {
            if (ok)
                error = lastError();
            ok = false;
            break;
        }
        PGresult *result = PQgetResult(m_conn);
        if (!result)
            break;
        if (ok && !succeeded(result)) {
            ok = false;
            error = resultError(result);
            m_sqlState = sqlState(result);
        } else if (ok && rows && PQresultStatus(result) == PGRES_TUPLES_OK) {
            // Cleared for each result, so "SELECT 1; SELECT 2" leaves only SELECT 2's row.
            rows->clear();
            const int columns = PQnfields(result);
            for (int row = 0; row < PQntuples(result); ++row) {
                QStringList line;
                for (int column = 0; column < columns; ++column)
                    line << (PQgetisnull(result, row, column) ? QString()
                                                               : QString::fromUtf8(PQgetvalue(result, row, column)));
                *rows << line;
            }
        }
        PQclear(result);
    }
    // On failure the rows are emptied, so a caller never sees partial data.
    if (!ok && rows)
        rows->clear();
    return ok;
}

bool PgConnection::exec(const QString &sql, QString &error)
{
    const QByteArray text = sql.toUtf8();
    return run([&] { return PQsendQuery(m_conn, text.constData()); }, nullptr, error);
}

bool PgConnection::query(const QString &sql, const QStringList &params, QVector<QStringList> &rows,
                         QString &error)
{
    const QByteArray text = sql.toUtf8();
    std::vector<QByteArray> bytes;
    bytes.reserve(size_t(params.size()));
    std::vector<const char *> values;
    for (const QString &param : params) {
        bytes.push_back(param.toUtf8());
        // A null QString becomes a null pointer, which is SQL NULL, while an empty one becomes ''.
        // The reserve keeps bytes from reallocating, so earlier constData pointers stay valid.
        values.push_back(param.isNull() ? nullptr : bytes.back().constData());
    }
    return run(
        [&] {
            // Null types let the server infer them; null lengths and formats plus result format 0
            // mean text throughout.
            return PQsendQueryParams(m_conn, text.constData(), int(values.size()), nullptr, values.data(), nullptr,
                                     nullptr, 0);
        },
        &rows, error);
}

void PgConnection::rollback()
{
    // The ROLLBACK's own exec clears m_sqlState, so it is saved and restored for lastSqlState().
    const QString failedState = m_sqlState;
    QString ignored;
    exec(QStringLiteral("ROLLBACK"), ignored);
    m_sqlState = failedState;
}

QString PgConnection::quoteIdentifier(const QString &name) const
{
    // No connection, an empty name or one holding NUL yields an empty string.
    if (!m_conn || name.isEmpty() || name.contains(QChar(0)))
        return QString();
    const QByteArray bytes = name.toUtf8();
    char *quoted = PQescapeIdentifier(m_conn, bytes.constData(), size_t(bytes.size()));
    if (!quoted)
        return QString();
    const QString result = QString::fromUtf8(quoted);
    // The string libpq allocated is freed only after it has been copied.
    PQfreemem(quoted);
    return result;
}

int PgConnection::backendPid() const
{
    return m_conn ? PQbackendPID(m_conn) : 0;
}

QString PgConnection::database() const
{
    return m_conn ? QString::fromUtf8(PQdb(m_conn)) : QString();
}

QString PgConnection::host() const
{
    return m_conn ? QString::fromUtf8(PQhost(m_conn)) : QString();
}

int PgConnection::port() const
{
    // A port text that is not a number converts to 0.
    return m_conn ? QString::fromUtf8(PQport(m_conn)).toInt() : 0;
}

QString PgConnection::lastError() const
{
    // trimmed() drops libpq's trailing newline.
    return QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
}

} // namespace vrk::core
