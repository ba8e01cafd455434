// The role feature with the user and directory features through the real
// dbpg module on a throwaway PostgreSQL: the administrators' role and the
// default roles over two starts, a display name that tries to carry rights,
// names taken in any state, ids beyond the commands' range, and roles that
// users, directories or nothing hold when they are disabled.

#include "common/rest/users/users_pg_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vrk::rest::PermissionDefaults;

// Builds the permission table each start receives: five resources, optionally a sixth named zone,
// and two default roles, help_desk and auditor. The expected rows in these tests show the admin
// role is derived from the resources and written at id 1, ahead of these two defaults.
PermissionDefaults permissionTable(bool withZone = false)
{
    PermissionDefaults table;
    QStringList names{"scanlog", "rule", "users", "fetch", "download"};
    if (withZone)
        names << "zone";
    for (const QString &name : names)
        table.resources << vrk::rest::PermissionResource{name, name.toUpper(), "Group"};
    // roles[0] is help_desk. The withZone branch below adds zone read to it, which lets the
    // later-start test check whether existing default roles are refreshed from the table.
    table.roles << vrk::rest::DefaultRole{"help_desk", "Help desk", {{"scanlog", QStringList{"read"}}}}
                << vrk::rest::DefaultRole{"auditor", "Auditor",
                                          {{"rule", QStringList{"read"}}, {"fetch", QStringList{"anyone"}}}};
    if (withZone)
        table.roles[0].rights.insert("zone", QStringList{"read"});
    return table;
}

// Rights for every role the tests create. The rule resource is in both table variants, so the map
// is accepted either way.
const QVariantMap kRuleRead{{"rule", QStringList{"read"}}};

class RolesPgTest : public test::UsersPgFixture
{
protected:
    RolesPgTest() : UsersPgFixture(QStringLiteral("roles")) {}

    // Each call builds a new UsersStart on the same manager and config directory. A second call
    // therefore acts as a restart over a database the first one already filled.
    std::unique_ptr<test::UsersStart> start(const PermissionDefaults &table = permissionTable())
    {
        return std::make_unique<test::UsersStart>(&manager, configDirectory.path(), table);
    }

    QVector<QStringList> roleRows()
    {
        // Every column comes back as text and rows are ordered by id, so expectations are plain
        // string lists such as "1", "admin".
        return pg().query(dbname, "SELECT id, name, display_name, rights, editable, state FROM setup.roles ORDER BY id");
    }
};

// Expected admin rights as stored JSON, with keys in alphabetical order. Fetch and download are at
// anyone, and the other three resources are at read and write.
const char kAdminRights[] = R"({"download":["anyone"],"fetch":["anyone"],"rule":["read","write"],)"
                            R"("scanlog":["read","write"],"users":["read","write"]})";

TEST_F(RolesPgTest, FirstStartWritesTheAdminRoleFirstAndEachDefaultRole)
{
    const auto core = start();
    EXPECT_EQ(roleRows(), (QVector<QStringList>{
                              {"1", "admin", "Administrators", kAdminRights, "2", "0"},
                              {"2", "help_desk", "Help desk", R"({"scanlog":["read"]})", "1", "0"},
                              {"3", "auditor", "Auditor", R"({"fetch":["anyone"],"rule":["read"]})", "1", "0"},
                          }));
    // The returned map holds counts as doubles, hence the 1.0 comparisons here and in later tests.
    const QVariantMap admin = core->roles.getEntity(2, 1);
    EXPECT_EQ(admin.value("name"), "admin");
    EXPECT_EQ(admin.value("editable"), false);
    EXPECT_EQ(core->roles.getRightsById(1).value("fetch"), QStringList{"anyone"});
    EXPECT_EQ(core->roles.getRightsById(1).value("rule"), (QStringList{"read", "write"}));
    // The welcome-wizard account holds the admin role.
    EXPECT_EQ(admin.value("user_count"), 1.0);
    // Three roles in total: admin plus the two defaults, with nothing else created on a first
    // start.
    EXPECT_EQ(core->roles.getAllRoles().size(), 3);
}

