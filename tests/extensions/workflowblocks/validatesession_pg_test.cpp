// The session check of the REST workflows with the real user, role and
// session features on the dbpg module: API keys and web sessions, rights per
// resource and by path capture, the role, and the status it leaves for the
// refusal; it refuses with 401 when its services or the database fail, and
// never logs the credential. A key answered from the credential cache is
// refused, or shows its new rights, at the first request after a change of
// its user, role or directory, whether this instance or another made it.

#include "common/rest/sessions/sessionhandler.h"
#include "common/rest/users/localusers_pg_fixture.h"
#include "common/rest/users/userfeature.h"
#include "common/rest/users/usermanager.h"
#include "common/workflow/workflowcontext.h"
#include "extensions/workflowblocks/validatesession.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace {

using vrk::workflowblocks::ValidateSession;

const QString kAdminKey = QStringLiteral("A11CE0000000000000000000000000AA");
const QString kReaderKey = QStringLiteral("B0B0000000000000000000000000000B");
const QString kRemovedKey = QStringLiteral("C4201000000000000000000000000000");
const QString kUnknownKey = QStringLiteral("D0000000000000000000000000000000");
const QString kClient = QStringLiteral("10.0.0.5");

// Local users, and the web sessions they open from one address.
struct Start : test::LocalUsersStart
{
    Start(vrk::Extension::ExtensionManager *manager, const QString &configDirectory,
          const vrk::sql::EventProof::Clock &clock)
        : LocalUsersStart(manager, configDirectory, test::readerTable({"rule", "zone", "scanlog"}), clock)
    {
    }

    // The session's token; empty when it could not be opened.
    QString openSession(const QString &user, const QString &sessionId)
    {
        QString token;
        QString error;
        bool added = false;
        userManager.sessionHandler()->addSession(user, sessionId, kClient, token, error, &added);
        return added ? token : QString();
    }
};

struct Outcome
{
    bool passed = false;
    QVariant status;
    QVariant error;   // the reply's text
    QVariant userName;
};

Outcome runCheck(vrk::AssetMap *assets, const QVariantMap &values, const QVariantMap &options)
{
    vrk::workflow::WorkflowContext context;
    context.assets = assets;
    context.values = values;
    Outcome outcome;
    {
        ValidateSession block(&context);
        outcome.passed = block.run(options);
    }
    outcome.status = context.values.value(ValidateSession::kStatusKey);
    outcome.error = context.values.value(ValidateSession::kErrorKey);
    outcome.userName = context.values.value(QStringLiteral("user_name"));
    return outcome;
}

QVariantMap optionsFor(const QVariant &rights, const QString &role = QString())
{
    QVariantMap options{{"session_id", "&rest.header.apikey"}, {"rights", rights}, {"user_name", "user_name"}};
    if (!role.isNull())
        options.insert(QStringLiteral("role"), role);
    return options;
}

const QVariant kAnyUser = QVariantList{"*"};
const QString kDenied = QStringLiteral("Access denied");

QVariant rightsOn(const QString &resource, const QStringList &words)
{
    QVariantList list;
    for (const QString &word : words)
        list << word;
    return QVariantMap{{resource, list}};
}

class ValidateSessionPgTest : public test::UsersPgFixture
{
protected:
    ValidateSessionPgTest() : UsersPgFixture(QStringLiteral("validatesession")) {}

    // A user with the admin role and a cached answer for its key, every
    // event of its set-up in (so that nothing clears the cache later), the
    // proof fresh.
    quint64 cachedKey(Start &core, const QString &name, const QString &key)
    {
        const quint64 id = core.addLocalUser(name, QStringLiteral("admin"), key);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(settleEvents());
        core.proveEvents();
        const QVariantMap byKey{{"rest.header.apikey", key}, {"source", kClient}};
        EXPECT_TRUE(runCheck(&core.assets, byKey, optionsFor(rightsOn("rule", {"read"}))).passed);
        vrk::rest::User cached;
        EXPECT_TRUE(core.users.credentialCache().find(key, &cached));
        EXPECT_TRUE(cached.data.value(QStringLiteral("api_key")).isNull());
        return id;
    }

