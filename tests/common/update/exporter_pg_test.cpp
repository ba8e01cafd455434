#include "transfer_fixture.h"

namespace {

class FixtureSmoke : public test::TransferFixture
{
protected:
    FixtureSmoke() : TransferFixture(QStringLiteral("smoke")) {}
};

TEST_F(FixtureSmoke, PackagesLand)
{
    const QString engine = addEnginePackage(QStringLiteral("scanner_1_linux"), test::PackageState::Downloaded);
    const QString database = addDatabasePackage(QStringLiteral("scanner_1_linux"), test::PackageState::Downloaded);
    EXPECT_EQ(stateOf(test::kEngine, engine), 1);
    const auto records = pool->packageRecords();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].arcPath, engine + "/package.zip");
    EXPECT_EQ(records[1].folder, database);
    EXPECT_EQ(records[1].type, "av");
    EXPECT_EQ(pool->getDatabasePackagesByState(1).size(), 1);
}

} // namespace
