// The user feature over the scripted module: the typed arguments of every
// user command, rows read back into users and rights, the add and update
// paths with their refusals, create and modify with their answer words, the
// role check and the first set-up.

#include "common/base/exception.h"
#include "common/base/jsonutils.h"
#include "common/config/commonconfigloader.h"
#include "common/log/qstring_printer.h"
#include "common/rest/config/configdb_fixture.h"
#include "common/rest/users/rolefeature.h"
#include "common/rest/users/userdirectoryfeature.h"
#include "common/rest/users/userfeature.h"
#include "common/schemaconfig/schemaconfig.h"
#include "support/json_text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <functional>

using test::cell;
using test::FakeCall;
using vrk::rest::Rights;
using vrk::rest::User;
using vrk::rest::UserFeature;

namespace {

// Command names of the scripted module whose calls and arguments the tests inspect.
const QString kAddUser = QStringLiteral("setup.addUser");
const QString kUpdateUser = QStringLiteral("setup.updateUser");
// The exact text addUser and updateUser put in the error when another user already holds the API
// key.
const QString kKeyTaken = QStringLiteral("API keys must be unique; this API key is already assigned to an other user");

// Numbers with their variant type, so that a 16-bit id and an 8-bit flag
// tell apart from each other and from a plain int.
QString typed(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::UShort:
        return QStringLiteral("u16:%1").arg(value.toUInt());
    case QMetaType::UChar:
        return QStringLiteral("u8:%1").arg(value.toUInt());
    case QMetaType::QString:
        // A null string prints as null, so the null API key of an update tells apart from the
        // empty one that add sends.
        return value.toString().isNull() ? QStringLiteral("null") : QLatin1Char('"') + value.toString() + QLatin1Char('"');
    default:
        // Any other type prints as its type name and text, so an id sent with the wrong width
        // shows up in the expected strings.
        return QStringLiteral("%1:%2").arg(QLatin1String(value.typeName()), value.toString());
    }
}

// Space-separated typed arguments of one call, compared as a whole against the expectation text.
QString typedList(const QVariant &arguments)
{
    QStringList parts;
    for (const QVariant &value : arguments.toList())
        parts << typed(value);
    return parts.join(QLatin1Char(' '));
}

// Builds a row in the column order the module answers with: id, name, display name, UI JSON,
// state, API key, directory id, data JSON and comma-separated roles. A null key becomes "", so
// answer() can match API keys on column 5.
QVariantList userRow(quint64 id, const QString &name, quint64 directoryId, const QString &roles,
                     const QString &data = QStringLiteral("{}"), int state = 1, const QString &apiKey = QString(),
                     const QString &displayName = QStringLiteral("Display"),
                     const QString &ui = QStringLiteral("{}"))
{
    return QVariantList{id, name, displayName, ui, state, apiKey.isNull() ? QStringLiteral("") : apiKey, directoryId,
                        data, roles};
}

// A plain settings object in the registry, found by its base class.
class Settings : public vrk::config::CommonConfigLoader
{
public:
    using CommonConfigLoader::CommonConfigLoader;
    QString productName() const override { return QStringLiteral("usertest"); }
};

class UserFeatureTest : public test::ConfigDbFixture
{
protected:
    UserFeatureTest() : ConfigDbFixture(1) {}

    // Directories and roles get only their database set-up, and all three features are registered
    // in the asset registry, because UserFeature finds the directory and role features there
    // (RoleCheckWords removes RoleFeature to show that).
    void SetUp() override
    {
        ConfigDbFixture::SetUp();
        directories.vrk::sql::DbPrivate::setup(&manager);
        roles.vrk::sql::DbPrivate::setup(&manager);
        // The base set-up only: the first-start work has tests of its own.
        users.ConfigFeature::setup(&manager, &params, &db);
        vrk::registerAsset(assets, &directories);
        vrk::registerAsset(assets, &roles);
        vrk::registerAsset(assets, &users);
        fake().reset();
        // Directory 2 (SYSTEM) holds the management user in the rights tests, and directory 4 has
        // the OIDC type that create refuses and reads name by display name.
        directoryRows = {
            {1, QVariantList{1, "LOCAL", "Local", 1, 1, "{}"}},
            {2, QVariantList{2, "SYSTEM", "Local", 2, 1, "{}"}},
            {3, QVariantList{3, "Corp", "LDAP", 1, 1, "{}"}},
            {4, QVariantList{4, "Okta", "OpenID Connect (OIDC)", 1, 1, "{}"}},
            {5, QVariantList{5, "Hr", "LDAP", 1, 1, "{}"}},
        };
        // Only roles 1, 2 and 5 have rights. Reading any other id gives no row.
        roleRights = {
            {1, R"({"users":["read","write"],"rule":["read","write"]})"},
            {2, R"({"users":["read"],"zone":["read","anyone"]})"},
            {5, R"({"zone":["write"]})"},
        };
        // Every command invoked through the fake is first answered from the tables above.
        fake().setInvokeHook([this](const FakeCall &call) { answer(call); });
    }

    // Drops the hook so that the lambda, which captures this fixture, is not called after the
    // fixture is gone.
    void TearDown() override { fake().setInvokeHook(nullptr); }

