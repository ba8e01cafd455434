// The roles, user directories and users commands of the "setup" schema on
// a real database (the cluster environment is registered by dbpg_test.cpp).

#include "support/pg_dbpg_fixture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Wraps the number as a QVariant holding quint16 rather than int, so the command receives that
// exact type.
QVariant u16(quint16 n)
{
    return QVariant::fromValue(n);
}

// The same for quint8.
QVariant u8(quint8 n)
{
    return QVariant::fromValue(n);
}

// One command's reply: rc is 0 on success, error is the text given on failure, and rows holds the
// result rows, each a list of cells.
struct Answer
{
    int rc = 0;
    QString error;
    QVariantList rows;

    // First cell of the first row, or an invalid QVariant when there are no rows, since
    // QVariantList::value returns a default when out of range.
    QVariant cell() const { return rows.value(0).toList().value(0); }
};

class AccountCommandsTest : public test::PgDbpgFixture
{
protected:
    AccountCommandsTest() : PgDbpgFixture(QStringLiteral("accounts")) {}

    // Sends one "setup" command to the dbpg module through the manager and unpacks the reply. A
    // missing key reads as 0 or empty, so a refused command still yields an Answer.
    Answer run(const QString &command, const QVariantList &arguments)
    {
        QVariantMap answer;
        manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                        {QStringLiteral("mid"), 1010},
                        {QStringLiteral("input"), QVariantMap{{QStringLiteral("command"), command},
                                                              {QStringLiteral("arguments"), arguments}}}},
                       answer);
        Answer a;
        a.rc = answer.value(QStringLiteral("rc")).toInt();
        a.error = answer.value(QStringLiteral("error")).toString();
        a.rows = answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("results")).toList();
        return a;
    }

    // One table's rows as text, for comparing before and after a refusal.
    QString dump(const QString &table)
    {
        QStringList lines;
        // Each row is rendered whole as text and sorted, so two dumps are equal only when the
        // table holds the same rows, whatever their physical order.
        const QString sql = QStringLiteral("SELECT t::text FROM %1 t ORDER BY 1").arg(table);
        for (const QStringList &row : pg().query(dbname, sql))
            lines << row.value(0);
        return lines.join(QLatin1Char('\n'));
    }

    QString scalar(const QString &sql)
    {
        const auto rows = pg().query(dbname, sql);
        return rows.isEmpty() ? QStringLiteral("<none>") : rows[0].value(0);
    }

    quint64 addRole(const QString &name, const QString &rights = QStringLiteral("{\"rule\":[\"read\"]}"))
    {
        // Arguments are name, display name and rights; the new role's id comes back as the first
        // cell.
        const Answer a = run(QStringLiteral("setup.addRole"), {name, name + QStringLiteral(" display"), rights});
        EXPECT_EQ(a.rc, 0) << a.error.toStdString();
        return a.cell().toULongLong();
    }

    quint64 addDirectory(const QString &name, const QString &type, quint8 enabled = 1)
    {
        // Arguments are name, type, enabled flag and settings; the settings are always an empty
        // JSON object here.
        const Answer a = run(QStringLiteral("setup.addDirectory"), {name, type, u8(enabled), QStringLiteral("{}")});
        EXPECT_EQ(a.rc, 0) << a.error.toStdString();
        return a.cell().toULongLong();
    }

    // [name, display, ui, state, key, directory, data, roles]
    static QVariantList newUser(const QString &name, const QString &key, quint16 directory, const QString &data)
    {
        // Every user made here has state 1 and roles "1,2"; only name, key, directory and data
        // vary.
        return {name, name + QStringLiteral(" D"), QStringLiteral("{\"theme\":\"dark\"}"), u8(1), key, u16(directory),
                data, QStringLiteral("1,2")};
    }

    quint64 addUser(const QString &name, const QString &key, quint16 directory = 1,
                    const QString &data = QStringLiteral("{}"))
    {
        // On a refusal the cell is invalid and the result is 0, which the checks against 0 below
        // rely on.
        const Answer a = run(QStringLiteral("setup.addUser"), newUser(name, key, directory, data));
        EXPECT_EQ(a.rc, 0) << a.error.toStdString();
        return a.cell().toULongLong();
    }

    static QVariantMap json(const QVariant &text)
    {
        // Parsing to a map makes comparisons ignore key order and spacing; text that is not a JSON
        // object becomes an empty map.
        return QJsonDocument::fromJson(text.toString().toUtf8()).object().toVariantMap();
    }
};

