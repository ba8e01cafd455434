// The core pool's package, engine-list, configuration and schema queries on
// the real dbpg module: from another thread, from the pool's own thread, and
// with the pool stopped; and the generated-package hand-over.

#include "core_pool_fixture.h"

#include "common/base/vrkevent.h"
#include "common/log/qstring_printer.h"

#include <gtest/gtest.h>

namespace {

using test::CorePoolFixture;
namespace PackageState = vrk::update::PackageState;

// Gives the shared fixture this suite's name. Every test below uses the pool it provides without
// starting it, and the stopped-pool tests call stop() themselves, so each test begins with the
// pool's thread already running.
class QueriesTest : public CorePoolFixture
{
protected:
    QueriesTest() : CorePoolFixture(QStringLiteral("queries")) {}

    // Sets only the version and leaves every other PackageSpec field at its default. The lookups
    // below can then be told apart by the version they report: 2.0 for the production engine, 3.0
    // for the staging engine and 7.1 for the database.
    static PackageSpec version(const char *v)
    {
        PackageSpec spec;
        spec.version = QString::fromLatin1(v);
        return spec;
    }
};

// Three packages are stored under one engine id. Each case then looks up one kind in one state and
// expects back either the folder that addPackage returned for that record or an empty package.
// Asking for scanner_4_windows in production returns the scanner_3_windows engine record, version
// 2.0. A staging database and a linux id find nothing.
TEST_F(QueriesTest, PackageLookupsAnswerTheRecordInTheStateAsked)
{
    const QString engineProduction =
        addPackage(Kind::Engine, QStringLiteral("scanner_3_windows"), PackageState::Production, version("2.0"));
    const QString engineStaging =
        addPackage(Kind::Engine, QStringLiteral("scanner_3_windows"), PackageState::Staging, version("3.0"));
    const QString databaseProduction =
        addPackage(Kind::Database, QStringLiteral("scanner_3_windows"), PackageState::Production, version("7.1"));

    // One lookup and what it must return. An empty folder marks a lookup that matches no stored
    // record, and its version is then an empty string as well.
    struct Case
    {
        Kind kind;
        const char *engineId;
        int state;
        QString folder; // empty: no package
        const char *version;
    };
    const Case cases[] = {
        {Kind::Engine, "scanner_3_windows", PackageState::Production, engineProduction, "2.0"},
        {Kind::Engine, "scanner_3_windows", PackageState::Staging, engineStaging, "3.0"},
        {Kind::Database, "scanner_3_windows", PackageState::Production, databaseProduction, "7.1"},
        // Any interface version of the engine.
        {Kind::Engine, "scanner_4_windows", PackageState::Production, engineProduction, "2.0"},
        {Kind::Database, "scanner_3_windows", PackageState::Staging, QString(), ""},
        {Kind::Engine, "scanner_3_linux", PackageState::Production, QString(), ""},
    };
    // SCOPED_TRACE tags each failure with its case, because the loop runs every lookup inside one
    // test.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.engineId << " kind " << typeCode(c.kind) << " state " << c.state);
        const QString engineId = QString::fromLatin1(c.engineId);
        // The kind picks the method: engine lookups and database lookups use separate calls with
        // the same arguments.
        const vrk::update::Package got = c.kind == Kind::Engine ? pool->getEnginePackage(engineId, c.state)
                                                                : pool->getDatabasePackage(engineId, c.state);
        EXPECT_EQ(got.folder, c.folder);
        EXPECT_EQ(got.version, QString::fromLatin1(c.version));
        // A miss returns a default record with an empty engine id. A hit carries the stored id,
        // even when the caller asked with another interface version, together with the state that
        // was asked for and the name shared by the packages here.
        if (c.folder.isEmpty()) {
            EXPECT_TRUE(got.engineId.isEmpty());
        } else {
            EXPECT_EQ(got.engineId, QStringLiteral("scanner_3_windows"));
            EXPECT_EQ(got.state, c.state);
            EXPECT_EQ(got.name, QStringLiteral("Scanner"));
        }
    }
}

