// The user manager on the real dbpg module: the session settings it guards,
// the document its session handler starts with, and the ending of web
// sessions from the handler's thread and from another one.

#include "common/base/exception.h"
#include "common/rest/sessions/sessionhandler.h"
#include "common/rest/users/usermanager.h"
#include "sso_pg_fixture.h"
#include "support/worker_thread.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {

using vrk::rest::UserManager;

// Every test reads, writes and validates the session settings under this one config path, so the
// keys checked below are the ones the session handler is configured from.
const QString kSessionPath = QStringLiteral("/admin/config/session");

class UserManagerPgTest : public test::SsoPgFixture
{
protected:
    // Each test gets the fixture's manager, configDirectory, pg() and dbname; the string passed
    // here is the only thing this test class adds.
    UserManagerPgTest() : SsoPgFixture(QStringLiteral("usermanager")) {}
};

// Each case changes one key of an otherwise valid document and must be refused by the validator,
// naming that key, and by setConfig, leaving the stored document as it was; the valid document
// itself is then stored.
TEST_F(UserManagerPgTest, SessionSettingsAreCheckedBeforeTheyAreStored)
{
    test::SsoStart core(&manager, configDirectory.path(), test::SsoStart::ScriptedAuth);
    // Snapshot taken before any write, so each refused case can show that nothing, not even part
    // of the document, reached the store.
    const QVariantMap stored = core.base.db.getConfig(kSessionPath);
    const QVariantMap valid{{"allowCrossIpSessions", true},
                            {"allowDuplicateSession", false},
                            {"sessionTimeout", 120000},
                            {"absoluteSessionTimeout", 0}};
    // Both helpers copy `valid`, so each case differs from the accepted document in exactly one
    // key and the refusal can only come from that key.
    auto without = [&](const QString &key) {
        QVariantMap document = valid;
        document.remove(key);
        return document;
    };
    auto with = [&](const QString &key, const QVariant &value) {
        QVariantMap document = valid;
        document.insert(key, value);
        return document;
    };
    struct Case
    {
        const char *name;
        QVariantMap document;
        QString refusal;
    };
    // The third field is what validate() must return for the document: the name of the one key
    // that is wrong.
    const Case cases[] = {
        {"duplicate flag missing", without("allowDuplicateSession"), "allowDuplicateSession"},
        {"cross-address flag not a boolean", with("allowCrossIpSessions", "yes"), "allowCrossIpSessions"},
        {"idle timeout missing", without("sessionTimeout"), "sessionTimeout"},
        {"negative absolute timeout", with("absoluteSessionTimeout", -1), "absoluteSessionTimeout"},
    };
    const vrk::rest::ConfigDb::Validator *validator = core.base.db.validatorFor(kSessionPath);
    // ASSERT rather than EXPECT, because the loop dereferences the validator and a missing one
    // would crash the test.
    ASSERT_NE(validator, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validator->validate(c.document), c.refusal);
        EXPECT_FALSE(core.base.db.setConfig(kSessionPath, c.document, "admin"));
        EXPECT_EQ(core.base.db.getConfig(kSessionPath), stored);
    }
    // Storing the valid document last shows the refusals came from the documents, not from a store
    // that refuses every write.
    EXPECT_TRUE(core.base.db.setConfig(kSessionPath, valid, "admin"));
    EXPECT_EQ(core.base.db.getConfig(kSessionPath), valid);
}

