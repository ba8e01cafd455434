// A web session resolved to a user stored through the real dbpg module on a
// throwaway PostgreSQL, with the session settings the user feature's first
// set-up stores and a later change made through the settings store.

#include "common/rest/config/baseconfig.h"
#include "common/rest/config/configdb.h"
#include "common/rest/config/webaccessvalidators.h"
#include "common/rest/sessions/sessionhandler.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "support/pg_dbpg_fixture.h"
#include "support/worker_thread.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

namespace {

// The returned pointer is kept only so that the registration runs during static initialization;
// gtest takes ownership of the environment and sets it up once for the whole test binary.
auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

using vrk::rest::RoleFeature;
using vrk::rest::SessionHandler;
using vrk::rest::User;
using vrk::rest::UserDirectoryFeature;
using vrk::rest::UserFeature;

// The validator is registered under this settings path and setConfig later writes to it; the
// handler's settings come from the document stored here.
const QString kPath = QStringLiteral("/admin/config/session");

class SessionHandlerPgTest : public test::PgDbpgFixture
{
protected:
    SessionHandlerPgTest() : PgDbpgFixture(QStringLiteral("sessions")) {}

    void SetUp() override
    {
        // If the base fixture's set-up fails, this stops SetUp here, so nothing below runs against
        // a database that is not there.
        ASSERT_NO_FATAL_FAILURE(PgDbpgFixture::SetUp());
        ASSERT_TRUE(configDirectory.isValid());
        // The context refers to params and assets, which are declared above it; members are built
        // in declaration order, so moving those members below context would hand it dangling
        // pointers.
        db = std::make_unique<vrk::rest::ConfigDb>(&context, nullptr, configDirectory.path());
        roles = std::make_unique<RoleFeature>(&assets, vrk::rest::PermissionDefaults{});
        directories = std::make_unique<UserDirectoryFeature>(&assets, configDirectory.path());
        users = std::make_unique<UserFeature>(&assets);
        // The test body later expects one LOCAL directory row and one admin role row to exist
        // already, so the set-up done here and the features handed over below must have stored
        // them.
        db->init(&manager);
        db->setFeatures({{vrk::assetKey<RoleFeature>(), roles.get()},
                         {vrk::assetKey<UserDirectoryFeature>(), directories.get()},
                         {vrk::assetKey<UserFeature>(), users.get()}});
    }

    // The directory exists as long as the fixture does and is removed with it, so each test gets
    // fresh configuration files.
    QTemporaryDir configDirectory;
    vrk::rest::BaseConfig params;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&params, &assets};
    std::unique_ptr<vrk::rest::ConfigDb> db;
    std::unique_ptr<RoleFeature> roles;
    std::unique_ptr<UserDirectoryFeature> directories;
    std::unique_ptr<UserFeature> users;
};

TEST_F(SessionHandlerPgTest, ASessionResolvesToTheStoredUser)
{
    // The directory and role ids are read from the database rather than assumed, and each query
    // must find exactly one row.
    const QVector<QStringList> local = pg().query(dbname, "SELECT id FROM setup.directories WHERE name = 'LOCAL'");
    ASSERT_EQ(local.size(), 1);
    const QVector<QStringList> admin = pg().query(dbname, "SELECT id FROM setup.roles WHERE name = 'admin'");
    ASSERT_EQ(admin.size(), 1);
    QString error;
    const quint64 id = users->addUser(User("alice", "Alice", {admin[0][0]}, {},
                                           {{"email", "alice@example.com"}, {"password", "Correct-Horse-1"}}, 0,
                                           local[0][0].toULongLong(), 1, 1),
                                      error);
    // addUser reports failure by returning 0 and filling error, which the message then shows.
    ASSERT_NE(id, 0u) << error.toStdString();

    // With no clock argument the handler runs on real time, unlike the unit tests that drive a
    // test clock.
    SessionHandler sessions(users.get());
    db->registerValidator(kPath, new vrk::rest::SessionValidator);
    // Hands over the document the first set-up stored: one address per session.
    db->addListener(&sessions);
    // 300000 ms is the interval that the unit tests derive from a 300000 ms idle timeout with no
    // absolute timeout.
    EXPECT_EQ(sessions.cleanupInterval(), 300000);

    QString token;
    bool added = false;
    sessions.addSession("alice", "sid-1", "10.0.0.5", token, error, &added);
    ASSERT_TRUE(added) << error.toStdString();
    // The flag starts true, so the check below proves that the handler cleared it.
    bool unknownAdded = true;
    QString unknownToken;
    sessions.addSession("nobody", "sid-2", "10.0.0.5", unknownToken, error, &unknownAdded);
    EXPECT_FALSE(unknownAdded);
    EXPECT_EQ(error, "invalid_user");

    User resolved;
    User fromElsewhere;
    // A refused look-up resets the user to id 0, so 99 shows whether the handler touched it at
    // all.
    fromElsewhere.id = 99;
    // The look-ups run on a worker thread, so they reach the handler through its owner thread.
    test::onWorker([&] {
        sessions.getUserForSession("sid-1", "10.0.0.5", token, &resolved);
        // A different address is refused here because the stored document does not yet allow
        // cross-address sessions.
        sessions.getUserForSession("sid-1", "10.0.0.6", token, &fromElsewhere);
    });
    EXPECT_EQ(resolved.id, id);
    EXPECT_EQ(resolved.name, "LOCAL/alice");
    EXPECT_EQ(resolved.data.value("email"), "alice@example.com");
    EXPECT_EQ(fromElsewhere.id, 0u);

    // A change stored from another thread reaches the handler on its own.
    bool stored = false;
    test::onWorker([&] {
        // Storing the settings from a worker is enough: the handler is told through its listener
        // registration, not by a direct call.
        stored = db->setConfig(kPath,
                               {{"allowCrossIpSessions", true},
                                {"allowDuplicateSession", false},
                                {"sessionTimeout", 120000},
                                {"absoluteSessionTimeout", 60000}},
                               "admin");
    });
    ASSERT_TRUE(stored);
    // 60000 is the smaller of the new idle (120000) and absolute (60000) timeouts.
    EXPECT_EQ(sessions.cleanupInterval(), 60000);
    User crossed;
    // This call comes from the test thread directly, and the same address that was refused above
    // now passes because cross-address sessions are allowed.
    sessions.getUserForSession("sid-1", "10.0.0.6", token, &crossed);
    EXPECT_EQ(crossed.id, id);
}

} // namespace