    // Answers the reads from the tables above, as the module would.
    void answer(const FakeCall &call)
    {
        // a holds the call's arguments and c its command name.
        const QVariantList a = call.arguments.toList();
        const QString &c = call.command;
        QVariantList rows;
        if (c == QLatin1String("setup.getDirectoryById")) {
            if (directoryRows.contains(a.value(0).toULongLong()))
                rows << QVariant(directoryRows.value(a.value(0).toULongLong()));
        } else if (c == QLatin1String("setup.listAllDirectories")) {
            for (const QVariantList &row : qAsConst(directoryRows))
                rows << QVariant(row);
        } else if (c == QLatin1String("setup.getRightsById")) {
            if (roleRights.contains(a.value(0).toULongLong()))
                rows << QVariant(QVariantList{roleRights.value(a.value(0).toULongLong())});
        } else if (c == QLatin1String("setup.getAllRoles")) {
            for (auto it = roleRights.constBegin(); it != roleRights.constEnd(); ++it)
                rows << QVariant(QVariantList{it.key(), QStringLiteral("r%1").arg(it.key()), "R", 1, it.value()});
        } else if (c == QLatin1String("setup.fetchSharedParameter")) {
            if (parameters.contains(a.value(0).toString()))
                rows << QVariant(QVariantList{parameters.value(a.value(0).toString())});
        } else if (c.startsWith(QLatin1String("setup.getUser")) || c == QLatin1String("setup.getAllUsers")) {
            for (const QVariantList &row : qAsConst(userRows)) {
                const bool match =
                    c == QLatin1String("setup.getAllUsers")
                    || (c == QLatin1String("setup.getUserById") && row[0].toULongLong() == a.value(0).toULongLong())
                    || (c == QLatin1String("setup.getUserByApiKey") && row[5].toString() == a.value(0).toString())
                    || (c == QLatin1String("setup.getUsersByName") && row[1].toString() == a.value(0).toString())
                    || (c == QLatin1String("setup.getUserByNameUnderDirectory")
                        && row[1].toString() == a.value(0).toString()
                        && row[6].toULongLong() == a.value(1).toULongLong());
                if (match)
                    rows << QVariant(row);
            }
        } else {
            // Other commands get no results from here, so whatever a test set or queued for them
            // stays in place.
            return;
        }
        fake().setResults(c, rows);
    }

    // Collects every call whose command name contains "User", including the state changes. An
    // empty list proves that no user command ran.
    static QVector<FakeCall> userCalls()
    {
        QVector<FakeCall> found;
        for (const FakeCall &call : fake().calls())
            if (call.command.contains(QLatin1String("User")))
                found << call;
        return found;
    }

    static int count(const QString &command) { return fake().calls(command).size(); }

    QMap<quint64, QVariantList> directoryRows;
    QMap<quint64, QString> roleRights;
    QList<QVariantList> userRows;
    QMap<QString, QString> parameters;
    QTemporaryDir configDirectory;
    // configDirectory is declared before this member, so its path exists when the directory
    // feature is constructed. Reordering the members would break that.
    vrk::rest::UserDirectoryFeature directories{&assets, configDirectory.path()};
    vrk::rest::RoleFeature roles{&assets, vrk::rest::PermissionDefaults{}};
    // The user feature reads time through the fixture's clock.
    UserFeature users{&assets, time.clock()};
};

// ----- arguments -------------------------------------------------------------

struct ArgumentCase
{
    const char *name;
    std::function<void(UserFeature &)> call;
    const char *command;
    // Expected typedList text of the single call this case makes.
    const char *arguments;
};

// The User arguments run: name, display name, roles, UI settings, data, id, directory id,
// directory type, state. Add leaves out the id. Update sends the id first and the key both as a
// column and inside the data JSON. Every read ends with u8:0, and getUsersByName sends only the
// part after the directory prefix.
TEST_F(UserFeatureTest, EachCommandTakesItsTypedArguments)
{
    const User ldap(QStringLiteral("bob"), QStringLiteral("Bob"), {QStringLiteral("2"), QStringLiteral("5")},
                    {{QStringLiteral("theme"), QStringLiteral("dark")}}, {{QStringLiteral("dn"), QStringLiteral("cn=bob")}},
                    0, 3, vrk::rest::DirectoryLdap, 1);
    User keyed = ldap;
    keyed.id = 9;
    keyed.data.insert(QStringLiteral("api_key"), QStringLiteral("ABC"));
    User unkeyed = ldap;
    unkeyed.id = 9;
    const ArgumentCase cases[] = {
        {"add", [&](UserFeature &f) { QString e; f.addUser(ldap, e); }, "setup.addUser",
         R"("bob" "Bob" "{"theme":"dark"}" u8:1 "" u16:3 "{"dn":"cn=bob"}" "2,5")"},
        {"update with key", [&](UserFeature &f) { QString e; f.updateUser(keyed, e); }, "setup.updateUser",
         R"(u16:9 "bob" "Bob" "{"theme":"dark"}" u8:1 "ABC" u16:3 "{"api_key":"ABC","dn":"cn=bob"}" "2,5" u8:0 u8:2)"},
        {"update without key", [&](UserFeature &f) { QString e; f.updateUser(unkeyed, e); }, "setup.updateUser",
         R"(u16:9 "bob" "Bob" "{"theme":"dark"}" u8:1 null u16:3 "{"dn":"cn=bob"}" "2,5" u8:0 u8:2)"},
        {"by id", [](UserFeature &f) { f.getUserById(65535); }, "setup.getUserById", "u16:65535 u8:0"},
        {"by key", [](UserFeature &f) { f.getUserByApiKey(QStringLiteral("K1")); }, "setup.getUserByApiKey",
         R"("K1" u8:0)"},
        {"under directory", [](UserFeature &f) { f.getUserByNameUnderDirectory(QStringLiteral("bob"), 3); },
         "setup.getUserByNameUnderDirectory", R"("bob" u16:3 u8:0)"},
        {"by name", [](UserFeature &f) { f.getUsersByName(QStringLiteral("corp/bob")); }, "setup.getUsersByName",
         R"("bob" u8:0)"},
        {"all", [](UserFeature &f) { f.getAllUsers(); }, "setup.getAllUsers", "u8:0"},
        {"brief", [](UserFeature &f) { f.getAllUsersBrief(); }, "setup.getAllUsers", "u8:0"},
        {"remove", [](UserFeature &f) { f.changeUserState(7); }, "setup.changeUserState", "u16:7 u8:1 u8:0"},
        {"remove directory's", [](UserFeature &f) { f.changeUserStateByDirectoryId(5); },
         "setup.changeUserStateByDirectoryId", "u16:5 u8:1 u8:0"},
    };
    for (const ArgumentCase &c : cases) {
        SCOPED_TRACE(c.name);
        // reset also drops the answering hook, so it is set again before each call.
        fake().reset();
        fake().setInvokeHook([this](const FakeCall &call) { answer(call); });
        c.call(users);
        const QVector<FakeCall> calls = fake().calls(QLatin1String(c.command));
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(typedList(calls[0].arguments), QLatin1String(c.arguments));
        // None of these commands may run at low priority.
        EXPECT_FALSE(calls[0].lowPriority);
    }
}