TEST_F(UserManagerPgTest, TheHandlerStartsWithTheFirstStartsDefaults)
{
    test::SsoStart core(&manager, configDirectory.path(), test::SsoStart::ScriptedAuth);
    const QVariantMap defaults{{"allowCrossIpSessions", false},
                               {"allowDuplicateSession", true},
                               {"sessionTimeout", 300000},
                               {"absoluteSessionTimeout", 0}};
    // A first start writes these values; they differ from the handler's own defaults in both
    // flags, which the checks below tell apart.
    EXPECT_EQ(core.base.db.getConfig(kSessionPath), defaults);

    // Two sessions of one user both stay (duplicates allowed), and neither
    // serves another client address (cross-address sessions refused): the
    // handler's own defaults would allow the latter and refuse the former.
    const QString adminId = QString::number(
        pg().query(dbname, "SELECT id FROM setup.roles WHERE name = 'admin'").value(0).value(0).toULongLong());
    // Counted before openSessions so the difference at the end isolates the user those sessions
    // bring in.
    const int adminsBefore = core.userManager.countUsersWithRole(adminId.toULongLong());
    const QStringList ids = core.openSessions(2);
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(core.liveSessions(ids), 2);
    vrk::rest::SessionHandler *sessions = core.userManager.sessionHandler();
    QString token;
    // The token comes back through the out-parameter; both lookups use the same id and token so
    // only the client address differs.
    sessions->getTokenForSession(ids[0], token);
    vrk::rest::User here;
    sessions->getUserForSession(ids[0], "127.0.0.1", token, &here);
    EXPECT_NE(here.id, 0u);
    vrk::rest::User elsewhere;
    sessions->getUserForSession(ids[0], "127.0.0.2", token, &elsewhere);
    // An id still 0 means the lookup from the second address was refused.
    EXPECT_EQ(elsewhere.id, 0u);

    // The new holder of the role is counted through the user feature.
    EXPECT_EQ(here.roles, QStringList{adminId});
    EXPECT_EQ(core.userManager.countUsersWithRole(adminId.toULongLong()), adminsBefore + 1);
}

// removeAllSessions must end every open session except the ids in the keep set, whether called on
// the handler's own thread or from a worker thread.
TEST_F(UserManagerPgTest, EndsEverySessionButTheKeptOnes)
{
    struct Case
    {
        const char *name;
        bool fromWorker;
        QSet<QString> keep;
        int live;
    };
    // `live` counts how many of the three opened ids survive; each kept id must be one that
    // openSessions returns, since it is checked live afterwards.
    const Case cases[] = {
        {"own thread, nothing kept", false, {}, 0},
        {"own thread, one kept", false, {"sid-2"}, 1},
        {"worker thread, nothing kept", true, {}, 0},
        {"worker thread, one kept", true, {"sid-3"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh core per case, so sessions left from an earlier case cannot change the count.
        test::SsoStart core(&manager, configDirectory.path(), test::SsoStart::ScriptedAuth);
        const QStringList ids = core.openSessions(3);
        ASSERT_EQ(ids.size(), 3);
        bool ended = false;
        if (c.fromWorker)
            test::onWorker([&] { ended = core.userManager.removeAllSessions(c.keep); });
        else
            ended = core.userManager.removeAllSessions(c.keep);
        EXPECT_TRUE(ended);
        // Checks the whole set first, then each kept id on its own, so a wrong session surviving
        // cannot hide behind a correct total.
        EXPECT_EQ(core.liveSessions(ids), c.live);
        for (const QString &kept : c.keep)
            EXPECT_EQ(core.liveSessions({kept}), 1);
    }
}

// A store registering only the role and directory features must make setup throw, naming the user
// feature, and leave the manager unusable.
TEST_F(UserManagerPgTest, SetupRefusesAStoreWithoutTheUserFeature)
{
    vrk::rest::BaseConfig params;
    vrk::AssetMap assets;
    vrk::rest::ServiceContext context{&params, &assets};
    vrk::rest::ConfigDb db(&context, nullptr, configDirectory.path());
    vrk::rest::RoleFeature roles(&assets, {});
    vrk::rest::UserDirectoryFeature directories(&assets, configDirectory.path());
    db.init(&manager);
    // Features are keyed by assetKey of their type; UserFeature's key is left out on purpose.
    db.setFeatures({{vrk::assetKey<vrk::rest::RoleFeature>(), &roles},
                    {vrk::assetKey<vrk::rest::UserDirectoryFeature>(), &directories}});

    UserManager users;
    try {
        users.setup(&db);
        // Reached only when setup returned without throwing.
        ADD_FAILURE() << "set up without the user feature";
    } catch (const vrk::Exception &e) {
        EXPECT_TRUE(e.message().contains("user feature")) << e.message().toStdString();
    }
    // After the failed setup there is no session handler, and removeAllSessions reports failure
    // instead of acting.
    EXPECT_EQ(users.sessionHandler(), nullptr);
    EXPECT_FALSE(users.removeAllSessions({}));
    // A null store is refused with the same exception type.
    EXPECT_THROW(users.setup(nullptr), vrk::Exception);
}

} // namespace
