#pragma once
// One libpq connection, closed when the object goes: the schema programs'
// and the core's schema check. Parameters are passed as a list (never as a
// connection string), values as bound parameters, identifiers through
// quoteIdentifier.
//
//   vrk::core::PgConnection db;
//   db.setStopRequest(&stop);                  // optional: a stop ends any wait
//   QString error;
//   if (!db.open(info, info.dbname, error)) fail(error);
//   QVector<QStringList> rows;
//   db.query("SELECT 1 FROM pg_database WHERE datname = $1", {name}, rows, error);
//
// The log-in has a time limit (setConnectTimeoutMs), and a stop request
// ends it and every wait for a statement's answer at once: a statement
// under way is cancelled on the server, the connection closed and the call
// fails with stopped() true. Error texts are the server's and libpq's; they
// never hold the password. Server notices are dropped, so "already exists,
// skipping" never reaches a program's error output.
// Thread safety: one thread per object; the stop request from any thread.

#include "core/postgres/postgresinfo.h"
#include "platform/postgres/connecttimeout.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

struct pg_conn;

namespace vrk::platform {
class StopRequest;
}

namespace vrk::core {

class PgConnection
{
public:
    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // Before open: how long the log-in may take, the application name the
    // server shows for the session, and the stop that ends every wait (not
    // owned; must outlive the object; null: none).
    void setConnectTimeoutMs(int ms) { m_connectTimeoutMs = ms; }
    void setApplicationName(const QString &name) { m_applicationName = name; }
    void setStopRequest(platform::StopRequest *stop) { m_stop = stop; }

    // Connects to database on the record's server as the record's user. A
    // local record goes only to its proven socket folder (clusterconnection.h):
    // one whose host is not that folder is refused before anything is sent.
    bool open(const PostgresInfo &info, const QString &database, QString &error);
    // A second connection to where other went, as other's account, with
    // other's time limit, application name and stop.
    bool openLike(const PgConnection &other, QString &error);
    void close();
    bool isOpen() const { return m_conn != nullptr; }
    // Whether the last call ended on the stop request.
    bool stopped() const { return m_stopped; }
    // Whether the last open ran out of its time limit without an answer.
    bool timedOut() const { return m_timedOut; }

    // Runs one or more statements without parameters.
    bool exec(const QString &sql, QString &error);
    // Runs one statement with text parameters $1..$n; rows as text, SQL NULL
    // as a null QString.
    bool query(const QString &sql, const QStringList &params, QVector<QStringList> &rows, QString &error);
    // Ends the transaction under way; lastSqlState() still tells why the
    // statement before it failed.
    void rollback();
    // The name as a quoted SQL identifier; empty when it cannot be quoted.
    QString quoteIdentifier(const QString &name) const;
    // The SQLSTATE of the last failed exec or query ("42P04"); empty when it
    // succeeded or failed before reaching the server.
    QString lastSqlState() const { return m_sqlState; }

    // Called every periodMs while a statement waits for the server's
    // answer, with how long it has waited, so that a second connection can
    // look at what this one waits for; an empty function calls nothing.
    void setWhileWaiting(std::function<void(int waitedMs)> whileWaiting, int periodMs);

    // The server process of this connection (for pg_locks and
    // pg_blocking_pids); 0 when not connected.
    int backendPid() const;
    // Where the connection went; empty or 0 when not connected.
    QString database() const;
    QString host() const;
    int port() const;

private:
    QString lastError() const;
    // Sends through send(), waits for every result and keeps the last one
    // that holds rows; false with error at the first that failed.
    bool run(const std::function<int()> &send, QVector<QStringList> *rows, QString &error);
    // Asks the server to cancel what the connection runs, and closes it.
    void cancelAndClose();

    pg_conn *m_conn = nullptr;
    QString m_sqlState;
    PostgresInfo m_info;
    QString m_database;
    std::function<void(int waitedMs)> m_whileWaiting;
    int m_waitPeriodMs = 100;
    int m_connectTimeoutMs = platform::kPostgresConnectTimeoutSeconds * 1000;
    QString m_applicationName = QStringLiteral("quorvex-schema");
    platform::StopRequest *m_stop = nullptr;
    bool m_stopped = false;
    bool m_timedOut = false;
};

} // namespace vrk::core