// 65537 is just past the 16-bit range: every path refuses it locally with its own answer (id 0,
// false, 0, NOTEXISTS, or INVALID for a create payload) before any command is sent.
TEST_F(UserFeatureTest, IdsAboveSixteenBitsNeverReachACommand)
{
    QString error;
    EXPECT_EQ(users.getUserById(65537).id, 0u);
    EXPECT_EQ(users.getUserByNameUnderDirectory(QStringLiteral("bob"), 65537).id, 0u);
    EXPECT_FALSE(users.changeUserState(65537));
    EXPECT_FALSE(users.changeUserStateByDirectoryId(65537));
    EXPECT_EQ(users.countUsersWithRole(65537), 0);
    User tooHigh(QStringLiteral("bob"), QString(), {QStringLiteral("1")}, {}, {}, 65537, 1, 1, 1);
    EXPECT_FALSE(users.updateUser(tooHigh, error));
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
    error.clear();
    EXPECT_FALSE(users.modifyUser(65537, {{QStringLiteral("display_name"), QStringLiteral("x")}}, error));
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
    tooHigh.id = 0;
    tooHigh.directoryId = 65537;
    EXPECT_EQ(users.addUser(tooHigh, error), 0u);
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
    error.clear();
    EXPECT_EQ(users.createUser({{QStringLiteral("directory_id"), 65537}}, error), 0u);
    EXPECT_EQ(error, QStringLiteral("INVALID"));

    EXPECT_TRUE(userCalls().isEmpty());
}

// Every user command is marked secret. A failing add logs event 4110 but neither the API key nor
// the DN from the user's data.
TEST_F(UserFeatureTest, UserCommandsAreSecret)
{
    for (const char *command : {"setup.addUser", "setup.updateUser", "setup.getUserById", "setup.getUserByApiKey",
                                "setup.getUserByNameUnderDirectory", "setup.getUsersByName", "setup.getAllUsers",
                                "setup.changeUserState", "setup.changeUserStateByDirectoryId"})
        EXPECT_TRUE(vrk::sql::DbPrivate::isSecretCommand(QLatin1String(command))) << command;

    test::LogCapture capture;
    fake().queueAnswer(kAddUser, {{"rc", -1}, {"error", "boom"}});
    User user(QStringLiteral("bob"), QString(), {QStringLiteral("1")}, {},
              {{QStringLiteral("dn"), QStringLiteral("cn=canary-dn")}, {QStringLiteral("api_key"), QStringLiteral("CANARYKEY")}},
              0, 3, vrk::rest::DirectoryLdap, 1);
    QString error;
    EXPECT_EQ(users.addUser(user, error), 0u);
    EXPECT_TRUE(capture.contains(4110));
    EXPECT_FALSE(capture.joined().contains(QLatin1String("CANARYKEY")));
    EXPECT_FALSE(capture.joined().contains(QLatin1String("canary-dn")));
}

// ----- reads -----------------------------------------------------------------

TEST_F(UserFeatureTest, RowsReadAsUsersQualifiedByTheirDirectory)
{
    // The rows cover a local user with a key, an OIDC user, a user in unknown directory 99 with no
    // roles, and a removed user (state 3).
    userRows = {
        userRow(10, "alice", 1, "1,2", R"({"email":"a@b"})", 1, "KEY10", "Alice", R"({"theme":"dark"})"),
        userRow(11, "sub-123", 4, "2", "{}", 1, QString(), "Jane Roe"),
        userRow(12, "ghost", 99, ""),
        userRow(13, "gone", 3, "2", R"({"dn":"cn=gone"})", 3),
    };
    const User alice = users.getUserById(10);
    EXPECT_EQ(alice.id, 10u);
    EXPECT_EQ(alice.name, QStringLiteral("LOCAL/alice"));
    EXPECT_EQ(alice.displayName, QStringLiteral("Alice"));
    EXPECT_EQ(alice.directoryType, vrk::rest::DirectoryLocal);
    EXPECT_EQ(alice.uiSettings, (QVariantMap{{"theme", "dark"}}));
    // The API key column is folded into data as "api_key" on reading.
    EXPECT_EQ(alice.data, (QVariantMap{{"email", "a@b"}, {"api_key", "KEY10"}}));
    EXPECT_EQ(alice.roles, (QStringList{"1", "2"}));
    EXPECT_EQ(users.getUserByApiKey(QStringLiteral("KEY10")).id, 10u);

    const User sso = users.getUserById(11);
    // For the OIDC directory the qualified name uses the display name, not the stored name.
    EXPECT_EQ(sso.name, QStringLiteral("Okta/Jane Roe"));
    EXPECT_EQ(sso.directoryType, vrk::rest::DirectoryOidc);
    EXPECT_FALSE(sso.data.contains(QStringLiteral("api_key")));

    const User ghost = users.getUserById(12);
    EXPECT_EQ(ghost.name, QStringLiteral("/ghost"));
    EXPECT_EQ(ghost.directoryType, 0);
    // An empty roles column splits into a list holding one empty string.
    EXPECT_EQ(ghost.roles, QStringList{QString()});

    EXPECT_EQ(users.getUserById(99).id, 0u);
    fake().reset();
    // An empty key returns a default user without sending any command. The reset just before
    // leaves no hook, which this relies on.
    EXPECT_EQ(users.getUserByApiKey(QString()).id, 0u);
    EXPECT_TRUE(fake().calls().isEmpty()) << "an empty key finds none without a command";

    fake().setInvokeHook([this](const FakeCall &call) { answer(call); });
    QStringList listed;
    for (const User &user : users.getAllUsers())
        listed << user.name;
    // The full read leaves out the removed user, while the brief read below keeps it along with
    // its state.
    EXPECT_EQ(listed, (QStringList{"LOCAL/alice", "Okta/Jane Roe", "/ghost"}));
    QStringList brief;
    bool briefRead = false;
    for (const User &user : users.getAllUsersBrief(&briefRead))
        brief << user.name + QLatin1Char(':') + QString::number(user.status);
    EXPECT_EQ(brief, (QStringList{"LOCAL/alice:1", "Okta/Jane Roe:1", "/ghost:1", "Corp/gone:3"}));
    // The flag is set true when the brief read succeeds.
    EXPECT_TRUE(briefRead);
    const QVariantList maps = users.listEntities(vrk::rest::EntityUser);
    ASSERT_EQ(maps.size(), 3);
    // Entity maps carry the stored name without its directory prefix.
    EXPECT_EQ(maps[0].toMap().value("name").toString(), QStringLiteral("alice"));
    EXPECT_TRUE(users.getEntity(vrk::rest::EntityUser, 99).isEmpty());
}