    // The caches' clock: it moves only when a test moves it, so their
    // proofs and entries age by the test's steps, not by the machine's speed.
    test::TestClock time;
};

TEST_F(ValidateSessionPgTest, CredentialsRightsAndRoleDecideTheStatus)
{
    Start core(&manager, configDirectory.path(), time.clock());
    core.addLocalUser(QStringLiteral("alice"), QStringLiteral("admin"), kAdminKey);
    core.addLocalUser(QStringLiteral("bob"), QStringLiteral("reader"), kReaderKey);
    const quint64 carol = core.addLocalUser(QStringLiteral("carol"), QStringLiteral("admin"), kRemovedKey);
    const quint64 dave = core.addLocalUser(QStringLiteral("dave"), QStringLiteral("admin"), QString());
    const QString aliceToken = core.openSession(QStringLiteral("alice"), QStringLiteral("sid-alice"));
    const QString daveToken = core.openSession(QStringLiteral("dave"), QStringLiteral("sid-dave"));
    ASSERT_FALSE(aliceToken.isEmpty());
    ASSERT_FALSE(daveToken.isEmpty());
    ASSERT_TRUE(core.users.changeUserState(carol));
    // A session outlives its user's removal in the handler; the check must not.
    ASSERT_TRUE(core.users.changeUserState(dave));

    enum Token { NoToken, AliceToken, DaveToken, WrongToken, EmptyToken };
    struct Case
    {
        const char *name;
        QString credential; // null: no header
        Token token;
        QString source;
        QString capture;    // "rest.params.1"
        QVariant rights;
        QString role;       // null: no "role" option
        int status;         // 0: passes
        QString userName;
    };
    const QString none;
    const QVariant readRule = rightsOn("rule", {"read"});
    const Case cases[] = {
        {"admin's key, any user", kAdminKey, NoToken, kClient, none, kAnyUser, none, 0, "alice"},
        {"admin's key, capture rights", kAdminKey, NoToken, kClient, "rule", rightsOn("&rest.params.1", {"read", "write"}),
         none, 0, "alice"},
        {"admin's key, admin role", kAdminKey, NoToken, kClient, none, kAnyUser, "admin", 0, "alice"},
        {"removed user's key", kRemovedKey, NoToken, kClient, none, readRule, none, 401, none},
        {"unknown key", kUnknownKey, NoToken, kClient, none, readRule, none, 401, none},
        {"no key", none, NoToken, kClient, none, readRule, none, 401, none},
        {"empty key", "", NoToken, kClient, none, readRule, none, 401, none},
        // Routes open to any user have always answered every refusal with 403.
        {"unknown key, any user", kUnknownKey, NoToken, kClient, none, kAnyUser, none, 403, none},
        {"reader, named right held", kReaderKey, NoToken, kClient, none, rightsOn("rule", {"read"}), none, 0, "bob"},
        {"reader, write on captured resource", kReaderKey, NoToken, kClient, "rule",
         rightsOn("&rest.params.1", {"read", "write"}), none, 403, none},
        {"reader, read on another resource", kReaderKey, NoToken, kClient, "zone", rightsOn("&rest.params.1", {"read"}),
         none, 403, none},
        {"reader, capture missing", kReaderKey, NoToken, kClient, none, rightsOn("&rest.params.1", {"read"}), none, 403,
         none},
        {"reader, every right of two resources", kReaderKey, NoToken, kClient, none,
         QVariantMap{{"rule", QVariantList{"read"}}, {"scanlog", QVariantList{"read"}}}, none, 403, none},
        {"reader, admin role", kReaderKey, NoToken, kClient, none, kAnyUser, "admin", 403, none},
        {"list other than any user", kAdminKey, NoToken, kClient, none, QVariantList{"read"}, none, 403, none},
        {"session, right token", "sid-alice", AliceToken, kClient, "rule", rightsOn("&rest.params.1", {"read", "write"}),
         none, 0, "alice"},
        {"session from another address", "sid-alice", AliceToken, "10.0.0.6", none, readRule, none, 401, none},
        {"session, wrong token", "sid-alice", WrongToken, kClient, none, readRule, none, 401, none},
        {"session, empty token", "sid-alice", EmptyToken, kClient, none, readRule, none, 401, none},
        {"session, no token", "sid-alice", NoToken, kClient, none, readRule, none, 401, none},
        {"session of a removed user", "sid-dave", DaveToken, kClient, none, readRule, none, 401, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap values{{"source", c.source}};
        if (!c.credential.isNull())
            values.insert(QStringLiteral("rest.header.apikey"), c.credential);
        if (!c.capture.isNull())
            values.insert(QStringLiteral("rest.params.1"), c.capture);
        switch (c.token) {
        case NoToken: break;
        case AliceToken: values.insert(QStringLiteral("rest.header.session-token"), aliceToken); break;
        case DaveToken: values.insert(QStringLiteral("rest.header.session-token"), daveToken); break;
        case WrongToken: values.insert(QStringLiteral("rest.header.session-token"), aliceToken + "x"); break;
        case EmptyToken: values.insert(QStringLiteral("rest.header.session-token"), QString()); break;
        }
        const Outcome outcome = runCheck(&core.assets, values, optionsFor(c.rights, c.role));
        EXPECT_EQ(outcome.passed, c.status == 0);
        if (c.status != 0) {
            EXPECT_EQ(outcome.status, QVariant(c.status));
            EXPECT_EQ(outcome.error, QVariant(kDenied));
        }
        EXPECT_EQ(outcome.userName.toString(), c.userName);
    }
}

// A missing service refuses as an unknown user; a read that fails is an
// outage, answered 503 and logged once until reads work again.
TEST_F(ValidateSessionPgTest, MissingServicesRefuseAndFailedReadsAnswerUnavailable)
{
    Start core(&manager, configDirectory.path(), time.clock());
    core.addLocalUser(QStringLiteral("alice"), QStringLiteral("admin"), kAdminKey);
    const QVariantMap values{{"rest.header.apikey", kAdminKey}, {"source", kClient}};
    vrk::AssetMap withoutManager = core.assets;
    withoutManager.remove(vrk::assetKey<vrk::rest::UserManager>());
    const QVariant readRule = rightsOn("rule", {"read"});

    EXPECT_EQ(runCheck(nullptr, values, optionsFor(readRule)).status, QVariant(401));
    EXPECT_EQ(runCheck(&withoutManager, values, optionsFor(readRule)).status, QVariant(401));
    EXPECT_EQ(runCheck(&withoutManager, values, optionsFor(kAnyUser)).status, QVariant(403));
    ASSERT_TRUE(runCheck(&core.assets, values, optionsFor(kAnyUser, "admin")).passed);

    test::LogCapture capture;
    // The roles cannot be read: an outage, not a missing role.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("ALTER TABLE setup.roles RENAME TO roles_away")));
    for (int i = 0; i < 2; ++i) {
        const Outcome outcome = runCheck(&core.assets, values, optionsFor(kAnyUser, "admin"));
        EXPECT_FALSE(outcome.passed);
        EXPECT_EQ(outcome.status, QVariant(503));
        EXPECT_EQ(outcome.error, QVariant(QStringLiteral("Service unavailable")));
    }
    // Nor can the users: still the same outage, and still one line for it.
    // Keys come from the credential cache while the database's change events
    // flow; an outage takes the listening connection too, and then every
    // check reads the database.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("ALTER TABLE setup.users RENAME TO users_away")));
    ASSERT_TRUE(cutListener());
    ASSERT_TRUE(test::waitUntil([&] { return !core.users.credentialCache().isFollowing(); }));
    for (const QVariant &rights : {kAnyUser, readRule}) {
        const Outcome outcome = runCheck(&core.assets, values, optionsFor(rights));
        EXPECT_FALSE(outcome.passed);
        EXPECT_EQ(outcome.status, QVariant(503));
    }
    int outageLines = 0;
    for (const test::LogEntry &entry : capture.entries())
        outageLines += entry.id == 7195 ? 1 : 0;
    EXPECT_EQ(outageLines, 1);
    EXPECT_FALSE(capture.contains(7196));

    ASSERT_TRUE(allowListenerBack());
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("ALTER TABLE setup.users_away RENAME TO users;"
                                                 "ALTER TABLE setup.roles_away RENAME TO roles")));
    EXPECT_TRUE(runCheck(&core.assets, values, optionsFor(kAnyUser, "admin")).passed);
    EXPECT_TRUE(capture.contains(7196));
}

