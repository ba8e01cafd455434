// The directory requests on the real dbpg and auth modules: the words of
// refused payloads, single sign-on changes merged over the stored directory
// (masked secrets kept), removal with its users, the order list and the
// single sign-on manager, and disabling by request or by the manager.

#include "common/log/qstring_printer.h"
#include "sso_pg_fixture.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

namespace {

using vrk::rest::UserDirectory;
using vrk::rest::UserDirectoryFeature;

// An LDAP directory named "corp" with one server, bind credentials and user and group schemas; it
// is stored under the name "CORP".
const char kLdap[] = R"j({"name": "corp", "type": "LDAP",
    "servers": [{"host": "ldap.example.test", "port": 389, "encryption": "None"}],
    "bind": {"user": "cn=reader,dc=example", "password": "s3cret"},
    "user_base_dn": "ou=people,dc=example", "group_base_dn": "ou=groups,dc=example",
    "schema": {"user": {"object_classes": ["person"], "account_attributes": ["uid"],
                        "display_name_attributes": ["cn"]},
               "group": {"object_classes": ["groupOfNames"], "account_attributes": ["cn"],
                         "display_name_attributes": ["cn"]}}})j";

// 19 characters, so a masked copy is 19 asterisks.
const QString kClientSecret = QStringLiteral("first-client-secret");

// An enabled OpenID Connect directory handing out the role.
QVariantMap oidcPayload(const QString &name, const QString &roleId)
{
    // The name and the client secret are left out here and inserted below, so each caller can
    // choose the name.
    QVariantMap payload = jsonMap(R"j({"type": "OpenID Connect (OIDC)", "enabled": true, "version": "1.0",
        "user_identified_by": "email",
        "idp": {"issuer": "https://idp.example.test/", "authorization_endpoint": "https://idp.example.test/authorize",
                "token_endpoint": "https://idp.example.test/token",
                "userinfo_endpoint": "https://idp.example.test/userinfo",
                "claims_supported": ["email", "groups"], "grant_types_supported": ["authorization_code"],
                "scopes_supported": ["openid", "groups"]},
        "sp": {"login_url": "https://sp.example.test/ssologin/oidc/corp", "client_id": "app",
               "support_logout_url": false}})j");
    payload.insert(QStringLiteral("name"), name);
    // The sp map is copied out, given the secret and put back, since value() returns a copy, not a
    // reference.
    QVariantMap sp = payload.value(QStringLiteral("sp")).toMap();
    sp.insert(QStringLiteral("client_secret"), kClientSecret);
    payload.insert(QStringLiteral("sp"), sp);
    // The default role option hands every user the role whose id is given, here the admin role.
    payload.insert(QStringLiteral("role"),
                   QVariantMap{{QStringLiteral("option"), QStringLiteral("default role")},
                               {QStringLiteral("details"), QVariantMap{{QStringLiteral("default"), roleId}}}});
    return payload;
}

// Gives an empty map when the directory has no sp block.
QVariantMap spOf(const UserDirectory &directory)
{
    return directory.details.value(QStringLiteral("sp")).toMap();
}

class DirectoryRequestsPgTest : public test::SsoPgFixture
{
protected:
    DirectoryRequestsPgTest() : SsoPgFixture(QStringLiteral("dirreq")) {}

    void SetUp() override
    {
        // Stops this SetUp at once if the fixture's own setup failed, before core is built on it.
        ASSERT_NO_FATAL_FAILURE(SsoPgFixture::SetUp());
        core = std::make_unique<test::SsoStart>(&manager, configDirectory.path());
        // The admin role's id is kept as text because payloads and users name roles by string id.
        for (const vrk::rest::Role &role : core->base.roles.getAllRoles())
            if (role.name == QLatin1String("admin"))
                adminId = QString::number(role.id);
        ASSERT_FALSE(adminId.isEmpty());
    }

    UserDirectoryFeature &directories() { return core->base.directories; }

    // A new enabled OpenID Connect directory, active once created.
    quint64 addActiveOidc(const QString &name)
    {
        QString error;
        // EXPECT rather than ASSERT so the helper still returns; a failed create hands back 0.
        const quint64 id = directories().createDirectory(oidcPayload(name, adminId), error);
        EXPECT_NE(id, 0u) << error.toStdString();
        EXPECT_EQ(core->sso.activeDirectoryId(), id);
        return id;
    }

    UserDirectory stored(quint64 id)
    {
        UserDirectory directory;
        // On a miss the failure names the id, and a default-constructed directory is returned.
        EXPECT_TRUE(directories().getDirectoryById(id, directory)) << id;
        return directory;
    }

