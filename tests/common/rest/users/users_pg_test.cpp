// The user feature with the role and directory features through the real
// dbpg module on a throwaway PostgreSQL: the first set-up, users created,
// modified and removed through the entry points, a removed directory user
// coming back, one API key added from two threads, ids beyond the commands'
// range, name look-ups across directories, the management restriction, and
// secrets kept out of log lines, audit rows and answers.

#include "common/log/qstring_printer.h"
#include "common/rest/users/users_pg_fixture.h"
#include "common/schemaconfig/schemaconfig.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <thread>

namespace {

using vrk::Extension::ExtensionManager;
using vrk::rest::EntityUser;
using vrk::rest::PermissionDefaults;
using vrk::rest::User;
using vrk::rest::UserDirectory;
using vrk::rest::UserFeature;

// Three resources, "users", "rule" and "zone", each with its name as both of its first two fields
// and "Group" as the third; the rights test expects exactly these three keys.
PermissionDefaults permissionTable()
{
    PermissionDefaults table;
    for (const char *name : {"users", "rule", "zone"})
        table.resources << vrk::rest::PermissionResource{QLatin1String(name), QLatin1String(name), "Group"};
    return table;
}

// One start of the core as far as users go, with the settings store's audit
// trail.
struct Start : test::UsersStart
{
    // Passes Audited so the audit log is set up and changes write rows to auditlog.log, which the
    // create, modify and remove test and the secrets test read back.
    Start(ExtensionManager *manager, const QString &configDirectory)
        : UsersStart(manager, configDirectory, permissionTable(), Audited)
    {
    }

    // A linear scan that compares names exactly. It returns 0 when no directory has the name, and
    // callers put that 0 straight into their payloads.
    quint64 directoryId(const QString &name)
    {
        for (const UserDirectory &directory : directories.listAllDirectories())
            if (directory.name == name)
                return directory.id;
        return 0;
    }

    // Adds an enabled LDAP directory and returns its id. It uses EXPECT rather than ASSERT because
    // gtest's ASSERT macros can only be used in functions returning void; on failure it still
    // returns the 0 id.
    quint64 addLdapDirectory(const QString &name)
    {
        UserDirectory directory;
        directory.name = name;
        directory.directoryType = vrk::rest::DirectoryLdap;
        directory.enabled = true;
        QString error;
        const quint64 id = directories.addDirectory(directory, error);
        EXPECT_NE(id, 0u) << error.toStdString();
        return id;
    }
};

// Serialises an answer to compact JSON text so it can be searched for secrets. A list becomes an
// array, and anything else goes through toMap, so a value that is neither list nor map gives "{}".
QString jsonText(const QVariant &value)
{
    if (value.type() == QVariant::List)
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact));
}

QVariantMap localPayload(quint64 directoryId, const QString &name, const QString &password)
{
    return {{"directory_id", directoryId}, {"name", name},      {"display_name", name.toUpper()},
            {"roles", QStringList{"1"}},   {"password", password}, {"email", name + "@example.org"}};
}

class UsersPgTest : public test::UsersPgFixture
{
protected:
    // Each test gets its own database from the base fixture under the name "users".
    UsersPgTest() : UsersPgFixture(QStringLiteral("users")) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(UsersPgFixture::SetUp());
        // The start is built only after the base SetUp has passed, because it needs the manager
        // and the configuration folder that SetUp readies. The welcome-wizard account that the
        // first test reads comes from this start.
        start = std::make_unique<Start>(&manager, configDirectory.path());
    }

    // Runs raw SQL on this test's database and returns every column as text, so booleans come back
    // as "t" or "f".
    QVector<QStringList> rows(const QString &sql) { return pg().query(dbname, sql); }

    std::unique_ptr<Start> start;
};