// Each row gives a user of its own, with a role of its own that may read
// zones, a cached answer for its key, then one change: made through this
// instance's features, the very next check must see it; made straight in
// the database, as another instance sharing it would, it must be seen as
// soon as the change event is in, and never be served from the cache after.
TEST_F(ValidateSessionPgTest, ChangesReachTheNextCheckOfACachedKey)
{
    Start core(&manager, configDirectory.path(), time.clock());
    core.proveEvents();
    vrk::rest::UserFeature &users = core.users;
    const QVariant readZone = rightsOn("zone", {"read"});

    struct Subject
    {
        quint64 userId = 0;
        quint64 roleId = 0;
        QString key;
    };
    enum By { ThisInstance, TheDatabase };
    struct Case
    {
        const char *name;
        By by;
        std::function<bool(Start &, const Subject &)> change;
        int status;          // of the old key afterwards; 0: passes
        int sessionStatus;   // of the user's web session afterwards
        QString newKey;      // when set, passes afterwards
    };
    const auto modified = [](Start &start, const Subject &subject, const std::function<void(vrk::rest::User &)> &edit) {
        vrk::rest::User user = start.users.getUserById(subject.userId);
        // Written back as stored: the read qualifies the name.
        user.name = vrk::rest::User::splitName(user.name, QStringLiteral("/")).first;
        edit(user);
        QString error;
        const bool updated = start.users.updateUser(user, error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return updated;
    };
    const auto sql = [this](const QString &statement) { return pg().exec(dbname, statement); };
    const QString rotated = QStringLiteral("E0000000000000000000000000000000");
    const QString moved = QStringLiteral("F0000000000000000000000000000000");
    const Case cases[] = {
        {"user removed", ThisInstance,
         [](Start &start, const Subject &subject) { return start.users.changeUserState(subject.userId); }, 401, 401,
         {}},
        {"user disabled", ThisInstance,
         [&](Start &start, const Subject &subject) {
             return modified(start, subject, [](vrk::rest::User &user) { user.status = 2; });
         },
         401, 401, {}},
        {"key rotated", ThisInstance,
         [&](Start &start, const Subject &subject) {
             return modified(start, subject,
                             [&](vrk::rest::User &user) { user.data.insert(QStringLiteral("api_key"), rotated); });
         },
         401, 0, rotated},
        // The key stays the user's: answered again, from a fresh read.
        {"password changed", ThisInstance,
         [&](Start &start, const Subject &subject) {
             return modified(start, subject, [](vrk::rest::User &user) {
                 user.data.insert(QStringLiteral("password"), QStringLiteral("Changed-Pass1"));
             });
         },
         0, 0, {}},
        {"role taken from the user", ThisInstance,
         [&](Start &start, const Subject &subject) {
             const QString reader = start.roleId(QStringLiteral("reader"));
             return modified(start, subject, [&](vrk::rest::User &user) { user.roles = QStringList{reader}; });
         },
         403, 403, {}},
        {"role's rights changed", ThisInstance,
         [](Start &start, const Subject &subject) {
             QString error;
             return start.roles.modifyRole(subject.roleId, {{"rights", QVariantMap{{"rule", QVariantList{"read"}}}}},
                                           error);
         },
         403, 403, {}},
        {"users of the directory removed", ThisInstance,
         [](Start &start, const Subject &subject) {
             return start.users.changeUserStateByDirectoryId(start.users.getUserById(subject.userId).directoryId);
         },
         401, 401, {}},
        {"user removed elsewhere", TheDatabase,
         [&](Start &, const Subject &subject) {
             return sql(QStringLiteral("UPDATE setup.users SET state = 3 WHERE id = %1").arg(subject.userId));
         },
         401, 401, {}},
        {"key moved elsewhere", TheDatabase,
         [&](Start &, const Subject &subject) {
             return sql(QStringLiteral("UPDATE setup.users SET api_key = '%1' WHERE id = %2").arg(moved).arg(subject.userId));
         },
         401, 0, moved},
        {"role's rights changed elsewhere", TheDatabase,
         [&](Start &, const Subject &subject) {
             return sql(QStringLiteral("UPDATE setup.roles SET rights = '{}' WHERE id = %1").arg(subject.roleId));
         },
         403, 403, {}},
        {"role disabled elsewhere", TheDatabase,
         [&](Start &, const Subject &subject) {
             return sql(QStringLiteral("UPDATE setup.roles SET state = 1 WHERE id = %1").arg(subject.roleId));
         },
         403, 403, {}},
        {"directory removed elsewhere, its users with it", TheDatabase,
         [&](Start &start, const Subject &subject) {
             const quint64 directory = start.users.getUserById(subject.userId).directoryId;
             return sql(QStringLiteral("UPDATE setup.directories SET removed = 1 WHERE id = %1;"
                                       "UPDATE setup.users SET state = 3 WHERE directory_id = %1")
                            .arg(directory));
         },
         401, 401, {}},
    };

    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        // The previous row may have removed the local directory's users.
        ASSERT_TRUE(sql(QStringLiteral("UPDATE setup.directories SET removed = 0")));
        Subject subject;
        QString error;
        subject.roleId = core.roles.addRole(QStringLiteral("zones%1").arg(row), QStringLiteral("Zones"),
                                            {{QStringLiteral("zone"), QStringList{QStringLiteral("read")}}}, error);
        ASSERT_NE(subject.roleId, 0u) << error.toStdString();
        subject.key = QStringLiteral("A%1").arg(row, 31, 10, QLatin1Char('0'));
        subject.userId = core.addLocalUser(QStringLiteral("user%1").arg(row), QStringLiteral("zones%1").arg(row),
                                           subject.key);
        ASSERT_NE(subject.userId, 0u);
        const QString sessionId = QStringLiteral("sid-%1").arg(row);
        const QString token = core.openSession(QStringLiteral("user%1").arg(row), sessionId);
        ASSERT_FALSE(token.isEmpty());
        const QVariantMap byKey{{"rest.header.apikey", subject.key}, {"source", kClient}};
        const QVariantMap bySession{
            {"rest.header.apikey", sessionId}, {"rest.header.session-token", token}, {"source", kClient}};
        const auto statusOf = [&](const QVariantMap &values) {
            const Outcome outcome = runCheck(&core.assets, values, optionsFor(readZone));
            return outcome.passed ? 0 : outcome.status.toInt();
        };
        // Until the events of the set-up are in, each may clear the entries
        // again: the change must meet cached answers.
        vrk::rest::User cached;
        ASSERT_TRUE(test::waitUntil([&] {
            return statusOf(byKey) == 0 && statusOf(bySession) == 0
                   && users.credentialCache().find(subject.key, &cached)
                   && users.credentialCache().findById(subject.userId, &cached);
        }));

        ASSERT_TRUE(c.change(core, subject));
        if (c.by == TheDatabase) {
            EXPECT_TRUE(test::waitUntil(
                [&] { return statusOf(byKey) == c.status && statusOf(bySession) == c.sessionStatus; }));
        }
        // Once seen, never served from before the change again.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(statusOf(byKey), c.status);
            EXPECT_EQ(statusOf(bySession), c.sessionStatus);
        }
        if (!c.newKey.isEmpty())
            EXPECT_EQ(statusOf({{"rest.header.apikey", c.newKey}, {"source", kClient}}), 0);
    }
}