    // A user of the directory, in state 1; its id.
    quint64 addUser(quint64 directoryId, const QString &name)
    {
        QString error;
        // Built with the admin role, an email attribute and the OIDC directory type; the last
        // argument is the state that userState later reads back as 1.
        const vrk::rest::User user(name, name, {adminId}, {}, {{QStringLiteral("email"), name + "@example.test"}}, 0,
                                   directoryId, vrk::rest::DirectoryOidc, 1);
        const quint64 id = core->base.users.addUser(user, error);
        EXPECT_NE(id, 0u) << error.toStdString();
        return id;
    }

    int userState(quint64 userId)
    {
        // Gives -1 when the user has no row.
        const auto rows = pg().query(dbname, QStringLiteral("SELECT state FROM setup.users WHERE id = %1").arg(userId));
        return rows.isEmpty() ? -1 : rows[0].value(0).toInt();
    }

    std::unique_ptr<test::SsoStart> core;
    QString adminId;
};

TEST_F(DirectoryRequestsPgTest, RefusedRequestsAnswerTheirWordAndStoreNothing)
{
    QString error;
    const quint64 ldapId = directories().createDirectory(jsonMap(kLdap), error);
    ASSERT_NE(ldapId, 0u) << error.toStdString();
    EXPECT_EQ(stored(ldapId).name, QStringLiteral("CORP"));

    UserDirectory saml;
    saml.name = QStringLiteral("PARTNER");
    saml.directoryType = vrk::rest::DirectorySaml;
    saml.details = jsonMap(R"j({"version": "2.0", "user_identified_by": "email",
        "idp": {"entity_id": "https://idp.example.test/"},
        "sp": {"support_private_key": false, "support_logout_url": false, "support_entity_id": false,
               "login_url": "https://sp.example.test/ssologin/saml/partner"},
        "role": {"option": "role mapping", "details": [{"key": "groups", "values": []}]}})j");
    // Added through addDirectory rather than createDirectory, with role mapping and no enabled
    // flag.
    const quint64 samlId = directories().addDirectory(saml, error);
    ASSERT_NE(samlId, 0u) << error.toStdString();

    // The order is snapshotted so that the check after the loop proves no refused request changed
    // it.
    const QList<quint64> order = directories().directoryOrder();
    const struct
    {
        const char *title;
        std::function<bool(QString &)> request;
        QString word;
    } cases[] = {
        {"a new payload without a type",
         [&](QString &e) { return directories().createDirectory(jsonMap(R"j({"name": "x"})j"), e) != 0; }, "MISSING"},
        {"a type name in lower case",
         [&](QString &e) {
             QVariantMap payload = jsonMap(R"j({"name": "other", "lockout_timeout": 1, "lockout_attempts": 1})j");
             payload.insert(QStringLiteral("type"), QStringLiteral("local"));
             return directories().createDirectory(payload, e) != 0;
         },
         "INVALID"},
        {"a name in use, told apart by case only",
         [&](QString &e) {
             QVariantMap payload = jsonMap(kLdap);
             payload.insert(QStringLiteral("name"), QStringLiteral("Corp"));
             return directories().createDirectory(payload, e) != 0;
         },
         "UNIQUE"},
        {"another role option for a SAML directory",
         [&](QString &e) {
             return directories().modifyDirectory(
                 samlId, jsonMap(R"j({"role": {"option": "default role", "details": {"default": "1"}}})j"), e, true);
         },
         "FORBIDDEN"},
        {"another type for a SAML directory",
         [&](QString &e) {
             return directories().modifyDirectory(samlId, jsonMap(R"j({"type": "OpenID Connect (OIDC)"})j"), e, true);
         },
         "FORBIDDEN"},
        {"a change of no directory",
         [&](QString &e) { return directories().modifyDirectory(999, {{"enabled", false}}, e, true); }, "NOTEXISTS"},
    };
    // SCOPED_TRACE tags each failure with the case title; every request must return false and set
    // exactly its word.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        QString word;
        EXPECT_FALSE(c.request(word));
        EXPECT_EQ(word, c.word);
    }
    // Four rows remain (the two defaults, CORP and PARTNER), the SAML details are untouched, and
    // no directory became active.
    EXPECT_EQ(directories().directoryOrder(), order);
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT count(*) FROM setup.directories")).value(0).value(0),
              QStringLiteral("4"));
    EXPECT_EQ(stored(samlId).details, saml.details);
    EXPECT_EQ(core->sso.activeDirectoryId(), 0u);
}