// None of the expected values match what a stopped pool answers: an empty record, an empty list
// and "invalid". So a correct match shows that each call ran on the pool's thread and read the
// database there.
TEST_F(QueriesTest, OnThePoolsThreadTheCallsRunDirectly)
{
    // A blocking queued call to its own thread would never run, leaving the
    // initial answers.
    const QString folder =
        addPackage(Kind::Engine, QStringLiteral("scanner_3_windows"), PackageState::Production, version("2.0"));
    addPackage(Kind::Database, QStringLiteral("scanner_3_windows"), PackageState::Production, version("7.1"));
    vrk::update::Package engine;
    vrk::update::Package database;
    QStringList available;
    QPair<QString, QString> configuration;
    // The locals are captured by reference and read after onPool returns, so the checks rely on
    // onPool returning only after the lambda has run.
    onPool([&] {
        engine = pool->getEnginePackage(QStringLiteral("scanner_3_windows"), PackageState::Production);
        database = pool->getDatabasePackage(QStringLiteral("scanner_3_windows"), PackageState::Production);
        available = pool->getAvailableEngines();
        configuration = pool->getEngineConfigurationAndSchema(QStringLiteral("scanner_3_windows"));
    });
    EXPECT_EQ(engine.folder, folder);
    EXPECT_EQ(database.version, QStringLiteral("7.1"));
    EXPECT_EQ(available, QStringList{QStringLiteral("scanner_3_windows")});
    // A configuration that was never stored comes back as an empty string, not as "invalid".
    EXPECT_EQ(configuration.first, QString(""));
    EXPECT_TRUE(configuration.second.isEmpty());
}

// getAvailableEngines names the ids of production engine packages, and getProductionEngineIds
// names the ids of production database packages. charlie has both kinds, so it appears in both
// lists. delta is only staging or downloaded, so it appears in neither.
TEST_F(QueriesTest, EngineListsNameEachKindOfProductionPackage)
{
    addPackage(Kind::Engine, QStringLiteral("alpha_3_windows"), PackageState::Production);
    addPackage(Kind::Database, QStringLiteral("bravo_3_windows"), PackageState::Production);
    addPackage(Kind::Engine, QStringLiteral("charlie_3_linux"), PackageState::Production);
    addPackage(Kind::Database, QStringLiteral("charlie_3_linux"), PackageState::Production);
    addPackage(Kind::Engine, QStringLiteral("delta_3_windows"), PackageState::Staging);
    addPackage(Kind::Database, QStringLiteral("delta_3_windows"), PackageState::Downloaded);

    EXPECT_EQ(pool->getAvailableEngines(),
              QStringList({QStringLiteral("alpha_3_windows"), QStringLiteral("charlie_3_linux")}));
    EXPECT_EQ(pool->getProductionEngineIds(),
              QStringList({QStringLiteral("bravo_3_windows"), QStringLiteral("charlie_3_linux")}));
}

// Writes go through signals that carry a bool out-pointer. The flags are checked straight after
// emit, so the emit must finish the write before it returns. Reading back gives the stored
// configuration text and the page that the static buildEngineConfigPage builds from the stored
// schema.
TEST_F(QueriesTest, ConfigurationAndSchemaRoundTrip)
{
    const QString id = QStringLiteral("scanner_3_windows");
    // Nothing stored: an empty configuration and no page, not "invalid".
    auto answer = pool->getEngineConfigurationAndSchema(id);
    EXPECT_EQ(answer.first, QString(""));
    EXPECT_TRUE(answer.second.isEmpty());

    const QString configuration = QStringLiteral(R"({"level":3})");
    const QString schema = QStringLiteral(R"({"product":{"id":"scanner","display_name":"Scanner"},)"
                                          R"("schema":[{"id":"level","type":"int"}]})");
    // Both flags start false, so a write that never reports leaves them false and fails the check.
    bool configured = false;
    bool schemaStored = false;
    emit pool->setEngineConfiguration_signal(id, configuration, &configured);
    emit pool->setEngineSchema_signal(id, schema, &schemaStored);
    EXPECT_TRUE(configured);
    EXPECT_TRUE(schemaStored);

    answer = pool->getEngineConfigurationAndSchema(id);
    EXPECT_EQ(answer.first, configuration);
    EXPECT_EQ(answer.second, vrk::core::UpdatePool::buildEngineConfigPage(schema));
    EXPECT_TRUE(answer.second.contains(QStringLiteral(R"("rest":"/admin/engine/scanner/config")")));

    // A schema that is no JSON is stored as given but shows no page.
    emit pool->setEngineSchema_signal(id, QStringLiteral("{broken"), &schemaStored);
    EXPECT_TRUE(schemaStored);
    EXPECT_TRUE(pool->getEngineConfigurationAndSchema(id).second.isEmpty());
}