// A database made before the change announcements existed, or with one of
// them switched off or firing for some sessions only, tells this instance
// nothing of some changes: there the cache is never used, and a change made
// straight in the database counts at the very next check.
TEST_F(ValidateSessionPgTest, WithoutEveryChangeAnnouncementNothingIsAnsweredFromTheCache)
{
    const auto sql = [this](const QString &statement) { return pg().exec(dbname, statement); };
    struct Case
    {
        const char *name;
        const char *off;
        const char *on;
    };
    const Case cases[] = {
        {"users' announcement missing", "DROP TRIGGER users_changed ON setup.users",
         "CREATE TRIGGER users_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON setup.users"
         " FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();"
         "ALTER TABLE setup.users ENABLE ALWAYS TRIGGER users_changed"},
        {"roles' announcement switched off", "ALTER TABLE setup.roles DISABLE TRIGGER roles_changed",
         "ALTER TABLE setup.roles ENABLE ALWAYS TRIGGER roles_changed"},
        {"directories' announcement missing", "DROP TRIGGER directories_changed ON setup.directories",
         "CREATE TRIGGER directories_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON setup.directories"
         " FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();"
         "ALTER TABLE setup.directories ENABLE ALWAYS TRIGGER directories_changed"},
        // Fires only where session_replication_role is replica: never for
        // an ordinary session.
        {"users' announcement for replicas only", "ALTER TABLE setup.users ENABLE REPLICA TRIGGER users_changed",
         "ALTER TABLE setup.users ENABLE ALWAYS TRIGGER users_changed"},
        // Fires for ordinary sessions only: a write made as a replica
        // writes goes unannounced.
        {"roles' announcement for ordinary sessions only", "ALTER TABLE setup.roles ENABLE TRIGGER roles_changed",
         "ALTER TABLE setup.roles ENABLE ALWAYS TRIGGER roles_changed"},
        {"roles' announcement on one column only",
         "CREATE OR REPLACE TRIGGER roles_changed AFTER INSERT OR UPDATE OF name OR DELETE OR TRUNCATE"
         " ON setup.roles FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();"
         "ALTER TABLE setup.roles ENABLE ALWAYS TRIGGER roles_changed",
         "CREATE OR REPLACE TRIGGER roles_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON setup.roles"
         " FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();"
         "ALTER TABLE setup.roles ENABLE ALWAYS TRIGGER roles_changed"},
        {"users' announcement without deletes",
         "CREATE OR REPLACE TRIGGER users_changed AFTER INSERT OR UPDATE OR TRUNCATE ON setup.users"
         " FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();"
         "ALTER TABLE setup.users ENABLE ALWAYS TRIGGER users_changed",
         "CREATE OR REPLACE TRIGGER users_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON setup.users"
         " FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();"
         "ALTER TABLE setup.users ENABLE ALWAYS TRIGGER users_changed"},
        {"directories' announcement through a function that says nothing",
         "CREATE FUNCTION setup.quiet() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;"
         "CREATE OR REPLACE TRIGGER directories_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE"
         " ON setup.directories FOR EACH STATEMENT EXECUTE FUNCTION setup.quiet();"
         "ALTER TABLE setup.directories ENABLE ALWAYS TRIGGER directories_changed",
         "CREATE OR REPLACE TRIGGER directories_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE"
         " ON setup.directories FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();"
         "ALTER TABLE setup.directories ENABLE ALWAYS TRIGGER directories_changed;"
         "DROP FUNCTION setup.quiet()"},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        ASSERT_TRUE(sql(QString::fromLatin1(c.off)));
        {
            Start core(&manager, configDirectory.path(), time.clock());
            core.proveEvents();
            EXPECT_FALSE(core.users.credentialCache().isFollowing());
            const QString key = QStringLiteral("B%1").arg(row, 31, 10, QLatin1Char('0'));
            const quint64 id = core.addLocalUser(QStringLiteral("user%1").arg(row), QStringLiteral("admin"), key);
            ASSERT_NE(id, 0u);
            const QVariantMap byKey{{"rest.header.apikey", key}, {"source", kClient}};
            const QVariantMap readRule = optionsFor(rightsOn("rule", {"read"}));
            EXPECT_TRUE(runCheck(&core.assets, byKey, readRule).passed);
            ASSERT_TRUE(sql(QStringLiteral("SET session_replication_role = replica;"
                                           "UPDATE setup.users SET state = 3 WHERE id = %1")
                                .arg(id)));
            const Outcome removed = runCheck(&core.assets, byKey, readRule);
            EXPECT_FALSE(removed.passed);
            EXPECT_EQ(removed.status, 401);
        }
        ASSERT_TRUE(sql(QString::fromLatin1(c.on)));
    }
    // All three back: the cache follows again.
    Start core(&manager, configDirectory.path(), time.clock());
    EXPECT_TRUE(test::waitUntil([&] { return core.users.credentialCache().isFollowing(); }));
}