TEST_F(DirectoryRequestsPgTest, LocalDirectoryKeepsItsType)
{
    // The first id in the order is the default LOCAL directory, as the first-start test shows.
    const quint64 localId = directories().directoryOrder().value(0);
    ASSERT_EQ(stored(localId).directoryType, vrk::rest::DirectoryLocal);
    QString error;
    // Asking for another type is refused with INVALID, while naming the same type with a new
    // lockout count is accepted.
    EXPECT_FALSE(directories().modifyDirectory(localId, jsonMap(R"j({"type": "LDAP"})j"), error, true));
    EXPECT_EQ(error, QStringLiteral("INVALID"));
    EXPECT_TRUE(directories().modifyDirectory(localId, jsonMap(R"j({"type": "Local", "lockout_attempts": 7})j"), error,
                                              true))
        << error.toStdString();
    const UserDirectory local = stored(localId);
    EXPECT_EQ(local.directoryType, vrk::rest::DirectoryLocal);
    EXPECT_EQ(local.details.value(QStringLiteral("lockout_attempts")).toUInt(), 7u);
}

TEST_F(DirectoryRequestsPgTest, SpOnlyChangeKeepsTheOtherKeysAndEndsSessions)
{
    const quint64 id = addActiveOidc(QStringLiteral("corp"));
    // A stored flag that only the change's merge can clear.
    UserDirectory before = stored(id);
    before.details.insert(QStringLiteral("allow_local_user"), true);
    QString error;
    // Written through updateDirectory so that the flag is in the stored row before the change.
    ASSERT_TRUE(directories().updateDirectory(before, error)) << error.toStdString();
    const QStringList sessions = core->openSessions(3);
    ASSERT_EQ(sessions.size(), 3);

    // No "role" either: the stored block is kept.
    EXPECT_TRUE(directories().modifyDirectory(id, jsonMap(R"j({"sp": {"client_secret": "second-secret"}})j"), error,
                                              true))
        << error.toStdString();
    const UserDirectory after = stored(id);
    QVariantMap expectedSp = spOf(before);
    expectedSp.insert(QStringLiteral("client_secret"), QStringLiteral("second-secret"));
    EXPECT_EQ(jsonText(spOf(after)), jsonText(expectedSp));
    EXPECT_EQ(after.details.value(QStringLiteral("idp")), before.details.value(QStringLiteral("idp")));
    EXPECT_EQ(after.details.value(QStringLiteral("role")), before.details.value(QStringLiteral("role")));
    EXPECT_EQ(after.details.value(QStringLiteral("allow_local_user")), QVariant(false));
    EXPECT_EQ(after.name, QStringLiteral("CORP"));
    EXPECT_TRUE(after.enabled);
    // The active directory was changed: rebuilt, and every session ended.
    EXPECT_EQ(core->sso.activeDirectoryId(), id);
    EXPECT_EQ(core->liveSessions(sessions), 0);
}

TEST_F(DirectoryRequestsPgTest, MaskedSecretSentBackKeepsTheStoredSecret)
{
    const quint64 id = addActiveOidc(QStringLiteral("corp"));
    const QVariantMap form = directories().getEntity(vrk::rest::EntityDirectory, id);
    QVariantMap sp = form.value(QStringLiteral("sp")).toMap();
    // The form masks the secret as 19 asterisks; that masked value is sent back with only the
    // login URL changed.
    ASSERT_EQ(sp.value(QStringLiteral("client_secret")).toString(), QString(kClientSecret.size(), QLatin1Char('*')));
    sp.insert(QStringLiteral("login_url"), QStringLiteral("https://sp2.example.test/ssologin/oidc/corp"));

    QString error;
    ASSERT_TRUE(directories().modifyDirectory(id, {{QStringLiteral("sp"), sp}}, error, true)) << error.toStdString();

    EXPECT_EQ(spOf(stored(id)).value(QStringLiteral("login_url")).toString(),
              QStringLiteral("https://sp2.example.test/ssologin/oidc/corp"));
    // The row itself: enciphered, and deciphering to the first secret.
    const auto rows = pg().query(dbname, QStringLiteral("SELECT details FROM setup.directories WHERE id = %1").arg(id));
    ASSERT_EQ(rows.size(), 1);
    const QVariantMap details = jsonMap(rows[0].value(0).toUtf8());
    const QString sealed = details.value(QStringLiteral("sp")).toMap().value(QStringLiteral("client_secret")).toString();
    // The stored secret is Base64 ciphertext: neither the clear secret nor the mask, and
    // deciphering it gives back the first secret.
    EXPECT_FALSE(sealed.contains(kClientSecret));
    EXPECT_FALSE(sealed.contains(QLatin1Char('*')));
    EXPECT_EQ(directories().decrypt(QByteArray::fromBase64(sealed.toLatin1())), kClientSecret);
}