TEST_F(AccountCommandsTest, RolesKeepTheAdminAtOneAndANameOnce)
{
    const QString adminRights = QStringLiteral("{\"fetch\":[\"anyone\"],\"rule\":[\"read\",\"write\"]}");
    // Run first on the empty table, so the admin role becomes row 1 and the next two roles get ids
    // 2 and 3.
    Answer a = run(QStringLiteral("setup.upsertAdminRole"),
                   {QStringLiteral("admin"), QStringLiteral("Administrators"), adminRights, u8(0), u8(2)});
    ASSERT_EQ(a.rc, 0) << a.error.toStdString();
    EXPECT_EQ(addRole(QStringLiteral("operators")), 2u);
    EXPECT_EQ(addRole(QStringLiteral("auditors")), 3u);

    a = run(QStringLiteral("setup.getRoleById"), {u16(1), u8(0)});
    // The fourth cell is 2 for the admin row, matching the upsert's last argument, and 1 for a
    // role added by addRole.
    EXPECT_EQ(a.rows, (QVariantList{QVariantList{1, "admin", "Administrators", 2, adminRights}}));
    a = run(QStringLiteral("setup.getAllRoles"), {u8(0)});
    ASSERT_EQ(a.rows.size(), 3);
    EXPECT_EQ(a.rows[1].toList(),
              (QVariantList{2, "operators", "operators display", 1, QStringLiteral("{\"rule\":[\"read\"]}")}));

    // The admin role is never disabled; another is, once.
    struct
    {
        quint16 id;
        qlonglong changed;
    } disables[] = {{1, 0}, {2, 1}, {2, 0}, {999, 0}};
    for (const auto &d : disables) {
        a = run(QStringLiteral("setup.disableRole"), {u16(d.id), u8(0), u8(1)});
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.cell().toLongLong(), d.changed) << d.id;
    }
    // A disabled role is gone from getRoleById, getRightsById and getAllRoles.
    EXPECT_TRUE(run(QStringLiteral("setup.getRoleById"), {u16(2), u8(0)}).rows.isEmpty());
    EXPECT_TRUE(run(QStringLiteral("setup.getRightsById"), {u16(2), u8(0)}).rows.isEmpty());
    EXPECT_EQ(run(QStringLiteral("setup.getRightsById"), {u16(3), u8(0)}).cell(), "{\"rule\":[\"read\"]}");
    EXPECT_EQ(run(QStringLiteral("setup.getAllRoles"), {u8(0)}).rows.size(), 2);

    // A disabled role still holds its name.
    EXPECT_EQ(run(QStringLiteral("setup.getRoleIdByName"), {QStringLiteral("operators"), u8(0)}).cell(), 2);
    EXPECT_TRUE(run(QStringLiteral("setup.getRoleIdByName"), {QStringLiteral("nobody"), u8(0)}).rows.isEmpty());
    a = run(QStringLiteral("setup.addRole"), {QStringLiteral("operators"), QStringLiteral("x"), QStringLiteral("{}")});
    // A name held by a disabled role is refused with -307, the code every duplicate in these tests
    // returns.
    EXPECT_EQ(a.rc, -307);

    // A second start rewrites row 1 and adds nothing.
    a = run(QStringLiteral("setup.upsertAdminRole"),
            {QStringLiteral("admin"), QStringLiteral("Administrators"), QStringLiteral("{}"), u8(0), u8(2)});
    ASSERT_EQ(a.rc, 0) << a.error.toStdString();
    EXPECT_EQ(run(QStringLiteral("setup.getRightsById"), {u16(1), u8(0)}).cell(), "{}");
    // Three rows: admin, operators and auditors.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM setup.roles")), "3");
}