TEST_F(UsersPgTest, FirstStartCreatesTheWelcomeWizardAccountOnce)
{
    const QVector<QStringList> session =
        rows("SELECT value FROM setup.shared_parameter WHERE key = '/admin/config/session'");
    // The session parameter must exist exactly once, and its stored text is compared byte for
    // byte, spacing included.
    ASSERT_EQ(session.size(), 1);
    EXPECT_EQ(session[0][0], QStringLiteral(R"({ "allowCrossIpSessions": false, "allowDuplicateSession": true, )"
                                            R"("sessionTimeout": 300000, "absoluteSessionTimeout": 0 })"));
    const quint64 id = start->users.getUsersByName(QStringLiteral("LOCAL/yvwelcomewizard"));
    ASSERT_NE(id, 0u);
    const User wizard = start->users.getUserById(id);
    EXPECT_EQ(wizard.roles, QStringList{"1"});
    // The wizard account gets an API key of 36 characters.
    EXPECT_EQ(wizard.data.value("api_key").toString().size(), 36);
    // No setting: stored without a password, so not even the empty one signs in.
    for (const char *key : {"password", "salt", "password_iterations"})
        EXPECT_FALSE(wizard.data.contains(key)) << key;
    EXPECT_FALSE(UserFeature::passwordMatches(wizard.data, QString()));
    // Checked in the table as well as through the feature: the iterations column is NULL and no
    // key of the data column contains "password".
    EXPECT_EQ(rows(QStringLiteral("SELECT password_iterations IS NULL, data NOT LIKE '%password%' FROM setup.users"
                                  " WHERE id = %1")
                       .arg(id)),
              (QVector<QStringList>{{"t", "t"}}));

    // A second start on the same database and folder must not add a second wizard account, so the
    // users table still holds one row.
    Start again(&manager, configDirectory.path());
    EXPECT_EQ(rows("SELECT count(*) FROM setup.users"), (QVector<QStringList>{{"1"}}));
}

TEST_F(UsersPgTest, CreateModifyAndRemoveThroughTheEntryPoints)
{
    UserFeature &users = start->users;
    const quint64 local = start->directoryId("LOCAL");
    QString error;
    const quint64 id =
        users.createEntity(EntityUser, localPayload(local, "alice", "First-Pass1"), error, QStringLiteral("admin"));
    ASSERT_NE(id, 0u) << error.toStdString();
    QVariantMap shown = users.getEntity(EntityUser, id);
    EXPECT_EQ(shown.value("name").toString(), QStringLiteral("alice"));
    EXPECT_EQ(shown.value("display_name").toString(), QStringLiteral("ALICE"));

    ASSERT_TRUE(users.modifyEntity(EntityUser, id, {{"display_name", "Alice B"}, {"password", "Second-Pass2"}}, error,
                                   QStringLiteral("admin")))
        << error.toStdString();
    const User changed = users.getUserById(id);
    // The stored name is qualified by its directory: "alice" in LOCAL becomes "LOCAL/alice".
    EXPECT_EQ(changed.name, QStringLiteral("LOCAL/alice"));
    EXPECT_EQ(changed.displayName, QStringLiteral("Alice B"));
    EXPECT_TRUE(UserFeature::passwordMatches(changed.data, QStringLiteral("Second-Pass2")));
    // A stored password change records the current iteration count in its own column.
    EXPECT_EQ(rows(QStringLiteral("SELECT password_iterations FROM setup.users WHERE id = %1").arg(id)),
              (QVector<QStringList>{{QString::number(UserFeature::kPasswordIterations)}}));

    // A name taken in the directory.
    EXPECT_EQ(users.createEntity(EntityUser, localPayload(local, "alice", "Third-Pass3"), error, QString()), 0u);
    EXPECT_EQ(error, QStringLiteral("UNIQUE"));

    EXPECT_TRUE(users.removeEntity(EntityUser, id, QStringLiteral("admin")));
    // Removal keeps the row and sets status 3, so the user can still be read by id but no longer
    // appears in the list.
    EXPECT_EQ(users.getUserById(id).status, 3);
    for (const QVariant &entry : users.listEntities(EntityUser))
        EXPECT_NE(entry.toMap().value("id").toULongLong(), id);
    QStringList actions;
    // Only the config category is counted. The create, the edit and the removal each leave their
    // own action name, and DISTINCT with sorting gives a fixed order to compare.
    for (const QStringList &row : rows("SELECT DISTINCT action FROM auditlog.log WHERE category = 'config'"))
        actions << row.value(0);
    actions.sort();
    EXPECT_EQ(actions, (QStringList{"create", "delete", "edit"}));
}