TEST_F(RolesPgTest, LaterStartRewritesOnlyTheAdminRole)
{
    // The returned pointer is a temporary, so this first start is destroyed at the end of the
    // statement, before the rows are edited behind its back.
    start();
    // Hand edits to a default role: the later start must leave both the rights and the display
    // name as written here.
    ASSERT_TRUE(pg().exec(dbname, "UPDATE setup.roles SET rights = '{\"users\":[\"read\"]}', display_name = 'Desk'"
                                  " WHERE name = 'help_desk'"));
    // Emptying the admin rights shows that the later start writes them again rather than keeping
    // the stored value.
    ASSERT_TRUE(pg().exec(dbname, "UPDATE setup.roles SET rights = '{}' WHERE id = 1"));
    // The table has grown a resource since.
    const auto later = start(permissionTable(true));
    // Admin now has zone at read and write. help_desk keeps the hand-edited rights without the
    // zone read the new table would give it, and auditor is unchanged.
    EXPECT_EQ(roleRows(), (QVector<QStringList>{
                              {"1", "admin", "Administrators",
                               R"({"download":["anyone"],"fetch":["anyone"],"rule":["read","write"],)"
                               R"("scanlog":["read","write"],"users":["read","write"],"zone":["read","write"]})",
                               "2", "0"},
                              {"2", "help_desk", "Desk", R"({"users":["read"]})", "1", "0"},
                              {"3", "auditor", "Auditor", R"({"fetch":["anyone"],"rule":["read"]})", "1", "0"},
                          }));
}

TEST_F(RolesPgTest, DisplayNameCarryingAssignmentsIsStoredVerbatim)
{
    const auto core = start();
    QString error;
    const quint64 id = core->roles.createRole({{"name", "ops"}, {"display_name", "Ops"}, {"rights", kRuleRead}}, error);
    ASSERT_NE(id, 0u) << error.toStdString();
    // The quotes and comma would turn an assembled UPDATE into a second assignment to rights. The
    // stored row must show the whole text as the display name and the rights untouched.
    const QString hostile = R"(D', rights = '{"users":["read","write"]}')";
    ASSERT_TRUE(core->roles.modifyRole(id, {{"display_name", hostile}}, error)) << error.toStdString();
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT display_name, rights FROM setup.roles WHERE id = %1").arg(id)),
              (QVector<QStringList>{{hostile, R"({"rule":["read"]})"}}));
    // Reading through the roles API must agree with the raw row, so no cached copy hides a changed
    // rights value.
    EXPECT_EQ(core->roles.getRightsById(id), (vrk::rest::Rights{{"rule", {"read"}}}));

    // A real change of every key at once still goes through.
    ASSERT_TRUE(core->roles.modifyRole(
        id, {{"name", "ops2"}, {"display_name", "O'Ps"}, {"rights", QVariantMap{{"users", QStringList{"write"}}}}},
        error))
        << error.toStdString();
    // The apostrophe in O'Ps checks that a quote in a legitimate value is still stored, together
    // with name and rights changed in the same call.
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT name, display_name, rights FROM setup.roles WHERE id = %1")
                                     .arg(id)),
              (QVector<QStringList>{{"ops2", "O'Ps", R"({"users":["write"]})"}}));
}

TEST_F(RolesPgTest, NamesStayTakenInAnyState)
{
    const auto core = start();
    QString error;
    // help_desk is a default role, and its name already taken makes creation return 0 with error
    // UNIQUE.
    EXPECT_EQ(core->roles.createRole({{"name", "help_desk"}, {"display_name", "X"}, {"rights", kRuleRead}}, error),
              0u);
    EXPECT_EQ(error, QStringLiteral("UNIQUE"));
    const quint64 ops = core->roles.createRole({{"name", "ops"}, {"display_name", "Ops"}, {"rights", kRuleRead}}, error);
    ASSERT_NE(ops, 0u);
    // Renaming onto another existing name fails the same way.
    EXPECT_FALSE(core->roles.modifyRole(ops, {{"name", "auditor"}}, error));
    EXPECT_EQ(error, QStringLiteral("UNIQUE"));

    // After this removal the row stays in the table, which is why the same name is still refused
    // below.
    ASSERT_TRUE(core->roles.removeEntity(2, ops, QString()));
    EXPECT_EQ(core->roles.createRole({{"name", "ops"}, {"display_name", "Ops"}, {"rights", kRuleRead}}, error), 0u);
    EXPECT_EQ(error, QStringLiteral("UNIQUE"));
    // Disabled roles are neither read nor changed again.
    EXPECT_TRUE(core->roles.getEntity(2, ops).isEmpty());
    EXPECT_FALSE(core->roles.modifyRole(ops, {{"display_name", "Back"}}, error));
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
    EXPECT_FALSE(core->roles.removeEntity(2, ops, QString()));
}

