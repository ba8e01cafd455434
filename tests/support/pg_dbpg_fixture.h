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

#include "common/extension/extensionmanager.h"
#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <QString>
#include <QVariantMap>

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

    static PgCluster &pg() { return PgClusterEnvironment::cluster(); }

    QString dbname;
    vrk::Extension::ExtensionManager manager;

private:
    QString m_prefix;
};

} // namespace test
