#pragma once
// An update pool over the scripted database module, its stores opened in a
// scratch folder and the script forgotten again, not yet started: until its
// thread runs the pool asks the module nothing.
//
//   class ChoicesTest : public test::ScriptedUpdatePoolTest
//   {
//   protected:
//       void SetUp() override { ASSERT_NO_FATAL_FAILURE(ScriptedUpdatePoolTest::SetUp()); ... }
//   };
//   TEST_F(ChoicesTest, Engines) { pool->start(); fake().setResults("engine.fetchGlobalAVNames", {}); ... }
//
// A fixture whose parts hold the pool resets them before this TearDown.

#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "common/update/updatepool.h"
#include "support/fake_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace test {

class ScriptedUpdatePoolTest : public FakeDbpgFixture
{
protected:
    ScriptedUpdatePoolTest() : FakeDbpgFixture(3) {}

    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        ASSERT_TRUE(scratch.isValid());
        const QDir folder(scratch.path());
        engineStore = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Engine, folder);
        databaseStore = std::make_unique<vrk::update::PackageDatabase>(vrk::update::ContentType::Database, folder);
        pool = std::make_unique<vrk::update::UpdatePool>(folder, folder, engineStore.get(), databaseStore.get(),
                                                         nullptr);
        fake().setResults(QStringLiteral("utils.getSchemaVersion"),
                          QVariantList{QVariantList{vrk::update::PackageDatabase::kSchemaVersion}});
        ASSERT_TRUE(pool->initDatabases(&manager));
        fake().reset();
    }

    void TearDown() override
    {
        pool.reset();
        FakeDbpgFixture::TearDown();
    }

    QTemporaryDir scratch;
    std::unique_ptr<vrk::update::PackageDatabase> engineStore;
    std::unique_ptr<vrk::update::PackageDatabase> databaseStore;
    std::unique_ptr<vrk::update::UpdatePool> pool;
};

} // namespace test