TEST_F(RolesPgTest, AdminRoleAndIdsBeyondTheRangeChangeNothing)
{
    const auto core = start();
    const QVector<QStringList> before = roleRows();
    QString error;
    // 65,537 cut to 16 bits would be the admin role.
    EXPECT_TRUE(core->roles.getEntity(2, 65537).isEmpty());
    EXPECT_TRUE(core->roles.getRightsById(65537).isEmpty());
    EXPECT_FALSE(core->roles.modifyRole(65537, {{"display_name", "Owned"}}, error));
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
    EXPECT_FALSE(core->roles.removeEntity(2, 65537, QString()));

    // The admin role at id 1 is refused with FORBIDDEN rather than NOTEXISTS, and it cannot be
    // removed either.
    EXPECT_FALSE(core->roles.modifyRole(1, {{"display_name", "Owned"}}, error));
    EXPECT_EQ(error, QStringLiteral("FORBIDDEN"));
    EXPECT_FALSE(core->roles.removeEntity(2, 1, QString()));

    EXPECT_FALSE(core->roles.modifyRole(65535, {{"display_name", "Owned"}}, error));
    EXPECT_EQ(error, QStringLiteral("NOTEXISTS"));
    // None of the calls above may have changed a single row.
    EXPECT_EQ(roleRows(), before);
}

TEST_F(RolesPgTest, RolesHeldByDirectoriesOrUsersAreNotDisabled)
{
    const auto core = start();
    QString error;
    const auto newRole = [&](const QString &name) {
        return core->roles.createRole({{"name", name}, {"display_name", name}, {"rights", kRuleRead}}, error);
    };
    const quint64 mapped = newRole("mapped");
    const quint64 defaulted = newRole("defaulted");
    const quint64 held = newRole("held");
    const quint64 unused = newRole("unused");
    // Creation returns 0 on failure, so any missing id fails the whole check.
    ASSERT_TRUE(mapped && defaulted && held && unused) << error.toStdString();

    vrk::rest::UserDirectory mapping;
    mapping.name = "idp";
    mapping.directoryType = vrk::rest::DirectoryOidc;
    mapping.enabled = true;
    mapping.details = {
        {"role", QVariantMap{{"option", "role mapping"},
                             {"details", QVariantList{QVariantMap{
                                             {"key", "groups"},
                                             {"values", QVariantList{QVariantMap{{"value", "ops"},
                                                                                 {"role_ids", QVariantList{mapped}}}}}}}}}},
        {"sp", QVariantMap{{"client_id", "client"}, {"client_secret", "secret"}, {"login_url", "https://127.0.0.1/l"}}}};
    const quint64 mappingId = core->directories.addDirectory(mapping, error);
    ASSERT_NE(mappingId, 0u) << error.toStdString();
    // Copying mapping and then inserting "role" replaces the mapping entry. idp2 names only the
    // defaulted role, which keeps mapped at one directory.
    vrk::rest::UserDirectory byDefault = mapping;
    byDefault.name = "idp2";
    // Written with a leading zero, the id still names the role.
    byDefault.details.insert(
        "role", QVariantMap{{"option", "default role"}, {"details", QVariantMap{{"default", "0" + QString::number(defaulted)}}}});
    ASSERT_NE(core->directories.addDirectory(byDefault, error), 0u) << error.toStdString();

    const vrk::rest::User user("carol", "Carol", {QString::number(held)}, {}, {}, 0, mappingId,
                               vrk::rest::DirectoryOidc, 1);
    ASSERT_NE(core->users.addUser(user, error), 0u) << error.toStdString();

    QMap<quint64, QString> counts;
    for (const QVariant &role : core->roles.listEntities(2)) {
        const QVariantMap map = role.toMap();
        // Counts are joined into one text per role so a mismatch prints both numbers.
        counts.insert(map.value("id").toULongLong(), QStringLiteral("%1 users, %2 directories")
                                                         .arg(map.value("user_count").toInt())
                                                         .arg(map.value("directory_count").toInt()));
    }
    EXPECT_EQ(counts.value(mapped), "0 users, 1 directories");
    EXPECT_EQ(counts.value(defaulted), "0 users, 1 directories");
    EXPECT_EQ(counts.value(held), "1 users, 0 directories");
    EXPECT_EQ(counts.value(unused), "0 users, 0 directories");
    EXPECT_EQ(core->roles.getEntity(2, mapped).value("directory_count"), 1.0);

    // Roles reachable through a directory mapping, a directory default or a user are all refused.
    for (const quint64 id : {mapped, defaulted, held})
        EXPECT_FALSE(core->roles.removeEntity(2, id, QString())) << id;
    EXPECT_TRUE(core->roles.removeEntity(2, unused, QString()));
    // The expected order assumes ids rise in creation order. Only the unused role moves to state
    // 1, and the refused ones stay at 0.
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT state FROM setup.roles WHERE id IN (%1, %2, %3, %4) ORDER BY id")
                                     .arg(mapped)
                                     .arg(defaulted)
                                     .arg(held)
                                     .arg(unused)),
              (QVector<QStringList>{{"0"}, {"0"}, {"0"}, {"1"}}));
}

