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
    void close();
    bool isOpen() const { return m_conn != nullptr; }

    // Runs one or more statements without parameters.
    bool exec(const QString &sql, QString &error);
    // Runs one statement with text parameters $1..$n; rows as text, SQL NULL
    // as a null QString.
    bool query(const QString &sql, const QStringList &params, QVector<QStringList> &rows, QString &error);
    // The name as a quoted SQL identifier; empty when it cannot be quoted.
    QString quoteIdentifier(const QString &name) const;
    // The SQLSTATE of the last failed exec or query ("42P04"); empty when it
    // succeeded or failed before reaching the server.
    QString lastSqlState() const { return m_sqlState; }

private:
    QString lastError() const;

    pg_conn *m_conn = nullptr;
    QString m_sqlState;
};

} // namespace vrk::tools
