#pragma once
// A test with a database of its own on the program's throwaway PostgreSQL,
// the module's schema in it, and the real dbpg module loaded and set up on it
// in an extension manager.
//
//   auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);
//   class StoreTest : public test::PgDbpgFixture
//   {
//   protected:
//       StoreTest() : PgDbpgFixture(QStringLiteral("store")) {} // databases store_1, store_2, ...
//   };
//   TEST_F(StoreTest, Puts) { store.setup(&manager); ... pg().query(dbname, "SELECT ...") ... }
//
// The program defines VRK_INSTALL_ROOT (the build folder, whose extensions/
// holds libdbpg.so) and VRK_DBPG_SCHEMA (the module's schema script), and
// runs as one CTest entry (vrk_test ... WHOLE LABELS pg).
//
// cutListener() and allowListenerBack() bracket a time in which the module's
// events are lost, as when its listening connection drops; stallListener()
// one in which they are held back without a word, as when its server
// process stops or a firewall drops the idle connection.

#include "common/extension/extensionmanager.h"
#include "support/pg_cluster.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QString>
#include <QVariantMap>

#include <csignal>
#include <memory>

namespace test {

class PgDbpgFixture : public ::testing::Test
{
protected:
    explicit PgDbpgFixture(const QString &prefix) : m_prefix(prefix) {}

    void SetUp() override
    {
        // Numbered per program: every test starts from an empty database.
        static int counter = 0;
        dbname = QStringLiteral("%1_%2").arg(m_prefix).arg(++counter);
        ASSERT_TRUE(pg().createDatabase(dbname)) << pg().lastError().toStdString();
        ASSERT_TRUE(pg().runSqlFile(dbname, QStringLiteral(VRK_DBPG_SCHEMA))) << pg().lastError().toStdString();
        manager.setInstallationFolder(QStringLiteral(VRK_INSTALL_ROOT));
        manager.load(QStringLiteral("dbpg"));
        manager.setup(vrk::Extension::ExtensionManager::databaseModulesConfig(pg().connectionRecord(dbname)));
    }

    // Sets other up on this test's database as the instance of that name.
    // The module is one per process: this only registers another instance.
    void setupInstance(vrk::Extension::ExtensionManager &other, const QString &instanceName)
    {
        other.setInstallationFolder(QStringLiteral(VRK_INSTALL_ROOT));
        other.load(QStringLiteral("dbpg"));
        QVariantMap record = pg().connectionRecord(dbname);
        record.insert(QStringLiteral("instance_name"), instanceName);
        other.setup(vrk::Extension::ExtensionManager::databaseModulesConfig(record));
    }

    // Ends the module's listening connection and keeps it from coming back
    // until allowListenerBack(): the database takes no new connection
    // meanwhile, so the module's commands run on the pool's open ones. The
    // notifications sent in between reach no one. False when the listener
    // was not there or did not go.
    bool cutListener()
    {
        const QString where = QStringLiteral("FROM pg_stat_activity WHERE application_name = 'dbpg-listener'"
                                             " AND datname = '%1'")
                                  .arg(dbname);
        if (!pg().exec(QStringLiteral("postgres"),
                       QStringLiteral("ALTER DATABASE \"%1\" ALLOW_CONNECTIONS false").arg(dbname)))
            return false;
        if (pg().query(QStringLiteral("postgres"), QStringLiteral("SELECT pg_terminate_backend(pid) ") + where).size()
            != 1)
            return false;
        const QString count = QStringLiteral("SELECT count(*) ") + where;
        return waitUntil([&] { return pg().query(QStringLiteral("postgres"), count).value(0).value(0) == "0"; });
    }
    bool allowListenerBack()
    {
        return pg().exec(QStringLiteral("postgres"),
                         QStringLiteral("ALTER DATABASE \"%1\" ALLOW_CONNECTIONS true").arg(dbname));
    }

    // Stops the server process of the module's listening connection
    // (SIGSTOP) until the guard goes: the connection stays open and neither
    // delivers nor fails. Null when there is no such process.
    struct Stalled
    {
        qint64 pid;
        ~Stalled() { ::kill(pid_t(pid), SIGCONT); }
    };
    std::unique_ptr<Stalled> stallListener()
    {
        const auto rows = pg().query(QStringLiteral("postgres"),
                                     QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name ="
                                                    " 'dbpg-listener' AND datname = '%1'")
                                         .arg(dbname));
        if (rows.size() != 1 || ::kill(pid_t(rows[0].value(0).toLongLong()), SIGSTOP) != 0)
            return nullptr;
        // Built in place: a temporary's destructor would resume it at once.
        return std::unique_ptr<Stalled>(new Stalled{rows[0].value(0).toLongLong()});
    }

    static PgCluster &pg() { return PgClusterEnvironment::cluster(); }

    QString dbname;
    vrk::Extension::ExtensionManager manager;

private:
    QString m_prefix;
};

} // namespace test