TEST_F(UsersPgTest, PasswordHistoryHoldsAcrossStoredChanges)
{
    // Sets a password history of two before the user is created, so every change below is checked
    // against it.
    ASSERT_TRUE(start->params.addParameter(QStringLiteral("/admin/config/password"),
                                           QStringLiteral(R"({"password_history_range": 2})")));
    UserFeature &users = start->users;
    QString error;
    // Goes through createUser and modifyUser rather than the entity entry points.
    const quint64 id = users.createUser(localPayload(start->directoryId("LOCAL"), "erin", "Erin-Pass1"), error);
    ASSERT_NE(id, 0u) << error.toStdString();

    struct Change
    {
        const char *password;
        const char *error;
    };
    // Each step reads the history as the database gave it back.
    const Change changes[] = {
        {"Erin-Pass1", "Your new password must be different from your last 2 passwords"},
        {"Erin-Pass2", ""},
        {"Erin-Pass1", "Your new password must be different from your last 2 passwords"},
        {"Erin-Pass3", ""},
        {"Erin-Pass1", ""},
    };
    // The table traces the range of 2. Pass1 is the current password, so it is refused. Pass2 is
    // accepted. Pass1 is still among the last two, so it is refused again. Pass3 is accepted. Now
    // Pass1 has fallen out of the last two and is allowed back.
    for (const Change &change : changes) {
        SCOPED_TRACE(change.password);
        error.clear();
        const bool changed = users.modifyUser(id, {{"password", change.password}}, error);
        EXPECT_EQ(error, QLatin1String(change.error));
        // A change counts as done exactly when no error word came back.
        EXPECT_EQ(changed, error.isEmpty());
    }
    const User erin = users.getUserById(id);
    EXPECT_TRUE(UserFeature::passwordMatches(erin.data, QStringLiteral("Erin-Pass1")));
    // The history keeps only as many old passwords as the range allows.
    EXPECT_EQ(erin.data.value("old_passwords").toList().size(), 2);
}

TEST_F(UsersPgTest, RemovedDirectoryUserComesBackOnlyWithTheSameDn)
{
    UserFeature &users = start->users;
    const quint64 corp = start->addLdapDirectory("Corp");
    // An LDAP payload: dn and group instead of a password and email, plus UI settings that should
    // survive the user coming back.
    const QVariantMap payload{{"directory_id", corp}, {"name", "bob"},      {"display_name", "Bob"},
                              {"roles", QStringList{"1"}}, {"dn", "cn=bob,o=corp"}, {"group", false},
                              {"ui_settings", QVariantMap{{"theme", "old"}}}};
    QString error;
    const quint64 id = users.createUser(payload, error);
    ASSERT_NE(id, 0u) << error.toStdString();
    // changeUserState takes the user out of the active state: after this, adding again revives the
    // user, and after the second call the status read is 3.
    ASSERT_TRUE(users.changeUserState(id));

    User again(QStringLiteral("bob"), QStringLiteral("Bob Again"), {QStringLiteral("1")}, {{"theme", "new"}},
               {{"dn", "cn=bob,o=corp"}, {"group", false}}, 0, corp, vrk::rest::DirectoryLdap, 1);
    // Adding a user with the same directory, name and dn returns the old id rather than a new one.
    EXPECT_EQ(users.addUser(again, error), id) << error.toStdString();
    const User back = users.getUserById(id);
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.displayName, QStringLiteral("Bob Again"));
    // The revived user takes the new display name and status but keeps the UI settings stored
    // before removal.
    EXPECT_EQ(back.uiSettings, (QVariantMap{{"theme", "old"}}));

    ASSERT_TRUE(users.changeUserState(id));
    test::LogCapture capture;
    User impostor = again;
    impostor.data.insert("dn", "cn=eve,o=corp");
    // The same name with a different dn is refused, not revived.
    EXPECT_EQ(users.addUser(impostor, error), 0u);
    EXPECT_EQ(error, QStringLiteral("UNIQUE"));
    // The refusal is logged as entry 1835 and carries the error word in its out_error field.
    ASSERT_TRUE(capture.contains(1835));
    EXPECT_EQ(capture.find(1835)->field("out_error"), QStringLiteral("UNIQUE"));
    // The refused attempt leaves the removed user removed.
    EXPECT_EQ(users.getUserById(id).status, 3);
}