// Each failing read logs its own event under "common.rest.db" with the module's error text, and
// returns an empty answer. All are warnings except the directory-wide state change, which logs an
// error.
TEST_F(UserFeatureTest, FailedReadsLogAndAnswerNothing)
{
    struct Case
    {
        const char *command;
        quint64 logId;
        std::function<bool(UserFeature &)> answersNothing;
    };
    const Case cases[] = {
        {"setup.getUserById", 382, [](UserFeature &f) { return f.getUserById(1).id == 0; }},
        {"setup.getUserByApiKey", 1196, [](UserFeature &f) { return f.getUserByApiKey("K").id == 0; }},
        {"setup.getUserByNameUnderDirectory", 4101,
         [](UserFeature &f) { return f.getUserByNameUnderDirectory("a", 1).id == 0; }},
        {"setup.getUsersByName", 379, [](UserFeature &f) { return f.getUsersByName("a") == 0; }},
        {"setup.getAllUsers", 383, [](UserFeature &f) { return f.getAllUsers().isEmpty(); }},
        {"setup.getAllUsers", 2654,
         [](UserFeature &f) {
             // Starts true so that the test sees the failure set it false.
             bool ok = true;
             return f.getAllUsersBrief(&ok).isEmpty() && !ok;
         }},
        {"setup.changeUserState", 4204, [](UserFeature &f) { return !f.changeUserState(1); }},
        {"setup.changeUserStateByDirectoryId", 1883, [](UserFeature &f) { return !f.changeUserStateByDirectoryId(3); }},
    };
    // One row exists, so an empty answer can only come from the queued failure.
    userRows = {userRow(1, "a", 1, "1")};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        test::LogCapture capture;
        fake().queueAnswer(QLatin1String(c.command), {{"rc", -1}, {"error", "db down"}});
        EXPECT_TRUE(c.answersNothing(users));
        const auto entry = capture.find(c.logId);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->category, QStringLiteral("common.rest.db"));
        EXPECT_EQ(entry->level, c.logId == 1883 ? Log::LevelError : Log::LevelWarning);
        EXPECT_EQ(entry->field(QStringLiteral("error")), QStringLiteral("db down"));
    }
}

// The prefix before "/" is matched against directory names without case and selects that
// directory. "Hr/bob" finds nobody because bob is not in Hr, and a bare "bob" gives 0 because two
// users share that name. The bare "carol" is unique, and "a/b/c" is refused. The answer is the
// user id.
TEST_F(UserFeatureTest, NameLookUpComparesTheDirectoryWithoutCase)
{
    userRows = {userRow(20, "bob", 1, "1"), userRow(21, "bob", 3, "2"), userRow(22, "carol", 5, "2")};
    struct Case
    {
        const char *name;
        quint64 id;
    };
    const Case cases[] = {
        {"corp/bob", 21}, {"LOCAL/bob", 20}, {"local/bob", 20}, {"Hr/bob", 0}, {"bob", 0},
        {"carol", 22},    {"hr/carol", 22},  {"nobody", 0},     {"a/b/c", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(users.getUsersByName(QLatin1String(c.name)), c.id) << c.name;
}

TEST_F(UserFeatureTest, RightsJoinTheRolesWithoutRepeats)
{
    User user;
    user.id = 30;
    user.roles = QStringList{"1", "2", "02", "7", "x"};
    // Role 7 has no row and "x" is not a number, so neither adds a right. The result is exactly
    // roles 1 and 2 merged, with each right's values listed once.
    const Rights rights = users.rightsOfUser(user);
    EXPECT_EQ(rights, (Rights{{"users", {"read", "write"}}, {"rule", {"read", "write"}}, {"zone", {"read", "anyone"}}}));
    // "02" is role 2 again, asked for once.
    EXPECT_EQ(count(QStringLiteral("setup.getRightsById")), 3);
}

// When a user named "management" exists in the SYSTEM directory, other users lose write on the
// fields of the "policy" sections: alice keeps write on "users" but loses it on "rule" and "zone".
// The management user keeps everything.
TEST_F(UserFeatureTest, ManagementUserTakesWriteOnPolicyFieldsFromOthers)
{
    const QVariantMap schema = vrk::jsonToVariantMap(QStringLiteral(R"({"schema-version": 1, "schema": [
        {"id": "general", "fields": [{"id": "users"}]},
        {"id": "policy", "fields": [{"id": "rule"}, {"id": "zone"}]},
        {"id": "policy", "fields": [{"id": "users"}]}]})"));
    vrk::schemaconfig::SchemaConfig store(QVariantMap(), schema, nullptr);
    // Registering the schema store lets UserFeature read which fields belong to the policy
    // sections.
    vrk::registerAsset(assets, &store);
    userRows = {userRow(40, "management", 2, "1,5"), userRow(41, "alice", 1, "1,5"), userRow(42, "bob", 1, "1")};

    EXPECT_EQ(users.getUserById(41).rights,
              (Rights{{"users", {"read", "write"}}, {"rule", {"read"}}, {"zone", {}}}));
    EXPECT_EQ(users.getUserById(40).rights,
              (Rights{{"users", {"read", "write"}}, {"rule", {"read", "write"}}, {"zone", {"write"}}}));

    // Without the management user nobody loses anything.
    userRows.removeFirst();
    EXPECT_EQ(users.getUserById(41).rights,
              (Rights{{"users", {"read", "write"}}, {"rule", {"read", "write"}}, {"zone", {"write"}}}));
}

// Odd ids land in directory 1 and even ids in directory 3, and ids divisible by 3 get roles "2,5".
// Across all 43 users that makes three distinct directories (1, 2, 3) and three roles with rights
// (1, 2, 5), each read once. The one getUsersByName call is the management lookup.
TEST_F(UserFeatureTest, ListingReadsEachDirectoryRoleAndManagementUserOnce)
{
    // The management user shares a role list with others but not their
    // limit on the policy fields.
    const QVariantMap schema = vrk::jsonToVariantMap(QStringLiteral(R"({"schema-version": 1, "schema": [
        {"id": "policy", "fields": [{"id": "rule"}, {"id": "zone"}]}]})"));
    vrk::schemaconfig::SchemaConfig store(QVariantMap(), schema, nullptr);
    vrk::registerAsset(assets, &store);
    for (quint64 id = 100; id < 140; ++id)
        userRows << userRow(id, QStringLiteral("u%1").arg(id), id % 2 ? 1 : 3, id % 3 ? "1,2" : "2,5");
    userRows << userRow(140, "management", 2, "1,2") << userRow(141, "u141", 1, "5,2") << userRow(142, "u142", 1, "");
    const QVariantList listed = users.listEntities(vrk::rest::EntityUser);
    ASSERT_EQ(listed.size(), 43);
    EXPECT_EQ(count(QStringLiteral("setup.getAllUsers")), 1);
    EXPECT_EQ(count(QStringLiteral("setup.getUsersByName")), 1);
    EXPECT_EQ(count(QStringLiteral("setup.getDirectoryById")), 3);
    EXPECT_EQ(count(QStringLiteral("setup.getRightsById")), 3);
    // Index 40 is the management user, which keeps write on "rule".
    EXPECT_EQ(jsonText(listed[40].toMap().value("rights").toMap()),
              jsonText(jsonMap(R"({"users": ["read", "write"], "rule": ["read", "write"], "zone": ["read", "anyone"]})")));
    // Index 1 is user 101 (directory 1, roles "1,2"): it loses write on "rule", while "zone"
    // carries no write from roles 1 and 2 to lose.
    EXPECT_EQ(jsonText(listed[1].toMap().value("rights").toMap()),
              jsonText(jsonMap(R"({"users": ["read", "write"], "rule": ["read"], "zone": ["read", "anyone"]})")));

    // Each the same answer as the user read on its own.
    fake().reset();
    fake().setInvokeHook([this](const FakeCall &call) { answer(call); });
    for (const QVariant &entry : listed) {
        const QVariantMap map = entry.toMap();
        EXPECT_EQ(jsonText(map), jsonText(users.getEntity(vrk::rest::EntityUser, map.value("id").toULongLong())))
            << map.value("id").toULongLong();
    }
}

