/*
 * Wraps one libpq connection: open builds a keyword/value parameter list and connects, and exec
 * and query send statements through run. run waits on the socket itself, calling the whileWaiting
 * callback after each period with no input, then drains every result. It keeps the first failure's
 * message and SQLSTATE, or on success the rows of the last result that returned tuples. open
 * stores the PostgresInfo and database name only once connected, so openLike can reconnect with
 * the same account. The accessors return empty or 0 while closed.
 */
#include "tools/migrate_db/pgconnection.h"

#include "platform/postgres/connecttimeout.h"
#include "platform/system/socketinput.h"

#include <libpq-fe.h>

#include <vector>

namespace vrk::tools {

namespace {

// Installed as the notice processor, so server notices are discarded instead of reaching libpq's
// default printing to stderr.
void dropNotice(void *, const char *) {}

QString resultError(const PGresult *result)
{
    return QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
}

QString sqlState(const PGresult *result)
{
    return result ? QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE)) : QString();
}

bool succeeded(const PGresult *result)
{
    const ExecStatusType status = PQresultStatus(result);
    // PGRES_EMPTY_QUERY counts as success, so a blank statement string is not an error.
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

} // namespace

PgConnection::~PgConnection()
{
    close();
}

bool PgConnection::open(const core::PostgresInfo &info, const QString &database, QString &error)
{
    // Any previous connection is dropped first, so a failed open leaves the object closed.
    close();
    const QByteArray host = info.host.toUtf8();
    const QByteArray port = QByteArray::number(info.port);
    const QByteArray user = info.user.toUtf8();
    const QByteArray password = info.password.toUtf8();
    // These byte arrays must outlive PQconnectdbParams, since keys and values hold only pointers
    // into them.
    const QByteArray dbname = database.toUtf8();

    std::vector<const char *> keys;
    std::vector<const char *> values;
    const auto add = [&](const char *key, const char *value) {
        keys.push_back(key);
        values.push_back(value);
    };
    // An empty host or a non-positive port is left out, leaving libpq to its own defaults.
    if (!host.isEmpty())
        add("host", host.constData());
    if (info.port > 0)
        add("port", port.constData());
    add("user", user.constData());
    add("password", password.constData());
    add("dbname", dbname.constData());
    // A server that accepts and never answers must not hold the program.
    const QByteArray connectTimeout = QByteArray::number(platform::kPostgresConnectTimeoutSeconds);
    add("connect_timeout", connectTimeout.constData());
    add("client_encoding", "UTF8");
    add("application_name", "quorvex-schema");
    // Both arrays end with a null entry, the terminator PQconnectdbParams expects.
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // expand_dbname 0: the database name is a name, never a connection string.
    m_conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
        // A null handle means libpq could not allocate one; otherwise the connection's error text
        // is read before close frees it.
        error = m_conn ? lastError() : QStringLiteral("out of memory");
        close();
        return false;
    }
    PQsetNoticeProcessor(m_conn, dropNotice, nullptr);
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
    return open(other.m_info, other.m_database, error);
}

void PgConnection::close()
{
    if (m_conn) {
        PQfinish(m_conn);
        m_conn = nullptr;
    }
}

void PgConnection::setWhileWaiting(std::function<void()> whileWaiting, int periodMs)
{
    m_whileWaiting = std::move(whileWaiting);
    // Periods below 1 ms are raised to 1 (0 or -5 become 1), so waitForInput always gets a
    // positive timeout.
    m_waitPeriodMs = qMax(1, periodMs);
}

bool PgConnection::run(const std::function<int()> &send, QVector<QStringList> *rows, QString &error)
{
    m_sqlState.clear();
    if (rows)
        rows->clear();
    if (!m_conn) {
        error = QStringLiteral("not connected");
        return false;
    }
    // send returns libpq's 1 or 0; 0 means nothing reached the server, so m_sqlState stays empty.
    if (!send()) {
        error = lastError();
        return false;
    }
    // Waiting here rather than in libpq leaves room to look, from another
    // connection, at a lock this one waits for. One result a statement, and
    // each is waited for so; the server stops at the first that fails.
    const int socket = PQsocket(m_conn);
    bool ok = true;
    for (;;) {
        bool connectionOk = true;
        while (PQisBusy(m_conn)) {
            if (!platform::waitForInput(socket, m_waitPeriodMs)) {
                if (m_whileWaiting)
                    m_whileWaiting();
                continue;
            }
            if (!PQconsumeInput(m_conn)) {
                connectionOk = false;
                break;
            }
        }
        if (!connectionOk) {
            // Only the first error is kept, so a later connection loss does not overwrite a failed
            // statement's message.
            if (ok)
                error = lastError();
            ok = false;
            break;
        }
        PGresult *result = PQgetResult(m_conn);
        // A null result means every result of the sent text has been read; libpq accepts no new
        // query before that.
        if (!result)
            break;
        // After the first failure, later results are still drained and cleared but neither
        // reported nor collected.
        if (ok && !succeeded(result)) {
            ok = false;
            error = resultError(result);
            m_sqlState = sqlState(result);
        } else if (ok && rows && PQresultStatus(result) == PGRES_TUPLES_OK) {
            // Each tuples result replaces the rows, so for "SELECT 1; SELECT 2" only the second's
            // row remains.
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
        // A null QString is sent as SQL NULL, an empty one as ''. The reserve keeps bytes from
        // reallocating, so the pointers taken from back() stay valid.
        values.push_back(param.isNull() ? nullptr : bytes.back().constData());
    }
    return run(
        [&] {
            // Null types, lengths and formats send every parameter as text with server-inferred
            // types; the final 0 asks for text results.
            return PQsendQueryParams(m_conn, text.constData(), int(values.size()), nullptr, values.data(), nullptr,
                                     nullptr, 0);
        },
        &rows, error);
}

void PgConnection::rollback()
{
    // The ROLLBACK's own exec clears m_sqlState, so the failed statement's code is saved and
    // restored; the ROLLBACK's error is ignored.
    const QString failedState = m_sqlState;
    QString ignored;
    exec(QStringLiteral("ROLLBACK"), ignored);
    m_sqlState = failedState;
}

QString PgConnection::quoteIdentifier(const QString &name) const
{
    // A closed connection, an empty name or one containing NUL yields an empty string instead of a
    // quoted one.
    if (!m_conn || name.isEmpty() || name.contains(QChar(0)))
        return QString();
    const QByteArray bytes = name.toUtf8();
    char *quoted = PQescapeIdentifier(m_conn, bytes.constData(), size_t(bytes.size()));
    if (!quoted)
        return QString();
    const QString result = QString::fromUtf8(quoted);
    // The escaped text is allocated by libpq and must be freed with PQfreemem once copied.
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
    return m_conn ? QString::fromUtf8(PQport(m_conn)).toInt() : 0;
}

QString PgConnection::lastError() const
{
    return QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
}

} // namespace vrk::tools