// The triggers may change while the event connection is away (a restore of
// the database, say): they are checked again when it comes back.
TEST_F(ValidateSessionPgTest, TheAnnouncementsAreCheckedAgainWhenTheEventsComeBack)
{
    Start core(&manager, configDirectory.path(), time.clock());
    core.proveEvents();
    ASSERT_TRUE(core.users.credentialCache().isAnswering());
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("ALTER TABLE setup.users ENABLE TRIGGER users_changed")));
    ASSERT_TRUE(cutListener());
    ASSERT_TRUE(test::waitUntil([&] { return !core.users.credentialCache().isFollowing(); }));
    ASSERT_TRUE(allowListenerBack());
    // Once back (the restore is told before any later event), the event
    // path proves itself again, but the cache stays unused: the trigger no
    // longer fires for every session.
    ASSERT_TRUE(settleEvents());
    core.proveEvents();
    EXPECT_FALSE(core.users.credentialCache().isFollowing());
    const quint64 id = core.addLocalUser(QStringLiteral("erin"), QStringLiteral("admin"), kAdminKey);
    ASSERT_NE(id, 0u);
    const QVariantMap byKey{{"rest.header.apikey", kAdminKey}, {"source", kClient}};
    const QVariantMap readRule = optionsFor(rightsOn("rule", {"read"}));
    EXPECT_TRUE(runCheck(&core.assets, byKey, readRule).passed);
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("SET session_replication_role = replica;"
                                                 "UPDATE setup.users SET api_key = NULL WHERE id = %1")
                                      .arg(id)));
    EXPECT_EQ(runCheck(&core.assets, byKey, readRule).status, 401);
}