TEST_F(UsersPgTest, OneApiKeyAddedFromTwoThreadsLandsOnce)
{
    // A valid key: 36 hexadecimal characters.
    const QString key = QStringLiteral("0123456789ABCDEF0123456789ABCDEF0123");
    const quint64 local = start->directoryId("LOCAL");
    test::LogCapture capture;
    quint64 ids[2] = {0, 0};
    QString errors[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            // The hash between the key check and the write keeps both checks
            // ahead of both writes: the unique index decides.
            const User user(QStringLiteral("racer%1").arg(i), QStringLiteral("Racer"), {QStringLiteral("1")}, {},
                            {{"password", "Race-Pass1"}, {"api_key", key}}, 0, local, vrk::rest::DirectoryLocal, 1);
            // Each thread writes only its own slot of ids and errors, and the slots are read only
            // after join.
            ids[i] = start->users.addUser(user, errors[i]);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Exactly one of the two adds succeeds: the bools add up to 1.
    EXPECT_EQ((ids[0] != 0) + (ids[1] != 0), 1);
    const QString refused = ids[0] ? errors[1] : errors[0];
    // The loser is refused either by the key check ("API keys must be unique...") or, when both
    // checks ran before either write, by the unique index ("UNIQUE"); both outcomes are accepted.
    EXPECT_TRUE(refused == QLatin1String("UNIQUE")
                || refused == QLatin1String("API keys must be unique; this API key is already assigned to an other user"))
        << refused.toStdString();
    // Whichever path refused, the table ends with one row holding the key.
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) FROM setup.users WHERE api_key = '%1'").arg(key)),
              (QVector<QStringList>{{"1"}}));
    // The key must not appear in any log line, not even in the refusal.
    EXPECT_FALSE(capture.joined().contains(key));
}

TEST_F(UsersPgTest, IdsBeyondTheCommandsRangeTouchNothing)
{
    UserFeature &users = start->users;
    // 65,537 cut to 16 bits would be the welcome-wizard account, id 1.
    const QVector<QStringList> before = rows("SELECT id, name, display_name, state FROM setup.users ORDER BY id");
    // Makes sure id 1 exists, so a cut-down id would really have something to hit.
    ASSERT_EQ(before.value(0).value(0), QStringLiteral("1"));
    QString error;
    EXPECT_TRUE(users.getEntity(EntityUser, 65537).isEmpty());
    EXPECT_FALSE(users.modifyEntity(EntityUser, 65537, {{"display_name", "Hijacked"}}, error, QStringLiteral("admin")));
    // Modification of an id outside the range reports "NOTEXISTS", while creation with such a
    // directory id reports "INVALID".
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
    EXPECT_FALSE(users.removeEntity(EntityUser, 65537, QStringLiteral("admin")));
    EXPECT_FALSE(users.changeUserStateByDirectoryId(65537));
    QVariantMap payload = localPayload(65537, "mallory", "Mallory-Pass1");
    EXPECT_EQ(users.createEntity(EntityUser, payload, error, QString()), 0u);
    EXPECT_EQ(error, QStringLiteral("INVALID"));
    // The whole table must be unchanged, row for row, after every refused call above.
    EXPECT_EQ(rows("SELECT id, name, display_name, state FROM setup.users ORDER BY id"), before);
}

TEST_F(UsersPgTest, NameLookUpFindsTheDirectoryInAnyCase)
{
    UserFeature &users = start->users;
    const quint64 local = start->directoryId("LOCAL");
    const quint64 corp = start->addLdapDirectory("Corp");
    QString error;
    const quint64 localDana = users.createUser(localPayload(local, "dana", "Dana-Pass1"), error);
    ASSERT_NE(localDana, 0u) << error.toStdString();
    const quint64 corpDana = users.createUser({{"directory_id", corp}, {"name", "dana"}, {"display_name", "Dana"},
                                               {"roles", QStringList{"1"}}, {"dn", "cn=dana"}, {"group", false}},
                                              error);
    ASSERT_NE(corpDana, 0u) << error.toStdString();

    // The directory part matches in any case: "local" finds LOCAL and "CORP" finds Corp.
    EXPECT_EQ(users.getUsersByName("local/dana"), localDana);
    EXPECT_EQ(users.getUsersByName("CORP/dana"), corpDana);
    // The user part is case-sensitive: "Dana" does not find "dana".
    EXPECT_EQ(users.getUsersByName("corp/Dana"), 0u);
    // A bare name does not find "dana" in either directory, yet the bare wizard name still
    // resolves to id 1.
    EXPECT_EQ(users.getUsersByName("dana"), 0u);
    EXPECT_EQ(users.getUsersByName("yvwelcomewizard"), 1u);
}