TEST_F(DirectoryRequestsPgTest, RemovalEndsTheUsersAndDeactivatesOnlyTheActiveDirectory)
{
    const quint64 active = addActiveOidc(QStringLiteral("corpsso"));
    QString error;
    const quint64 other = directories().createDirectory(jsonMap(kLdap), error);
    ASSERT_NE(other, 0u) << error.toStdString();
    const quint64 activeUser = addUser(active, QStringLiteral("alice"));
    const quint64 otherUser = addUser(other, QStringLiteral("bob"));

    // The other directory is removed first, so the active one must stay active; removing the
    // active one then leaves id 0.
    const struct
    {
        const char *title;
        quint64 id;
        quint64 userGone;
        quint64 activeAfter;
    } cases[] = {
        {"another directory", other, otherUser, active},
        {"the active directory", active, activeUser, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_TRUE(directories().removeDirectory(c.id));
        EXPECT_FALSE(directories().directoryOrder().contains(c.id));
        UserDirectory gone;
        EXPECT_FALSE(directories().getDirectoryById(c.id, gone));
        // Removal sets the directory's user to state 3, from the state 1 it was given.
        EXPECT_EQ(userState(c.userGone), 3);
        EXPECT_EQ(core->sso.activeDirectoryId(), c.activeAfter);
        // Gone once is gone: a second removal finds nothing.
        EXPECT_FALSE(directories().removeDirectory(c.id));
    }
    // Deactivated, not disabled: the row keeps its flag.
    EXPECT_EQ(pg().query(dbname, QStringLiteral("SELECT enabled FROM setup.directories WHERE id = %1").arg(active))
                  .value(0)
                  .value(0),
              QStringLiteral("1"));
}

TEST_F(DirectoryRequestsPgTest, RemovalWhoseUsersCannotBeRemovedStillLeavesTheOrderAndTheManager)
{
    const quint64 id = addActiveOidc(QStringLiteral("corp"));
    const quint64 userId = addUser(id, QStringLiteral("alice"));
    // A statement trigger that raises on any update of setup.users makes the users' removal fail.
    ASSERT_TRUE(pg().exec(dbname, QStringLiteral("CREATE FUNCTION public.refuse_update() RETURNS trigger LANGUAGE plpgsql"
                                                 " AS $$BEGIN RAISE EXCEPTION 'users are read only'; END$$;"
                                                 "CREATE TRIGGER refuse_update BEFORE UPDATE ON setup.users"
                                                 " FOR EACH STATEMENT EXECUTE FUNCTION public.refuse_update();")))
        << pg().lastError().toStdString();

    // Removal reports failure, yet the directory row, its place in the order and its activation
    // are gone, and the user keeps state 1.
    EXPECT_FALSE(directories().removeDirectory(id));
    UserDirectory gone;
    EXPECT_FALSE(directories().getDirectoryById(id, gone));
    EXPECT_FALSE(directories().directoryOrder().contains(id));
    const auto saved = QJsonDocument::fromJson(core->base.params.fetchParameter(QStringLiteral("/admin/userdirectory"))
                                                   .toUtf8())
                           .array()
                           .toVariantList();
    // JSON numbers come back as doubles, so the id is looked for as a double.
    EXPECT_FALSE(saved.contains(QVariant(double(id))));
    EXPECT_EQ(core->sso.activeDirectoryId(), 0u);
    EXPECT_EQ(userState(userId), 1);
}

TEST_F(DirectoryRequestsPgTest, DisablingByRequestIsToldToTheManagerAndByTheManagerIsNot)
{
    const struct
    {
        const char *title;
        std::function<void(quint64)> disable;
        // In the checks below 1 stands for the directory's own id, 0 for no active directory.
        quint64 activeAfter; // 1: still the directory
        int liveSessions;
    } cases[] = {
        {"through the entity request",
         [this](quint64 id) {
             QString error;
             EXPECT_TRUE(directories().modifyEntity(vrk::rest::EntityDirectory, id, {{"enabled", false}}, error,
                                                    QString()))
                 << error.toStdString();
         },
         0, 0},
        {"by the manager itself",
         [this](quint64 id) { vrk::rest::SsoManager::disableDirectory(&core->base.assets, id); }, 1, 2},
    };
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        // A new directory per case, corp1 then corp2, which addActiveOidc expects to become the
        // active one.
        const quint64 id = addActiveOidc(QStringLiteral("corp%1").arg(++number));
        const quint64 userId = addUser(id, QStringLiteral("user%1").arg(number));
        const QList<quint64> order = directories().directoryOrder();
        const QStringList sessions = core->openSessions(2);
        ASSERT_EQ(sessions.size(), 2);

        // Either way the row ends up disabled; only the entity request also deactivates the
        // directory and ends both sessions.
        c.disable(id);

        EXPECT_FALSE(stored(id).enabled);
        EXPECT_EQ(core->sso.activeDirectoryId(), c.activeAfter == 1 ? id : c.activeAfter);
        EXPECT_EQ(core->liveSessions(sessions), c.liveSessions);
        // Disabling leaves the directory in the order and its user in state 1.
        EXPECT_EQ(directories().directoryOrder(), order);
        EXPECT_EQ(userState(userId), 1);
    }
}

} // namespace
