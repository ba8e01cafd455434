#pragma once
// A test with the scripted fake module installed, loaded and set up as "dbpg"
// in an extension manager, the way the database classes reach their module.
//
//   class StoreTest : public test::FakeDbpgFixture
//   {
//   protected:
//       StoreTest() : FakeDbpgFixture(3) {} // the instance id set-up answers
//   };
//   TEST_F(StoreTest, Puts) { fake().setResults("store.put", {}); store.setup(&manager); ... }
//
// The fake's script and records are shared by every test in the binary:
// SetUp forgets those of the previous test.

#include "common/extension/extensionmanager.h"
#include "support/fake_module.h"

#include <gtest/gtest.h>

namespace test {

class FakeDbpgFixture : public ::testing::Test
{
protected:
    explicit FakeDbpgFixture(int instanceId) : m_instanceId(instanceId) {}

    void SetUp() override
    {
        fake().reset();
        install.add(QStringLiteral("dbpg"));
        manager.setInstallationFolder(install.path());
        manager.load(QStringLiteral("dbpg"));
        fake().setSetupAnswer(QStringLiteral("dbpg"), 0, {{QStringLiteral("instance_id"), m_instanceId}});
        manager.setup({});
    }

    static FakeModule &fake() { return FakeModule::instance(); }

    // What the real module's listener says once a second while its
    // connection delivers: the caches that follow the change events answer
    // for a few seconds from now, on their clocks (tests pass their own).
    static void proveEvents()
    {
        fake().deliver({{QStringLiteral("event"), QStringLiteral("on_connection_proven")},
                        {QStringLiteral("age_ms"), 0}});
    }

    // What the real module answers while every announcing trigger is in
    // place: the caches set up after this follow the change events.
    static void announceChanges()
    {
        fake().setResults(QStringLiteral("setup.countChangeAnnouncements"), QVariantList{3});
        fake().setResults(QStringLiteral("setup.countParameterAnnouncements"), QVariantList{1});
    }

    FakeInstallation install;
    vrk::Extension::ExtensionManager manager;

private:
    int m_instanceId;
};

} // namespace test