TEST_F(UserFeatureTest, RoleCountsByNumberAndKeepsRemovedUsers)
{
    // Roles are compared as numbers: "05" counts for role 5 but "15" does not. The removed user d
    // still counts, so role 5 gives users a, b and d, that is 3. An empty role list counts for no
    // role, not even 0.
    userRows = {userRow(1, "a", 1, "5"), userRow(2, "b", 1, "1,05"), userRow(3, "c", 1, "15"),
                userRow(4, "d", 3, "5", "{}", 3), userRow(5, "e", 1, "")};
    EXPECT_EQ(users.countUsersWithRole(5), 3);
    EXPECT_EQ(users.countUsersWithRole(1), 1);
    EXPECT_EQ(users.countUsersWithRole(0), 0);
}

// ----- add and update --------------------------------------------------------

TEST_F(UserFeatureTest, AddRefusesAKeyAnotherUserHolds)
{
    userRows = {userRow(50, "owner", 1, "1", "{}", 1, "TAKEN")};
    User user(QStringLiteral("bob"), QString(), {QStringLiteral("1")}, {}, {{"api_key", "TAKEN"}, {"password", "x"}}, 0,
              1, 1, 1);
    QString error;
    EXPECT_EQ(users.addUser(user, error), 0u);
    EXPECT_EQ(error, kKeyTaken);
    // The key check refuses before any add command is sent.
    EXPECT_EQ(count(kAddUser), 0);

    User other = user;
    other.id = 51;
    EXPECT_FALSE(users.updateUser(other, error));
    EXPECT_EQ(error, kKeyTaken);
    // A user keeps its own key.
    other.id = 50;
    fake().setResults(kUpdateUser, cell(1));
    other.data.insert("salt", "s");
    // With id 50 the key belongs to the user itself, so the update goes through.
    EXPECT_TRUE(users.updateUser(other, error)) << error.toStdString();
}

// The caller's User keeps the plain password. Argument 4 carries the key, and argument 6 carries
// the data JSON without "api_key" but with a 64-character hash and the iteration count.
TEST_F(UserFeatureTest, AddHashesACopyOfThePassword)
{
    fake().setResults(kAddUser, cell(60));
    User user(QStringLiteral("alice"), QString(), {QStringLiteral("1")}, {},
              {{"password", "Plain-Secret1"}, {"api_key", "KEY"}, {"email", "a@b"}}, 0, 1, 1, 1);
    QString error;
    EXPECT_EQ(users.addUser(user, error), 60u);
    EXPECT_EQ(user.data.value("password").toString(), QStringLiteral("Plain-Secret1"));
    const QVariantList arguments = fake().calls(kAddUser).value(0).arguments.toList();
    EXPECT_EQ(arguments.value(4).toString(), QStringLiteral("KEY"));
    const QVariantMap stored = vrk::jsonToVariantMap(arguments.value(6).toString());
    EXPECT_FALSE(stored.contains("api_key"));
    EXPECT_EQ(stored.value("password_iterations").toInt(), UserFeature::kPasswordIterations);
    EXPECT_EQ(stored.value("password").toString().size(), 64);
    EXPECT_TRUE(UserFeature::passwordMatches(stored, QStringLiteral("Plain-Secret1")));
}

