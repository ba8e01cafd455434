#pragma once
// One start of the core as far as users go, on the real dbpg module: a
// settings store (with its audit trail when asked) and the role, directory
// and user features set up together as the registration does; and a fixture
// giving each test its database and a configuration folder.
//
//   class RolesPgTest : public test::UsersPgFixture
//   {
//   protected:
//       RolesPgTest() : UsersPgFixture(QStringLiteral("roles")) {}
//   };
//   TEST_F(RolesPgTest, Lists) { test::UsersStart core(&manager, configDirectory.path(), table); ... }
//
// The benchmarks build a UsersStart alone, on a cluster of their own.

#include "common/audit/auditlog.h"
#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace test {

struct UsersStart
{
    enum Audit { NotAudited, Audited };

    // clock, when given, is the caches' (the parameter store's and the
    // credential cache's): a test that depends on their proofs and ages
    // passes its own.
    UsersStart(vrk::Extension::ExtensionManager *manager, const QString &configDirectory,
               const vrk::rest::PermissionDefaults &table, Audit audit = NotAudited,
               const vrk::sql::EventProof::Clock &clock = vrk::sql::EventProof::Clock())
        : params(clock),
          db(&context, audit == Audited ? &auditLog : nullptr, configDirectory),
          roles(&assets, table),
          directories(&assets, configDirectory),
          users(&assets, clock)
    {
        if (audit == Audited)
            auditLog.setup(manager);
        db.init(manager);
        db.setFeatures({{vrk::assetKey<vrk::rest::RoleFeature>(), &roles},
                        {vrk::assetKey<vrk::rest::UserDirectoryFeature>(), &directories},
                        {vrk::assetKey<vrk::rest::UserFeature>(), &users}});
    }

    // What the module's listener says while its connection delivers, told
    // on the caches' clock: they may answer until it moves past the bound.
    void proveEvents()
    {
        params.cacheRule().proof().proven(0);
        users.credentialCache().proof().proven(0);
    }

    vrk::rest::BaseConfig params;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&params, &assets};
    vrk::audit::AuditLog auditLog;
    vrk::rest::ConfigDb db;
    vrk::rest::RoleFeature roles;
    vrk::rest::UserDirectoryFeature directories;
    vrk::rest::UserFeature users;
};

class UsersPgFixture : public PgDbpgFixture
{
protected:
    using PgDbpgFixture::PgDbpgFixture;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PgDbpgFixture::SetUp());
        ASSERT_TRUE(configDirectory.isValid());
    }

    QTemporaryDir configDirectory;
};

} // namespace test