TEST_F(AccountCommandsTest, RoleAssignmentsAreReadNeverRun)
{
    run(QStringLiteral("setup.upsertAdminRole"),
        {QStringLiteral("admin"), QStringLiteral("Administrators"), QStringLiteral("{}"), u8(0), u8(2)});
    const quint64 id = addRole(QStringLiteral("ops"));
    addRole(QStringLiteral("taken"));

    // Each text breaks the strict assignment form: one or more column = 'value' pairs joined by ",
    // ". Only name, display_name and rights may be assigned, a quote inside a value must be
    // doubled, and rights must be a JSON object. Any break refuses the whole text with -2, even
    // where part of it would pass.
    const char *refused[] = {
        "",
        "name = 'x'; DROP TABLE setup.roles",
        "name = 'x' , display_name = 'y'",
        "name='x'",
        "name = \"x\"",
        "name = 'x', name = 'y'",
        "state = '0'",
        "editable = '1'",
        "name = 'x",
        "name = 'it's'",
        "name = 'x', ",
        "rights = '[\"read\"]'",
        "rights = 'not json'",
        "display_name = 'D', rights = 'x'",
    };
    // Taken before the refusals so the comparison below proves none of them wrote a row.
    const QString before = dump(QStringLiteral("setup.roles"));
    for (const char *text : refused) {
        const Answer a =
            run(QStringLiteral("setup.updateUserRole"), {u16(quint16(id)), QString::fromUtf8(text), u8(1)});
        EXPECT_EQ(a.rc, -2) << text;
        EXPECT_FALSE(a.error.isEmpty()) << text;
    }
    EXPECT_EQ(dump(QStringLiteral("setup.roles")), before);

    struct
    {
        const char *assignments;
        quint16 id;
        quint8 editable;
        int rc;
        qlonglong changed;
        // Cases run in order against the same role, so each expected row includes what earlier
        // cases wrote.
        QVariantList row; // [name, display, rights] afterwards
    } cases[] = {
        // Only the named columns change.
        {"display_name = 'Ops team'", quint16(id), 1, 0, 1, {"ops", "Ops team", "{\"rule\":[\"read\"]}"}},
        // A doubled quote is a quote of the value: the hostile display name
        // is stored as it is and grants nothing.
        {"display_name = 'D'', rights = ''{\"users\":[\"read\",\"write\"]}'", quint16(id), 1, 0, 1,
         {"ops", "D', rights = '{\"users\":[\"read\",\"write\"]}", "{\"rule\":[\"read\"]}"}},
        {"name = 'o''brien', rights = '{\"users\":[\"read\"]}'", quint16(id), 1, 0, 1,
         {"o'brien", "D', rights = '{\"users\":[\"read\",\"write\"]}", "{\"users\":[\"read\"]}"}},
        {"name = 'taken'", quint16(id), 1, -307, 0, {"o'brien", "D', rights = '{\"users\":[\"read\",\"write\"]}",
                                                    "{\"users\":[\"read\"]}"}},
        // Not editable as asked, or the admin role.
        {"name = 'x'", quint16(id), 2, 0, 0, {"o'brien", "D', rights = '{\"users\":[\"read\",\"write\"]}",
                                             "{\"users\":[\"read\"]}"}},
        {"name = 'x'", 1, 1, 0, 0, {}},
    };
    for (const auto &c : cases) {
        const Answer a = run(QStringLiteral("setup.updateUserRole"),
                             {u16(c.id), QString::fromUtf8(c.assignments), u8(c.editable)});
        EXPECT_EQ(a.rc, c.rc) << c.assignments << " " << a.error.toStdString();
        // The changed-row count is read only on success; a refusal has no result row.
        if (c.rc == 0) {
            EXPECT_EQ(a.cell().toLongLong(), c.changed) << c.assignments;
        }
        // An empty expected row skips the readback; the admin's name is checked after the loop
        // instead.
        if (!c.row.isEmpty()) {
            const Answer role = run(QStringLiteral("setup.getRoleById"), {u16(c.id), u8(0)});
            const QVariantList r = role.rows.value(0).toList();
            // getRoleById returns [id, name, display, flag, rights], so cells 1, 2 and 4 are
            // compared.
            EXPECT_EQ((QVariantList{r.value(1), r.value(2), r.value(4)}), c.row) << c.assignments;
        }
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT name FROM setup.roles WHERE id = 1")), "admin");

    // A disabled role is not modified.
    run(QStringLiteral("setup.disableRole"), {u16(quint16(id)), u8(0), u8(1)});
    const Answer disabled =
        run(QStringLiteral("setup.updateUserRole"), {u16(quint16(id)), QStringLiteral("name = 'y'"), u8(1)});
    // The update answers with zero rows changed, not an error.
    EXPECT_EQ(disabled.cell(), 0);
}

TEST_F(AccountCommandsTest, DirectoriesSystemAndActiveLookUp)
{
    const QString lockout = QStringLiteral("{\"lockout_attempts\":0,\"lockout_timeout\":0}");
    const quint64 local = addDirectory(QStringLiteral("LOCAL"), QStringLiteral("Local"));
    // Creates the row named "SYSTEM" of type Local; a second call is refused as a duplicate.
    Answer a = run(QStringLiteral("setup.createSystemDirectory"), {QStringLiteral("Local"), lockout, u8(2)});
    ASSERT_EQ(a.rc, 0) << a.error.toStdString();
    const quint64 system = a.cell().toULongLong();
    EXPECT_EQ(run(QStringLiteral("setup.createSystemDirectory"), {QStringLiteral("Local"), lockout, u8(2)}).rc, -307);
    // A directory name is taken whatever the type, so a second "LOCAL" of type LDAP is refused.
    EXPECT_EQ(run(QStringLiteral("setup.addDirectory"),
                  {QStringLiteral("LOCAL"), QStringLiteral("LDAP"), u8(1), QStringLiteral("{}")}).rc, -307);

    a = run(QStringLiteral("setup.getDirectoryById"), {u16(quint16(system)), u8(0)});
    EXPECT_EQ(a.rows, (QVariantList{QVariantList{int(system), "SYSTEM", "Local", 2, 1, lockout}}));

    // The system directory is neither removed nor rewritten.
    EXPECT_EQ(run(QStringLiteral("setup.updateDirectoryStatus"), {u16(quint16(system)), u8(0), u8(1)}).cell(), 0);
    EXPECT_EQ(run(QStringLiteral("setup.updateDirectory"),
                  {u16(quint16(system)), QStringLiteral("X"), u8(0), QStringLiteral("{}"), u8(1)}).cell(), 0);
    a = run(QStringLiteral("setup.updateDirectory"),
            {u16(quint16(local)), QStringLiteral("LOCAL"), u8(1), QStringLiteral("{\"lockout_attempts\":5}"), u8(1)});
    EXPECT_EQ(a.cell(), 1);

    const QString samlType = QStringLiteral("Security Assertion Markup Language (SAML)");
    const quint64 saml = addDirectory(QStringLiteral("SAML1"), samlType, 0);
    const quint64 oidc1 = addDirectory(QStringLiteral("OIDC1"), QStringLiteral("OpenID Connect (OIDC)"));
    const quint64 oidc2 = addDirectory(QStringLiteral("OIDC2"), QStringLiteral("OpenID Connect (OIDC)"));
    const quint64 saml2 = addDirectory(QStringLiteral("SAML2"), samlType);
    // The type list is single-quoted type names joined by commas with no spaces; the refused list
    // below shows how strictly this is checked.
    const QString sso = QStringLiteral("'OpenID Connect (OIDC)','Security Assertion Markup Language (SAML)'");
    // Each lookup here returns the earliest-added enabled directory of the listed types, or an
    // invalid QVariant when none matches.
    const auto active = [&](const QString &types) {
        return run(QStringLiteral("setup.getActiveDirectory"), {u8(0), u8(1), types}).rows.value(0).toList().value(0);
    };
    EXPECT_EQ(active(sso).toULongLong(), oidc1); // the disabled SAML1 is skipped
    EXPECT_EQ(active(QStringLiteral("'Security Assertion Markup Language (SAML)'")).toULongLong(), saml2);
    EXPECT_EQ(active(QStringLiteral("'Local'")).toULongLong(), local);
    // With oidc1 removed, the same lookup moves on to oidc2.
    EXPECT_EQ(run(QStringLiteral("setup.updateDirectoryStatus"), {u16(quint16(oidc1)), u8(0), u8(1)}).cell(), 1);
    EXPECT_EQ(active(sso).toULongLong(), oidc2);
    EXPECT_FALSE(active(QStringLiteral("'LDAP','Active Directory'")).isValid());

    // Refused with -2: empty text, an unquoted name, a space after the comma, trailing SQL, an
    // unknown type, a trailing comma, a lone quote and double quotes inside.
    const char *refusedTypes[] = {"",
                                  "OpenID Connect (OIDC)",
                                  "'OpenID Connect (OIDC)', 'Local'",
                                  "'Local' OR 1=1",
                                  "'Local','Nope'",
                                  "'Local',",
                                  "'",
                                  "'Local\",\"LDAP'"};
    for (const char *types : refusedTypes) {
        a = run(QStringLiteral("setup.getActiveDirectory"), {u8(0), u8(1), QString::fromUtf8(types)});
        EXPECT_EQ(a.rc, -2) << types;
    }

    // A removed directory frees its name and is listed no more.
    EXPECT_EQ(addDirectory(QStringLiteral("OIDC1"), QStringLiteral("LDAP")), oidc1 + 3);
    EXPECT_TRUE(run(QStringLiteral("setup.getDirectoryById"), {u16(quint16(oidc1)), u8(0)}).rows.isEmpty());
    QVariantList ids;
    for (const QVariant &row : run(QStringLiteral("setup.listAllDirectories"), {u8(0)}).rows)
        ids << row.toList().value(0);
    // Listed by id, without the removed oidc1.
    EXPECT_EQ(ids, (QVariantList{int(local), int(system), int(saml), int(oidc2), int(saml2), int(oidc1 + 3)}));
}

TEST_F(AccountCommandsTest, UserRowsKeyAndHashCost)
{
    // The cost key is password_iterations; the checks below show where it is stored.
    const QString data = QStringLiteral("{\"password\":\"ab\",\"password_iterations\":600000,\"salt\":\"cd\"}");
    const quint64 alice = addUser(QStringLiteral("alice"), QStringLiteral("K1"), 1, data);
    const quint64 bob = addUser(QStringLiteral("bob"), QString());
    const quint64 carol = addUser(QStringLiteral("carol"), QString());
    ASSERT_NE(alice, 0u);
    ASSERT_NE(carol, 0u);

    // The cost lives in its column, the key in its own, and reads put the
    // cost back.
    EXPECT_EQ(scalar(QStringLiteral("SELECT password_iterations FROM setup.users WHERE name = 'alice'")), "600000");
    EXPECT_EQ(scalar(QStringLiteral("SELECT data FROM setup.users WHERE name = 'alice'")),
              "{\"password\":\"ab\",\"salt\":\"cd\"}");
    // An empty key is stored as NULL and read back as empty text.
    EXPECT_EQ(scalar(QStringLiteral("SELECT api_key IS NULL FROM setup.users WHERE name = 'bob'")), "t");
    Answer a = run(QStringLiteral("setup.getUserById"), {u16(quint16(alice)), u8(0)});
    ASSERT_EQ(a.rows.size(), 1);
    QVariantList row = a.rows[0].toList();
    // Cells are id, name, display, ui, state, key and directory; 7 holds the data and 8 the roles.
    EXPECT_EQ(row.mid(0, 7), (QVariantList{int(alice), "alice", "alice D", "{\"theme\":\"dark\"}", 1, "K1", 1}));
    EXPECT_EQ(json(row.value(7)), json(data));
    EXPECT_EQ(row.value(8), "1,2");
    EXPECT_EQ(run(QStringLiteral("setup.getUserById"), {u16(quint16(bob)), u8(0)}).rows.value(0).toList().value(5), "");

    // The cost comes back beside any data, also data left empty without it
    // and a string holding a NUL character; the listing still reads.
    const char *withCost[] = {"{\"password_iterations\":5}", "{\"email\":\"a\\u0000b\",\"password_iterations\":9}"};
    for (const char *d : withCost) {
        // The data text doubles as the user name, and directory 3 is used only here, so each pass
        // adds a distinct user.
        const quint64 id = addUser(QString::fromUtf8(d), QString(), 3, QString::fromUtf8(d));
        a = run(QStringLiteral("setup.getUserById"), {u16(quint16(id)), u8(0)});
        ASSERT_EQ(a.rc, 0) << d << " " << a.error.toStdString();
        EXPECT_EQ(json(a.rows.value(0).toList().value(7)), json(QString::fromUtf8(d))) << d;
        a = run(QStringLiteral("setup.getAllUsers"), {u8(0)});
        EXPECT_EQ(a.rc, 0) << d << " " << a.error.toStdString();
    }

    // Keys: found by value, never by the empty text, and held once.
    EXPECT_EQ(run(QStringLiteral("setup.getUserByApiKey"), {QStringLiteral("K1"), u8(0)}).cell().toULongLong(), alice);
    EXPECT_TRUE(run(QStringLiteral("setup.getUserByApiKey"), {QString(), u8(0)}).rows.isEmpty());
    // Lookup by key matches case exactly, so "k1" does not find "K1".
    EXPECT_TRUE(run(QStringLiteral("setup.getUserByApiKey"), {QStringLiteral("k1"), u8(0)}).rows.isEmpty());
    a = run(QStringLiteral("setup.addUser"),
            newUser(QStringLiteral("dave"), QStringLiteral("K1"), 1, QStringLiteral("{}")));
    EXPECT_EQ(a.rc, -307);
    // The duplicate-key refusal must not echo the key or a DETAIL line from the database error.
    EXPECT_FALSE(a.error.contains(QLatin1String("K1"))) << a.error.toStdString();
    EXPECT_FALSE(a.error.contains(QLatin1String("DETAIL"))) << a.error.toStdString();
    a = run(QStringLiteral("setup.addUser"), newUser(QStringLiteral("alice"), QString(), 1, QStringLiteral("{}")));
    EXPECT_EQ(a.rc, -307);
    // Names need only be unique within a directory.
    EXPECT_NE(addUser(QStringLiteral("alice"), QString(), 2), 0u); // same name, other directory

    // An update keeps the key argument in its column, never in the data;
    // without a key argument the user has none.
    const auto update = [&](quint64 id, const QVariant &key, const QString &data) {
        // Arguments are id, name, display name, ui, state, key, directory, data, roles, then two
        // flags also passed to the role commands.
        return run(QStringLiteral("setup.updateUser"),
                   {u16(quint16(id)), QStringLiteral("bob"), QStringLiteral("Bob"), QStringLiteral("{}"), u8(1), key,
                    u16(1), data, QStringLiteral("3"), u8(0), u8(2)});
    };
    // The data also carries an api_key; the column takes the key argument and the data keeps only
    // email.
    a = update(bob, QStringLiteral("K2"),
               QStringLiteral("{\"api_key\":\"K2\",\"email\":\"b@x\",\"password_iterations\":7}"));
    ASSERT_EQ(a.rc, 0) << a.error.toStdString();
    EXPECT_EQ(a.cell(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT api_key || ' ' || data || ' ' || password_iterations FROM setup.users"
                                    " WHERE name = 'bob'")),
              "K2 {\"email\":\"b@x\"} 7");
    a = run(QStringLiteral("setup.getUserByNameUnderDirectory"), {QStringLiteral("bob"), u16(1), u8(0)});
    row = a.rows.value(0).toList();
    EXPECT_EQ(row.value(5), "K2");
    EXPECT_EQ(json(row.value(7)), (QVariantMap{{"email", "b@x"}, {"password_iterations", 7}}));

    a = update(carol, QStringLiteral("K2"), QStringLiteral("{}"));
    EXPECT_EQ(a.rc, -307); // carol would take bob's name in directory 1
    // carol keeps her own name but asks for bob's key K2, and the refusal must not show that key.
    a = run(QStringLiteral("setup.updateUser"),
            {u16(quint16(carol)), QStringLiteral("carol"), QString(), QStringLiteral("{}"), u8(1), QStringLiteral("K2"),
             u16(1), QStringLiteral("{}"), QString(), u8(0), u8(2)});
    EXPECT_EQ(a.rc, -307);
    EXPECT_FALSE(a.error.contains(QLatin1String("K2"))) << a.error.toStdString();
    // A null key clears the column, and data with no cost clears the cost column too.
    a = update(bob, QVariant(QVariant::String), QStringLiteral("{\"email\":\"b@x\"}"));
    EXPECT_EQ(a.cell(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT (api_key IS NULL)::text || ' ' || (password_iterations IS NULL)::text"
                                    " FROM setup.users WHERE name = 'bob'")),
              "true true");
    // An unknown id updates zero rows without an error.
    EXPECT_EQ(update(999, QString(), QStringLiteral("{}")).cell(), 0);

    // Data that is no JSON object, or a cost that is no positive integer,
    // is refused before anything is written.
    const QString before = dump(QStringLiteral("setup.users"));
    // Empty text, an array, broken JSON, a cost given as text, zero, a fraction and 1e12 are each
    // refused with -2, by both addUser and updateUser.
    const char *badData[] = {"", "[]", "{", "{\"password_iterations\":\"600000\"}", "{\"password_iterations\":0}",
                             "{\"password_iterations\":1.5}", "{\"password_iterations\":1e12}"};
    for (const char *d : badData) {
        a = run(QStringLiteral("setup.addUser"), newUser(QStringLiteral("eve"), QString(), 1, QString::fromUtf8(d)));
        EXPECT_EQ(a.rc, -2) << d;
        EXPECT_EQ(update(bob, QString(), QString::fromUtf8(d)).rc, -2) << d;
    }
    EXPECT_EQ(dump(QStringLiteral("setup.users")), before);
}