// When add fails with -307 (duplicate), an LDAP or Active Directory user whose removed row has the
// same DN is revived through updateUser. The revived row takes the new display name but keeps the
// old UI settings, and its state is set to 1. Any other case answers UNIQUE and logs event 1835.
TEST_F(UserFeatureTest, RemovedDirectoryUserComesBackOnlyWithTheSameDn)
{
    userRows = {userRow(70, "bob", 3, "2", R"({"dn":"cn=bob,o=corp"})", 3, QString(), "Old Bob", R"({"theme":"old"})"),
                userRow(71, "amy", 1, "2", "{}", 3)};
    struct Case
    {
        const char *name;
        QString userName;
        quint64 directory;
        qint32 type;
        QString dn;
        quint64 id;
    };
    const Case cases[] = {
        {"same dn", "bob", 3, vrk::rest::DirectoryLdap, "cn=bob,o=corp", 70},
        {"same dn, Active Directory", "bob", 3, vrk::rest::DirectoryAd, "cn=bob,o=corp", 70},
        {"other dn", "bob", 3, vrk::rest::DirectoryLdap, "cn=eve,o=corp", 0},
        {"local user", "amy", 1, vrk::rest::DirectoryLocal, QString(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        fake().setInvokeHook([this](const FakeCall &call) { answer(call); });
        // The failure stays set for every add, so add always hits the duplicate path.
        fake().setFailure(kAddUser, -307, QStringLiteral("duplicate key"));
        fake().setResults(kUpdateUser, cell(1));
        test::LogCapture capture;
        QVariantMap data{{"email", "b@corp"}};
        if (!c.dn.isNull())
            data.insert("dn", c.dn);
        const User user(c.userName, QStringLiteral("New Bob"), {QStringLiteral("1")}, {{"theme", "new"}}, data, 0,
                        c.directory, c.type, 1);
        QString error;
        EXPECT_EQ(users.addUser(user, error), c.id);
        if (c.id != 0) {
            EXPECT_TRUE(error.isEmpty());
            const QVariantList update = fake().calls(kUpdateUser).value(0).arguments.toList();
            EXPECT_EQ(typed(update.value(0)), QStringLiteral("u16:70"));
            EXPECT_EQ(update.value(2).toString(), QStringLiteral("New Bob"));
            // The revived row keeps the UI settings it had before removal, not those of the new
            // user.
            EXPECT_EQ(update.value(3).toString(), QStringLiteral(R"({"theme":"old"})"));
            EXPECT_EQ(typed(update.value(4)), QStringLiteral("u8:1"));
            EXPECT_FALSE(capture.contains(1835));
        } else {
            EXPECT_EQ(error, QStringLiteral("UNIQUE"));
            EXPECT_EQ(count(kUpdateUser), 0);
            const auto logged = capture.find(1835);
            ASSERT_TRUE(logged.has_value());
            EXPECT_EQ(logged->level, Log::LevelWarning);
            EXPECT_EQ(logged->message, QStringLiteral("User could not be inserted"));
            EXPECT_EQ(logged->field(QStringLiteral("out_error")), QStringLiteral("UNIQUE"));
        }
    }
}

// Update is judged by the first result cell. One row is success; zero rows or no result give
// NOTEXISTS without a log. -307 gives UNIQUE and other failures give INTERNAL, both logged with
// event 384.
TEST_F(UserFeatureTest, UpdateAnswersByTheRowsChanged)
{
    User user(QStringLiteral("bob"), QString(), {QStringLiteral("1")}, {}, {{"dn", "cn=bob"}}, 80, 3, 2, 1);
    struct Case
    {
        const char *name;
        QVariantMap answer;
        bool done;
        const char *error;
        bool logged;
    };
    const Case cases[] = {
        {"one row", {{"rc", 0}, {"output", QVariantMap{{"results", cell(1)}}}}, true, "", false},
        {"no row", {{"rc", 0}, {"output", QVariantMap{{"results", QVariantList{}}}}}, false, "NOTEXISTS", false},
        {"zero rows", {{"rc", 0}, {"output", QVariantMap{{"results", cell(0)}}}}, false, "NOTEXISTS", false},
        {"duplicate", {{"rc", -307}, {"error", "duplicate"}}, false, "UNIQUE", true},
        {"failure", {{"rc", -1}, {"error", "down"}}, false, "INTERNAL", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture capture;
        fake().queueAnswer(kUpdateUser, c.answer);
        // Starting from a stale text shows that every outcome, success included, overwrites the
        // error.
        QString error = QStringLiteral("stale");
        EXPECT_EQ(users.updateUser(user, error), c.done);
        EXPECT_EQ(error, QLatin1String(c.error));
        EXPECT_EQ(capture.contains(384), c.logged);
    }
}

// ----- create and modify -----------------------------------------------------

TEST_F(UserFeatureTest, CreateAnswersWithTheWordOfTheFirstRefusal)
{
    // The base payload names role 9, which does not exist, so any case that keeps these roles
    // fails on them unless an earlier check refuses first.
    const QVariantMap local{{"directory_id", 1}, {"name", "alice"}, {"display_name", "Alice"},
                            {"password", "Secret-12345"}, {"email", "a@b.c"}, {"roles", QStringList{"1", "9"}}};
    struct Case
    {
        const char *name;
        QVariantMap payload;
        const char *policy; // stored "/admin/config/password"; null: none
        bool policyFails;
        const char *error;
        quint64 logId;
    };
    QVariantMap noDirectory = local;
    noDirectory.remove("directory_id");
    QVariantMap unknown = local;
    unknown["directory_id"] = 42;
    QVariantMap sso = local;
    sso["directory_id"] = 4;
    QVariantMap badRole = local;
    QVariantMap invalidName = local;
    invalidName["name"] = "al/ice";
    invalidName["roles"] = QStringList{"1"};
    QVariantMap shortPassword = invalidName;
    shortPassword["name"] = "alice";
    // The single sign-on case shows the directory checks run before the role check. The name and
    // policy cases fix the roles to {"1"}, and the policy case also fixes the name, so that each
    // reaches its own check. "Secret-12345" has 12 characters, under the limit of 20.
    const Case cases[] = {
        {"no directory", noDirectory, nullptr, false, "MISSING", 1864},
        {"unknown directory", unknown, nullptr, false, "INVALID", 1865},
        {"single sign-on", sso, nullptr, false, "FORBIDDEN", 1195},
        {"role 9 missing", badRole, nullptr, false, "User role doesn't exist: 9", 1195},
        {"invalid name", invalidName, nullptr, false, "INVALID", 1195},
        {"policy refuses", shortPassword, R"({"minimum_password_length": 20})", false,
         "Password must have at least 20 characters.", 1195},
        {"policy unreadable", shortPassword, nullptr, true, "INTERNAL", 1195},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case clears the stored policy and the parameter cache, so that the policy is
        // fetched afresh.
        parameters.clear();
        if (c.policy)
            parameters.insert("/admin/config/password", QLatin1String(c.policy));
        params.invalidateCachedParameter("/admin/config/password");
        if (c.policyFails)
            fake().queueAnswer("setup.fetchSharedParameter", {{"rc", -1}, {"error", "down"}});
        test::LogCapture capture;
        QString error;
        EXPECT_EQ(users.createEntity(vrk::rest::EntityUser, c.payload, error, QString()), 0u);
        EXPECT_EQ(error, QLatin1String(c.error));
        const auto logged = capture.find(c.logId);
        ASSERT_TRUE(logged.has_value());
        // Refusals are logged at info level, each with its answer word in the "error" field.
        EXPECT_EQ(logged->level, Log::LevelInfo);
        EXPECT_EQ(logged->field(QStringLiteral("error")), QLatin1String(c.error));
        EXPECT_EQ(count(kAddUser), 0);
    }
}

TEST_F(UserFeatureTest, CreateWritesAValidLocalUser)
{
    // "Secret-12345" has 12 characters with upper and lower case, digits and a symbol, so it meets
    // this policy.
    parameters.insert("/admin/config/password", R"({"minimum_password_length": 8, "password_complexity": true})");
    fake().setResults(kAddUser, cell(90));
    const QVariantMap payload{{"directory_id", 1}, {"name", "alice"}, {"display_name", "Alice"},
                              {"password", "Secret-12345"}, {"email", "a@b.c"}, {"roles", QStringList{"1", "05"}}};
    test::LogCapture capture;
    QString error;
    EXPECT_EQ(users.createUser(payload, error), 90u) << error.toStdString();
    EXPECT_TRUE(capture.contains(3830));
    const QVariantList arguments = fake().calls(kAddUser).value(0).arguments.toList();
    EXPECT_EQ(arguments.value(0).toString(), QStringLiteral("alice"));
    EXPECT_EQ(typed(arguments.value(5)), QStringLiteral("u16:1"));
    // The roles are written exactly as given; "05" is not rewritten as 5.
    EXPECT_EQ(arguments.value(7).toString(), QStringLiteral("1,05"));
    EXPECT_FALSE(arguments.value(6).toString().contains(QLatin1String("Secret-12345")));
}

TEST_F(UserFeatureTest, ModifyAnswersWithTheWordOfTheFirstRefusal)
{
    // The users are a local user with a password, an OIDC user whose roles may change, a user in
    // unknown directory 77, and an LDAP user with a DN.
    userRows = {userRow(100, "alice", 1, "1", R"({"password":"h","salt":"s","email":"a@b.c"})"),
                userRow(101, "sub-9", 4, "2", R"({"role_modifiable":true})", 1, QString(), "Jane Roe"),
                userRow(102, "orphan", 77, "2"),
                userRow(103, "bob", 3, "2", R"({"dn":"cn=bob"})")};
    parameters.insert("/admin/config/password", R"({"minimum_password_length": 50})");
    struct Case
    {
        const char *name;
        quint64 id;
        QVariantMap payload;
        const char *error;
        quint64 logId;
    };
    // Unknown users and unknown directories log their own events (1866, 1867). Every other refusal
    // logs event 1868. A local directory move is refused even when it names the same directory.
    const Case cases[] = {
        {"unknown user", 999, {{"display_name", "x"}}, "NOTEXISTS", 1866},
        {"unknown directory", 102, {{"display_name", "x"}}, "INVALID", 1867},
        {"sso roles emptied", 101, {{"roles", QStringList{}}}, "User roles must not be empty", 1868},
        {"sso rename", 101, {{"name", "x"}}, "INVALID", 1868},
        {"local directory move", 100, {{"directory_id", 1}}, "INVALID", 1868},
        {"local policy", 100, {{"password", "Short-1a"}}, "Password must have at least 50 characters.", 1868},
        {"ldap rename", 103, {{"name", "eve"}}, "INVALID", 1868},
        {"missing role", 103, {{"roles", QStringList{"2", "9"}}}, "User role doesn't exist: 9", 1868},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture capture;
        QString error;
        EXPECT_FALSE(users.modifyEntity(vrk::rest::EntityUser, c.id, c.payload, error, QString()));
        EXPECT_EQ(error, QLatin1String(c.error));
        EXPECT_TRUE(capture.contains(c.logId));
        EXPECT_EQ(count(kUpdateUser), 0);
    }
}

TEST_F(UserFeatureTest, ModifyWritesBackTheStoredName)
{
    userRows = {userRow(100, "alice", 1, "1", R"({"password":"h","salt":"s","email":"a@b.c"})"),
                userRow(101, "sub-9", 4, "2", R"({"role_modifiable":true})", 1, QString(), "Jane Roe")};
    fake().setResults(kUpdateUser, cell(1));
    QString error;
    EXPECT_TRUE(users.modifyUser(101, {{"roles", QStringList{"1"}}}, error)) << error.toStdString();
    // The update sends the stored name "sub-9", not the display name the OIDC user is shown under.
    EXPECT_EQ(fake().calls(kUpdateUser).value(0).arguments.toList().value(1).toString(), QStringLiteral("sub-9"));

    // Without a new password the policy is not read.
    EXPECT_TRUE(users.modifyUser(100, {{"display_name", "Alice B"}}, error)) << error.toStdString();
    const QVariantList arguments = fake().calls(kUpdateUser).value(1).arguments.toList();
    EXPECT_EQ(arguments.value(1).toString(), QStringLiteral("alice"));
    EXPECT_EQ(arguments.value(2).toString(), QStringLiteral("Alice B"));
    EXPECT_EQ(count("setup.fetchSharedParameter"), 0);

    // A directory of no known type: the user is written back as read, even
    // when the caller's error text still holds an earlier answer.
    directoryRows.insert(6, QVariantList{6, "Odd", "Kerberos", 1, 1, "{}"});
    userRows << userRow(104, "olaf", 6, "1");
    // The preset error must not be taken for a failure of this call.
    error = QStringLiteral("NOTEXISTS");
    EXPECT_TRUE(users.modifyUser(104, {{"display_name", "ignored"}}, error)) << error.toStdString();
    const QVariantList odd = fake().calls(kUpdateUser).value(2).arguments.toList();
    EXPECT_EQ(odd.value(1).toString(), QStringLiteral("olaf"));
    // The display name from the payload is not applied; the row is written back as it was read.
    EXPECT_EQ(odd.value(2).toString(), QStringLiteral("Display"));
}

TEST_F(UserFeatureTest, RoleCheckWords)
{
    User user;
    QString error;
    test::LogCapture capture;
    // A default User has no roles, which is refused with event 3826.
    EXPECT_FALSE(users.validateUserRoles(user, error));
    EXPECT_EQ(error, QStringLiteral("User roles must not be empty"));
    EXPECT_TRUE(capture.contains(3826));

    // "05" is taken as role 5, which exists.
    user.roles = QStringList{"1", "05", "2"};
    EXPECT_TRUE(users.validateUserRoles(user, error));
    user.roles = QStringList{"1", "x"};
    EXPECT_FALSE(users.validateUserRoles(user, error));
    // "x" does not parse, so it is reported as role 0.
    EXPECT_EQ(error, QStringLiteral("User role doesn't exist: 0"));
    user.roles = QStringList{"65537"};
    EXPECT_FALSE(users.validateUserRoles(user, error));
    EXPECT_EQ(error, QStringLiteral("User role doesn't exist: 65537"));
    // find() returns the first 3829 entry, the one from the "x" case.
    EXPECT_EQ(capture.find(3829)->field(QStringLiteral("roleId")), QStringLiteral("0"));

    // With no registry the roles cannot be looked up (event 3827). A registry without RoleFeature
    // logs event 3828 instead.
    UserFeature unregistered(nullptr);
    EXPECT_FALSE(unregistered.validateUserRoles(user, error));
    EXPECT_EQ(error, QStringLiteral("Error when retrieving user roles"));
    EXPECT_TRUE(capture.contains(3827));

    assets.remove(vrk::assetKey<vrk::rest::RoleFeature>());
    error.clear();
    EXPECT_FALSE(users.validateUserRoles(user, error));
    EXPECT_EQ(error, QStringLiteral("Error when retrieving user roles"));
    EXPECT_TRUE(capture.contains(3828));
}

// Each entity slot serves only user entities and throws vrk::Exception for any other type.
TEST_F(UserFeatureTest, SlotsRefuseOtherEntityTypes)
{
    QString error;
    EXPECT_THROW(users.getEntity(vrk::rest::EntityRole, 1), vrk::Exception);
    EXPECT_THROW(users.removeEntity(vrk::rest::EntityRole, 1, QString()), vrk::Exception);
    EXPECT_THROW(users.listEntities(vrk::rest::EntityDirectory), vrk::Exception);
    EXPECT_THROW(users.createEntity(vrk::rest::EntityRole, {}, error, QString()), vrk::Exception);
    EXPECT_THROW(users.modifyEntity(vrk::rest::EntityRole, 1, {}, error, QString()), vrk::Exception);
}

// ----- first set-up ----------------------------------------------------------

TEST_F(UserFeatureTest, FirstSetUpStoresSessionSettingsAndTheWelcomeWizardAccount)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("settings.ini");
    {
        QSettings writer(ini, QSettings::IniFormat);
        writer.setValue("internal/welcome_wizard_password", "Wizard-Pass1");
    }
    QSettings source(ini, QSettings::IniFormat);
    Settings settings(source);
    vrk::AssetMap registry = assets;
    registry.insert(12345, &settings);
    UserFeature fresh(&registry);
    EXPECT_EQ(fresh.defaultAdminPassword(), QStringLiteral("Wizard-Pass1"));
    // Without a settings object in the registry there is no wizard password.
    EXPECT_EQ(UserFeature(&assets).defaultAdminPassword(), QString());
    EXPECT_EQ(fresh.welcomeWizardUserName(), vrk::rest::kWelcomeWizardUserName);
    EXPECT_EQ(vrk::rest::kWelcomeWizardUserName, QStringLiteral("yvwelcomewizard"));

    fake().setResults(kAddUser, cell(1));
    test::LogCapture capture;
    // The full set-up stores the session settings once and adds the wizard account: display name
    // "Administrator", state 1, a 36-character uppercase hex key, directory 1, role "1", and a
    // hashed password that never appears in the log.
    fresh.setup(&manager, &params, &db);
    EXPECT_FALSE(capture.joined().contains(QLatin1String("Wizard-Pass1")));
    const QVector<FakeCall> sessions = fake().calls("setup.addSharedParameter");
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(sessions[0].arguments.toList().value(0).toString(), QStringLiteral("/admin/config/session"));
    EXPECT_EQ(sessions[0].arguments.toList().value(1).toString(),
              QStringLiteral(R"({ "allowCrossIpSessions": false, "allowDuplicateSession": true, )"
                             R"("sessionTimeout": 300000, "absoluteSessionTimeout": 0 })"));
    const QVector<FakeCall> adds = fake().calls(kAddUser);
    ASSERT_EQ(adds.size(), 1);
    const QVariantList a = adds[0].arguments.toList();
    EXPECT_EQ(a.value(0).toString(), QStringLiteral("yvwelcomewizard"));
    EXPECT_EQ(a.value(1).toString(), QStringLiteral("Administrator"));
    EXPECT_EQ(typed(a.value(3)), QStringLiteral("u8:1"));
    EXPECT_TRUE(QRegExp(QStringLiteral("[0-9A-F]{36}")).exactMatch(a.value(4).toString()));
    EXPECT_EQ(typed(a.value(5)), QStringLiteral("u16:1"));
    EXPECT_EQ(a.value(7).toString(), QStringLiteral("1"));
    const QVariantMap data = vrk::jsonToVariantMap(a.value(6).toString());
    EXPECT_EQ(data.value("email").toString(), QStringLiteral("welcomewizard@localhost"));
    EXPECT_TRUE(UserFeature::passwordMatches(data, QStringLiteral("Wizard-Pass1")));
}

TEST_F(UserFeatureTest, LaterSetUpAddsNothingAndAnUnreadableMarkerThrows)
{
    // A stored first-setup marker makes a later set-up add nothing.
    parameters.insert("_/first_setup", "{}");
    UserFeature later(&assets);
    later.setup(&manager, &params, &db);
    EXPECT_EQ(count(kAddUser), 0);
    EXPECT_EQ(count("setup.addSharedParameter"), 0);

    // A separate BaseConfig, so that the queued failure meets a real fetch of the marker; the
    // set-up then throws before adding any user.
    vrk::rest::BaseConfig otherParams;
    otherParams.vrk::sql::DbPrivate::setup(&manager);
    fake().queueAnswer("setup.fetchSharedParameter", {{"rc", -1}, {"error", "down"}});
    UserFeature failing(&assets);
    EXPECT_THROW(failing.setup(&manager, &otherParams, &db), vrk::Exception);
    EXPECT_EQ(count(kAddUser), 0);
}

} // namespace
