#pragma once
// A throwaway PostgreSQL 15 server for tests: its own folder under the temp
// directory, a free loopback port, password login over TCP on 127.0.0.1, and
// everything removed when it stops. When the tests run as root, initdb and
// pg_ctl run as the unprivileged account "postgres" (VRK_PG_ACCOUNT names
// another) and the folder belongs to that account.
//
//   test::PgCluster pg;
//   ASSERT_TRUE(pg.start()) << pg.lastError();
//   ASSERT_TRUE(pg.createDatabase("t1"));
//   ASSERT_TRUE(pg.runSqlFile("t1", schemaPath));
//   QVariantMap record = pg.connectionRecord("t1");   // host, port, user, password, dbname, ...
//
// One cluster per test program is usual; register the environment once and
// reach the cluster from any test:
//
//   static auto *const pgEnv = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);
//   test::PgClusterEnvironment::cluster().exec("postgres", "SELECT 1");
//
// Start such a program as one CTest entry (vrk_test ... WHOLE LABELS pg).
//
// The cluster ends with the test process however that ends: a watchdog
// stops it when the process is gone (server_watchdog.h), and start() first
// stops and removes the clusters of test processes that no longer run
// (server_folder.h), should a watchdog have been killed too.
// Thread safety: start and stop from one thread; the query helpers open a
// connection per call and may run from any thread.

#include "support/server_folder.h"
#include "support/server_watchdog.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>


namespace test {

class PgCluster
{
public:
    PgCluster();
    ~PgCluster();   // stops the server and removes the folder

    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // initdb, configure, pg_ctl start; retries with another port when the
    // chosen one was taken meanwhile. False with lastError() on failure.
    bool start();
    void stop();
    bool isRunning() const { return m_running; }
    QString lastError() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return m_port; }
    QString user() const { return QStringLiteral("vrk_test"); }   // superuser
    QString password() const { return m_password; }
    QString folder() const;            // the cluster's private folder
    QString dataDirectory() const;     // <folder>/data
    QString binDirectory() const { return m_binDir; }

    // The connection record the database module and services take.
    QVariantMap connectionRecord(const QString &dbname) const;

    bool createDatabase(const QString &name);
    // Runs one or more statements (no psql meta-commands) in one call.
    bool exec(const QString &dbname, const QString &sql);
    bool runSqlFile(const QString &dbname, const QString &path);
    // Rows of a query as text, SQL NULL as a null QString; empty on failure.
    QVector<QStringList> query(const QString &dbname, const QString &sql);
    // PostgreSQL's own pg_dump and pg_restore over TCP as user(), in the
    // custom format: the whole database into file, and back over what is
    // there (--clean --if-exists), as an operator restores a backup. They
    // run as the test process, which owns file.
    bool dump(const QString &dbname, const QString &file);
    bool restore(const QString &dbname, const QString &file);

private:
    bool runTool(const QString &tool, const QStringList &arguments, QString *output);
    bool runClient(const QString &tool, const QStringList &arguments);
    bool runAsAccount(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                      QString *output);
    bool startOnce();
    void stopAbandoned(const QString &left);

    ServerFolder m_folder;
    ServerWatchdog m_watchdog;
    QString m_binDir;
    QString m_password;
    int m_port = 0;
    bool m_running = false;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
    bool m_dropPrivileges = false;
    void setError(const QString &error);

    mutable QMutex m_errorMutex;
    QString m_error;
};

// Starts one cluster for the whole test program and stops it at the end.
class PgClusterEnvironment : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;
    static PgCluster &cluster();
};

} // namespace test
