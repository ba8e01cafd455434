#pragma once
// A session of the test's own on the shared cluster that has run its
// statements and keeps its transaction, and the locks it took, until it
// goes or is let go: what a core meets in its start or its stop. Its
// application name, "lock-holder", tells it from the core's sessions. A
// target that includes it links libpq and adds its include folder.
//
//   coreprogram::Holder holder(dbname, "BEGIN; LOCK TABLE setup.config IN ACCESS EXCLUSIVE MODE");
//   ASSERT_TRUE(holder.ok()) << holder.error().toStdString();
//   ...
//   ASSERT_TRUE(holder.run("ROLLBACK"));

#include "installation.h"

#include <libpq-fe.h>

namespace coreprogram {

class Holder
{
public:
    Holder(const QString &dbname, const char *sql)
    {
        const QByteArray host = pg().host().toUtf8(), port = QByteArray::number(pg().port()),
                         user = pg().user().toUtf8(), password = pg().password().toUtf8(), db = dbname.toUtf8();
        const char *keys[] = {"host", "port", "user", "password", "dbname", "application_name", nullptr};
        const char *values[] = {host, port, user, password, db, "lock-holder", nullptr};
        m_connection = PQconnectdbParams(keys, values, 0);
        m_ok = run(sql);
    }
    ~Holder() { PQfinish(m_connection); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    // Whether the statements it was made with ran, and why not.
    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    QString pid() const { return QString::number(PQbackendPID(m_connection)); }
    bool holding() const { return PQtransactionStatus(m_connection) == PQTRANS_INTRANS; }

    bool run(const char *sql)
    {
        PGresult *result = PQexec(m_connection, sql);
        const ExecStatusType status = PQresultStatus(result);
        m_error = QString::fromUtf8(PQresultErrorMessage(result));
        PQclear(result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

private:
    PGconn *m_connection = nullptr;
    bool m_ok = false;
    QString m_error;
};

} // namespace coreprogram
