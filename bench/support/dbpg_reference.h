#pragma once
// The throwaway PostgreSQL of the test support for benchmarks that hold the
// real dbpg module against the same statements sent over libpq: the cluster
// with one database holding the module's schema, the module set up on it,
// and the libpq connection of the reference side.
//
//   test::PgCluster pg;
//   vrk::Extension::ExtensionManager manager(QStringLiteral(VRK_INSTALL_ROOT));
//   if (!vrk::bench::startCluster(pg, "bench")
//       || !vrk::bench::setupDbpg(manager, pg, "bench", [&] { db.init(&manager); }))
//       return 1;
//   vrk::bench::LibpqConnection reference;
//   if (!reference.open(pg, "bench", &error) || !reference.prepare("one", sql, 1, types, &error)) ...
//
// The program defines VRK_DBPG_SCHEMA (the module's schema script) and links
// the test support's vrk_test_pg. Failures of the two starts are told on
// stderr.

#include "common/extension/extensionmanager.h"
#include "support/pg_cluster.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <libpq-fe.h>

#include <cstdio>
#include <exception>
#include <functional>

namespace vrk::bench {

// Type oids for the prepared statements' parameters.
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;

// Starts the cluster and makes dbname with the module's schema; each of
// databaseSettings ("name = value") is then set on dbname for every later
// connection.
inline bool startCluster(test::PgCluster &pg, const QString &dbname, const QStringList &databaseSettings = {})
{
    bool ok = pg.start() && pg.createDatabase(dbname) && pg.runSqlFile(dbname, QStringLiteral(VRK_DBPG_SCHEMA));
    for (const QString &setting : databaseSettings)
        ok = ok && pg.exec(QStringLiteral("postgres"), QStringLiteral("ALTER DATABASE %1 SET %2").arg(dbname, setting));
    if (!ok)
        std::fprintf(stderr, "PostgreSQL set-up failed: %s\n", qPrintable(pg.lastError()));
    return ok;
}

// Loads the dbpg module into manager and sets it up on dbname, then runs
// build, which constructs what uses the module; false when any of it threw.
inline bool setupDbpg(Extension::ExtensionManager &manager, const test::PgCluster &pg, const QString &dbname,
                      const std::function<void()> &build)
{
    try {
        manager.load(QStringLiteral("dbpg"));
        manager.setup(Extension::ExtensionManager::databaseModulesConfig(pg.connectionRecord(dbname)));
        build();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dbpg set-up failed: %s\n", e.what());
        return false;
    }
    return true;
}

// One libpq connection to a database of the cluster, for the reference side.
class LibpqConnection
{
public:
    LibpqConnection() = default;
    LibpqConnection(const LibpqConnection &) = delete;
    LibpqConnection &operator=(const LibpqConnection &) = delete;

    ~LibpqConnection()
    {
        if (m_connection)
            PQfinish(m_connection);
    }

    bool open(const test::PgCluster &pg, const QString &dbname, QString *error)
    {
        const QByteArray host = pg.host().toUtf8();
        const QByteArray port = QByteArray::number(pg.port());
        const QByteArray user = pg.user().toUtf8();
        const QByteArray password = pg.password().toUtf8();
        const QByteArray name = dbname.toUtf8();
        const char *keys[] = {"host", "port", "user", "password", "dbname", nullptr};
        const char *values[] = {host.constData(), port.constData(), user.constData(), password.constData(),
                                name.constData(), nullptr};
        m_connection = PQconnectdbParams(keys, values, 0);
        if (PQstatus(m_connection) != CONNECTION_OK) {
            *error = QString::fromUtf8(PQerrorMessage(m_connection));
            return false;
        }
        return true;
    }

    bool prepare(const char *name, const char *sql, int count, const Oid *types, QString *error)
    {
        PGresult *result = PQprepare(m_connection, name, sql, count, types);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok)
            *error = QString::fromUtf8(PQresultErrorMessage(result));
        PQclear(result);
        return ok;
    }

    PGconn *get() const { return m_connection; }

private:
    PGconn *m_connection = nullptr;
};

} // namespace vrk::bench