TEST_F(UsersPgTest, ManagementUserKeepsWriteOnPolicyFieldsOthersLoseIt)
{
    // A schema with one policy section whose fields are rule and zone, the two non-user resources
    // of the permission table.
    const QVariantMap schema = QJsonDocument::fromJson(R"({"schema-version": 1, "schema": [
        {"id": "policy", "fields": [{"id": "rule"}, {"id": "zone"}]}]})")
                                   .object()
                                   .toVariantMap();
    vrk::schemaconfig::SchemaConfig store(QVariantMap(), schema, nullptr);
    // Registered in the start's asset map so the user feature can find the policy fields when it
    // works out rights.
    vrk::registerAsset(start->assets, &store);
    UserFeature &users = start->users;
    QString error;
    const quint64 alice = users.createUser(localPayload(start->directoryId("LOCAL"), "alice", "Alice-Pass1"), error);
    ASSERT_NE(alice, 0u) << error.toStdString();
    const vrk::rest::Rights full{{"users", {"read", "write"}}, {"rule", {"read", "write"}}, {"zone", {"read", "write"}}};
    // With no management user, alice has read and write on all three resources.
    EXPECT_EQ(users.getUserById(alice).rights, full);

    const quint64 management =
        users.createUser(localPayload(start->directoryId("SYSTEM"), "management", "Mgmt-Pass1"), error);
    ASSERT_NE(management, 0u) << error.toStdString();
    // Once a user named "management" exists in SYSTEM, other users keep write on users but only
    // read rule and zone.
    EXPECT_EQ(users.getUserById(alice).rights,
              (vrk::rest::Rights{{"users", {"read", "write"}}, {"rule", {"read"}}, {"zone", {"read"}}}));
    EXPECT_EQ(users.getUserById(management).rights, full);
}

TEST_F(UsersPgTest, SecretsStayOutOfLogsAuditRowsAndAnswers)
{
    // Canary values that are unlikely to turn up in log, audit or answer text by chance.
    const QString password = QStringLiteral("Canary-Pass-7Qx");
    const QString password2 = QStringLiteral("Canary-Pass-8Rz");
    const QString token = QStringLiteral("canary-token-5521");
    const QString key = QStringLiteral("CAFE0123456789ABCDEF0123456789ABCDEF");
    test::LogCapture capture;
    UserFeature &users = start->users;
    QVariantMap payload = localPayload(start->directoryId("LOCAL"), "carl", password);
    payload.insert("api_key", key);
    payload.insert("reset_password_token", token);
    // Gives the token an expiry so it is stored with one.
    payload.insert("reset_password_token_expiry_date", 4102444800000LL);
    QString error;
    const quint64 id = users.createEntity(EntityUser, payload, error, QStringLiteral("admin"));
    ASSERT_NE(id, 0u) << error.toStdString();
    // Changes the password and sends the same token again, so the modification path logs and
    // audits too.
    ASSERT_TRUE(users.modifyEntity(EntityUser, id, {{"password", password2}, {"reset_password_token", token}}, error,
                                   QStringLiteral("admin")))
        << error.toStdString();
    // A refused key and a failing command log too.
    QVariantMap copy = localPayload(start->directoryId("LOCAL"), "carla", password);
    copy.insert("api_key", key);
    EXPECT_EQ(users.createEntity(EntityUser, copy, error, QStringLiteral("admin")), 0u);

    const QString logs = capture.joined();
    QString audit;
    // Each audit row is joined into one searchable text.
    for (const QStringList &row : rows("SELECT subject, action, description, username FROM auditlog.log"))
        audit += row.join(QLatin1Char('|')) + QLatin1Char('\n');
    // Guards against an audit table that is empty, which would make the audit checks below pass
    // trivially.
    ASSERT_FALSE(audit.isEmpty());
    // Both the single-entity answer and the list answer are searched.
    const QString answers = jsonText(users.getEntity(EntityUser, id)) + jsonText(users.listEntities(EntityUser));
    QString stored;
    for (const QStringList &row : rows("SELECT data FROM setup.users"))
        stored += row.join(QLatin1Char('|'));
    // Passwords and the token must appear in none of the four places, including the data column as
    // stored.
    for (const QString &secret : {password, password2, token}) {
        EXPECT_FALSE(logs.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(audit.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(answers.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(stored.contains(secret)) << secret.toStdString();
    }
    // The key is checked only in logs and audit rows.
    EXPECT_FALSE(logs.contains(key));
    EXPECT_FALSE(audit.contains(key));
    // The token, though not stored in plain text, still matches the stored record.
    EXPECT_TRUE(users.resetTokenMatches(users.getUserById(id), token));
}

} // namespace