TEST_F(AccountCommandsTest, RemovedUsersStayReadable)
{
    const quint64 a1 = addUser(QStringLiteral("ann"), QString(), 1);
    const quint64 a2 = addUser(QStringLiteral("ann"), QString(), 2);
    const quint64 b2 = addUser(QStringLiteral("ben"), QString(), 2);

    // Asking for the state a user already has changes nothing, hence 1 and then 0.
    EXPECT_EQ(run(QStringLiteral("setup.changeUserState"), {u16(quint16(a1)), u8(1), u8(0)}).cell(), 1);
    EXPECT_EQ(run(QStringLiteral("setup.changeUserState"), {u16(quint16(a1)), u8(1), u8(0)}).cell(), 0);
    // Changes both users in directory 2, a2 and b2.
    EXPECT_EQ(run(QStringLiteral("setup.changeUserStateByDirectoryId"), {u16(2), u8(1), u8(0)}).cell(), 2);

    Answer a = run(QStringLiteral("setup.getUsersByName"), {QStringLiteral("ann"), u8(0)});
    // Both users named ann are found, whatever their state, in order of id.
    ASSERT_EQ(a.rows.size(), 2);
    EXPECT_EQ(a.rows[0].toList().value(0).toULongLong(), a1);
    EXPECT_EQ(a.rows[1].toList().value(0).toULongLong(), a2);
    a = run(QStringLiteral("setup.getAllUsers"), {u8(0)});
    ASSERT_EQ(a.rows.size(), 3);
    for (const QVariant &row : a.rows)
        EXPECT_EQ(row.toList().value(4), 3);
    EXPECT_EQ(run(QStringLiteral("setup.getUserById"), {u16(quint16(b2)), u8(0)}).rows.size(), 1);
    // Name lookup matches case exactly.
    EXPECT_TRUE(run(QStringLiteral("setup.getUsersByName"), {QStringLiteral("Ann"), u8(0)}).rows.isEmpty());
}

} // namespace