// A key revoked where no event reaches this instance is refused all the
// same: once the event path has not proven itself for longer than the
// bound nothing is answered from the cache, and no entry outlives its life,
// for the writes that announce nothing.
TEST_F(ValidateSessionPgTest, ARevokedKeyIsRefusedWhenNoEventTellsOfIt)
{
    Start core(&manager, configDirectory.path(), time.clock());
    const QVariantMap readRule = optionsFor(rightsOn("rule", {"read"}));
    struct Case
    {
        const char *name;
        // The event path held: neither events nor proofs arrive.
        bool held;
        const char *revoke;
        // How far the clock moves before the check; the proof is renewed
        // first when the event path is not held.
        qint64 later;
    };
    const qint64 bound = vrk::sql::EventProof::kBoundMs;
    const qint64 life = vrk::rest::CredentialCache::kEntryLifeMs;
    const Case cases[] = {
        {"event path held, key taken", true, "UPDATE setup.users SET api_key = NULL WHERE id = %1", bound + 1},
        {"event path held, user deleted", true, "DELETE FROM setup.users WHERE id = %1", bound + 1},
        {"written with the announcement switched off", false,
         "ALTER TABLE setup.users DISABLE TRIGGER users_changed;"
         "UPDATE setup.users SET api_key = NULL WHERE id = %1;"
         "ALTER TABLE setup.users ENABLE ALWAYS TRIGGER users_changed",
         life + 1},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++row;
        const QString key = QStringLiteral("C%1").arg(row, 31, 10, QLatin1Char('0'));
        const quint64 id = cachedKey(core, QStringLiteral("revoked%1").arg(row), key);
        const QVariantMap byKey{{"rest.header.apikey", key}, {"source", kClient}};

        std::unique_ptr<Held> held;
        if (c.held) {
            held = holdListener();
            ASSERT_TRUE(held);
        }
        const quint64 generation = core.users.credentialCache().generation();
        ASSERT_TRUE(pg().exec(dbname, QString::fromLatin1(c.revoke).arg(id)));
        // Until then the cache may answer as before: the revocation is
        // bounded by the rule, not felt at once.
        time.advance(c.later);
        if (!c.held)
            core.proveEvents();
        EXPECT_EQ(runCheck(&core.assets, byKey, readRule).status, 401);
        // Nothing cleared the cache: the rule refused it.
        EXPECT_EQ(core.users.credentialCache().generation(), generation);
        held.reset();
        ASSERT_TRUE(settleEvents());
    }
}