TEST_F(RolesPgTest, ListingCountsDirectoriesAsEachRoleIsCountedAlone)
{
    const auto core = start();
    QString error;
    // Starting the list with 1 brings the admin role into the per-role checks.
    QList<quint64> ids{1};
    for (const char *name : {"r1", "r2", "r3", "r4"}) {
        ids << core->roles.createRole({{"name", name}, {"display_name", name}, {"rights", kRuleRead}}, error);
        ASSERT_NE(ids.last(), 0u) << error.toStdString();
    }
    const auto mapping = [](const QVariantList &roleIds) {
        return QVariantMap{{"option", "role mapping"},
                           {"details", QVariantList{QVariantMap{
                                           {"key", "groups"},
                                           {"values", QVariantList{QVariantMap{{"value", "7"}, {"role_ids", roleIds}}}}}}}};
    };
    const QVariantMap sp{{"client_id", "c"}, {"client_secret", "s"}, {"login_url", "https://127.0.0.1/l"}};
    // Role settings as administrators write them: ids as padded or
    // zero-led texts and as numbers, defaults of several kinds, numbers
    // that name no role, and settings of an option nothing reads.
    const QList<QPair<qint32, QVariantMap>> settings{
        {vrk::rest::DirectoryOidc, mapping({" " + QString::number(ids[1]) + " ", double(ids[2]), "0" + QString::number(ids[3])})},
        {vrk::rest::DirectorySaml, mapping({QString::number(ids[2]), QString::number(ids[2])})},
        {vrk::rest::DirectoryOidc, QVariantMap{{"option", "default role"}, {"details", QVariantMap{{"default", true}}}}},
        {vrk::rest::DirectoryOidc,
         QVariantMap{{"option", "default role"}, {"details", QVariantMap{{"default", QString::number(ids[4])}, {"x", ids[1]}}}}},
        {vrk::rest::DirectorySaml, QVariantMap{{"option", "other"}, {"details", QVariantMap{{"default", ids[1]}}}}},
        {vrk::rest::DirectoryOidc, mapping({QVariantMap{{"id", ids[3]}}, "x", -1})},
    };
    for (int i = 0; i < settings.size(); ++i) {
        vrk::rest::UserDirectory directory;
        directory.name = QStringLiteral("sso%1").arg(i);
        directory.directoryType = settings[i].first;
        // Every directory here is disabled, yet the expected counts include them all.
        directory.enabled = false;
        // OIDC directories get client settings and SAML ones a private key, each with the login
        // URL the other test uses.
        directory.details = {{"role", settings[i].second},
                             {"sp", settings[i].first == vrk::rest::DirectoryOidc
                                        ? sp
                                        : QVariantMap{{"private_key", "k"}, {"login_url", "https://127.0.0.1/l"}}}};
        ASSERT_NE(core->directories.addDirectory(directory, error), 0u) << i << error.toStdString();
    }

    const QVariantList listed = core->roles.listEntities(2);
    // The three roles from the first start plus the four created here.
    ASSERT_EQ(listed.size(), 7);
    QStringList counts;
    for (const QVariant &role : listed) {
        const QVariantMap map = role.toMap();
        const quint64 id = map.value("id").toULongLong();
        // help_desk and auditor are not in ids and are skipped.
        if (!ids.contains(id))
            continue;
        // The listing's count must match the directories' own count and the single-role read, so
        // no path counts differently.
        EXPECT_EQ(map.value("directory_count").toInt(), core->directories.countDirectoriesUsingRole(id)) << id;
        EXPECT_EQ(core->roles.getEntity(2, id).value("directory_count"), map.value("directory_count")) << id;
        counts << QStringLiteral("%1:%2").arg(map.value("name").toString(), map.value("directory_count").toString());
    }
    // Listing order gives admin first, then r1 to r4.
    EXPECT_EQ(counts, (QStringList{"admin:1", "r1:1", "r2:2", "r3:1", "r4:1"}));
}

} // namespace
