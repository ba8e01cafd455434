#pragma once
// One libpq connection of the schema programs, closed when the object goes.
// Parameters are passed as a list (never as a connection string), values as
// bound parameters, identifiers through quoteIdentifier.
//
//   vrk::tools::PgConnection db;
//   QString error;
//   if (!db.open(info, info.dbname, error)) fail(error);
//   QVector<QStringList> rows;
//   db.query("SELECT 1 FROM pg_database WHERE datname = $1", {name}, rows, error);
//
// Error texts are the server's and libpq's; they never hold the password.
// Server notices are dropped, so "already exists, skipping" never reaches
// the program's error output. Thread safety: one thread per object.

#include "core/postgres/postgresinfo.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

struct pg_conn;

namespace vrk::tools {

class PgConnection
{
public:
    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // Connects to database on the record's server as the record's user.
    bool open(const core::PostgresInfo &info, const QString &database, QString &error);
    // A second connection to where other went, as other's account.
    bool openLike(const PgConnection &other, QString &error);
    void close();
    bool isOpen() const { return m_conn != nullptr; }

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
    // answer, so that a second connection can look at what this one waits
    // for; an empty function calls nothing.
    void setWhileWaiting(std::function<void()> whileWaiting, int periodMs);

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

    pg_conn *m_conn = nullptr;
    QString m_sqlState;
    core::PostgresInfo m_info;
    QString m_database;
    std::function<void()> m_whileWaiting;
    int m_waitPeriodMs = 100;
};

} // namespace vrk::tools