// A write made as a replica writes (session_replication_role = replica)
// fires the announcement all the same: felt as soon as its event is in, with
// the proof fresh and the entry young.
TEST_F(ValidateSessionPgTest, AKeyRevokedAsAReplicaWritesIsFeltAtOnce)
{
    Start core(&manager, configDirectory.path(), time.clock());
    const quint64 id = cachedKey(core, QStringLiteral("replicated"), kReaderKey);
    const quint64 generation = core.users.credentialCache().generation();
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("SET session_replication_role = replica;"
                                                 "UPDATE setup.users SET api_key = NULL WHERE id = %1")
                                      .arg(id)));
    ASSERT_TRUE(settleEvents());
    EXPECT_NE(core.users.credentialCache().generation(), generation);
    const QVariantMap byKey{{"rest.header.apikey", kReaderKey}, {"source", kClient}};
    EXPECT_EQ(runCheck(&core.assets, byKey, optionsFor(rightsOn("rule", {"read"}))).status, 401);
}

TEST_F(ValidateSessionPgTest, TheCredentialNeverReachesTheLog)
{
    Start core(&manager, configDirectory.path(), time.clock());
    core.addLocalUser(QStringLiteral("alice"), QStringLiteral("admin"), kAdminKey);
    const QString token = core.openSession(QStringLiteral("alice"), QStringLiteral("sid-secret-alice"));
    ASSERT_FALSE(token.isEmpty());

    test::LogCapture capture;
    const QVariantMap byKey{{"rest.header.apikey", kAdminKey}, {"source", kClient}};
    const QVariantMap bySession{{"rest.header.apikey", "sid-secret-alice"},
                                {"rest.header.session-token", token},
                                {"source", kClient}};
    const QVariantMap unknown{{"rest.header.apikey", kUnknownKey}, {"source", kClient}};
    EXPECT_TRUE(runCheck(&core.assets, byKey, optionsFor(kAnyUser)).passed);
    EXPECT_TRUE(runCheck(&core.assets, bySession, optionsFor(kAnyUser)).passed);
    EXPECT_FALSE(runCheck(&core.assets, unknown, optionsFor(kAnyUser)).passed);
    // A credential written into the definition is not taken.
    EXPECT_FALSE(runCheck(&core.assets, byKey, QVariantMap{{"session_id", kAdminKey}, {"rights", kAnyUser}}).passed);

    const QString logged = capture.joined();
    ASSERT_TRUE(capture.contains(7191));
    for (const QString &secret : {kAdminKey, kUnknownKey, QStringLiteral("sid-secret-alice"), token})
        EXPECT_FALSE(logged.contains(secret)) << secret.toStdString();
}

} // namespace