// Both writes report false once only engine.configuration is gone. So the configuration write and
// the schema write both depend on that table.
TEST_F(QueriesTest, FailedWritesAnswerFalse)
{
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DROP TABLE engine.configuration")));
    // The flags start true, so any false result must come from the pool.
    bool configured = true;
    bool schemaStored = true;
    emit pool->setEngineConfiguration_signal(QStringLiteral("scanner_3_windows"), QStringLiteral("{}"), &configured);
    emit pool->setEngineSchema_signal(QStringLiteral("scanner_3_windows"), QStringLiteral("{}"), &schemaStored);
    EXPECT_FALSE(configured);
    EXPECT_FALSE(schemaStored);
}

// Once the pool is stopped, the three package queries and the configuration query return their
// initial values. That means an empty record, an empty list and the pair "invalid"/"invalid",
// unlike the empty strings a running pool gives when nothing is stored.
TEST_F(QueriesTest, StoppedPoolAnswersInitialValuesButReadsProductionIds)
{
    addPackage(Kind::Engine, QStringLiteral("scanner_3_windows"), PackageState::Production);
    addPackage(Kind::Database, QStringLiteral("scanner_3_windows"), PackageState::Production);
    pool->stop();

    const QString id = QStringLiteral("scanner_3_windows");
    EXPECT_TRUE(pool->getEnginePackage(id, PackageState::Production).engineId.isEmpty());
    EXPECT_TRUE(pool->getDatabasePackage(id, PackageState::Production).engineId.isEmpty());
    EXPECT_TRUE(pool->getAvailableEngines().isEmpty());
    const auto answer = pool->getEngineConfigurationAndSchema(QStringLiteral("scanner_3_windows"));
    EXPECT_EQ(answer.first, QStringLiteral("invalid"));
    EXPECT_EQ(answer.second, QStringLiteral("invalid"));
    // Read on the caller's thread, so no pool thread is needed.
    EXPECT_EQ(pool->getProductionEngineIds(), QStringList{QStringLiteral("scanner_3_windows")});
}

// The descriptor is wrapped in "---" and "..." YAML document markers. Its content type "database"
// makes the pool record it among the database rows in the Downloaded state, with the descriptor
// placed under databasesDir in the folder named by the row's first value.
TEST_F(QueriesTest, GeneratedPackageIsTakenBeforeTheCallReturns)
{
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("built")));
    const QDir built(root.filePath(QStringLiteral("built")));
    test::DescriptorText descriptor;
    descriptor.engineId = QStringLiteral("yara_1_linux");
    descriptor.engineName = QStringLiteral("Yara");
    descriptor.contentType = QStringLiteral("database");
    descriptor.packageVersion = QStringLiteral("20260101");
    ASSERT_TRUE(test::writeBytes(built.filePath(QStringLiteral("packagedescriptor.yml")),
                                 "---\n" + descriptor.document() + "...\n"));

    EXPECT_TRUE(pool->takeGeneratedPackage(built));
    const auto taken = rows(Kind::Database);
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken.first().value(1).toInt(), PackageState::Downloaded);
    EXPECT_TRUE(QFileInfo::exists(databasesDir.filePath(taken.first().value(0) + "/packagedescriptor.yml")));

    // A stopped pool refuses the hand-over. It returns false and adds no second row, even though
    // the built folder is still there.
    pool->stop();
    EXPECT_FALSE(pool->takeGeneratedPackage(built));
    EXPECT_EQ(rows(Kind::Database).size(), 1);
}

} // namespace
