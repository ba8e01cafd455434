// Users as the REST administration shows them and as modification payloads
// change them, by kind of directory.
#include "common/rest/users/user.h"
#include "common/rest/users/userdirectory.h"
#include "common/rest/users/userfeature.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDebug>
#include <QJsonObject>
#include <QVariantList>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using vrk::rest::User;

// Every key a user's data map may hold, secrets included.
const char kAllData[] = R"({
    "password": "9f8f60264a92a01d2fe69c38d4d41e0760795e47a187fcc9762d21e1f6ef75f2",
    "salt": "0123456789abcdef0123456789abcdef", "password_iterations": 600000,
    "old_passwords": [{"salt": "aa", "password": "bb", "password_iterations": 1000}],
    "reset_password_token": "c0ffee", "reset_password_token_expiry_date": 1700000999000,
    "password_expiry_date": 1800000000000, "last_password_change_timestamp": 1700000000000,
    "email": "alice@example.org", "api_key": "0123456789ABCDEF0123456789ABCDEF0123",
    "dn": "cn=alice,dc=example,dc=org", "group": true, "role_modifiable": false,
    "last_seen_ip": "127.0.0.1", "last_seen_timestamp": 1700000555000})";

// Builds a user with id 7 in directory 3, qualified name "CORP/alice", roles "1" and "4" and one
// UI setting. Rights are set afterwards, as a member outside the constructor.
User sampleUser(qint32 directoryType, qint32 state, const QVariantMap &data)
{
    User user("CORP/alice", "Alice A.", {"1", "4"}, QVariantMap{{"theme", "dark"}}, data, 7, 3, directoryType, state);
    user.rights = vrk::rest::Rights{{"rule", {"read", "write"}}};
    return user;
}

// The user's members and data, for comparing a user before and after.
std::string snapshot(const User &user)
{
    // Rights and the user's type are left out. A user counts as unchanged when this text is the
    // same before and after.
    return jsonText(QVariantMap{{"name", user.name},
                                {"display_name", user.displayName},
                                {"ui_settings", user.uiSettings},
                                {"roles", user.roles},
                                {"directory_id", user.directoryId},
                                {"directory_type", user.directoryType},
                                {"state", user.status},
                                {"id", user.id},
                                {"data", user.data}});
}

// What a REST answer carrying the map gives back.
QVariantMap jsonTrip(const QVariantMap &map)
{
    // Converts the map through QJsonObject, so the result holds only the value kinds a JSON answer
    // can give back.
    return QJsonObject::fromVariantMap(map).toVariantMap();
}

// Equal kind for kind: 50 as an integer is not 50.0, "" is not a null text.
bool sameKinds(const QVariant &a, const QVariant &b)
{
    // QVariant's == would call 50 and 50.0 equal, so the stored type is compared first.
    if (a.userType() != b.userType())
        return false;
    if (a.userType() == QMetaType::QVariantMap) {
        const QVariantMap x = a.toMap();
        const QVariantMap y = b.toMap();
        // QVariantMap keys come out sorted, so equal key lists mean equal key sets.
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.constBegin(); it != x.constEnd(); ++it)
            if (!sameKinds(it.value(), y.value(it.key())))
                return false;
        return true;
    }
    if (a.userType() == QMetaType::QVariantList) {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        if (x.size() != y.size())
            return false;
        for (int i = 0; i < x.size(); ++i)
            if (!sameKinds(x.at(i), y.at(i)))
                return false;
        return true;
    }
    // == treats a null QString and an empty one as equal, so nullness is compared on its own.
    if (a.userType() == QMetaType::QString && a.toString().isNull() != b.toString().isNull())
        return false;
    return a == b;
}

// QDebug prints a variant together with its type, which makes a kind mismatch readable in a
// failure message.
std::string shown(const QVariant &value)
{
    QString text;
    QDebug(&text) << value;
    return text.toStdString();
}

// Takes the map by value and returns the copy. A key that is not present is simply ignored.
QVariantMap without(QVariantMap map, const QStringList &keys)
{
    for (const QString &key : keys)
        map.remove(key);
    return map;
}

} // namespace

// toMap always shows the common keys and never a password, salt, history or reset token. Local
// users add email, as "" when absent, and api_key only when present. LDAP and Active Directory
// users add cached, which is true for state 3, plus dn, group and, when present, email. SSO users
// show the display name as their name, and role_modifiable defaults to true. The last-seen keys
// appear only when they are in the data.
TEST(UserMap, ShowsTheKeysOfItsKindOfDirectoryAndNoSecret)
{
    using namespace vrk::rest;
    const QVariantMap all = jsonMap(kAllData);
    // The name "CORP/alice" is shown as "alice", the part after the separator.
    const QByteArray common = R"("id": 7, "name": "alice", "display_name": "Alice A.", "ui_settings": {"theme": "dark"},
        "roles": ["1", "4"], "rights": {"rule": ["read", "write"]}, "directory_id": 3)";
    // The two last-seen values and the last password change time, copied from the data when they
    // are present.
    const QByteArray seen = R"(, "last_seen_ip": "127.0.0.1", "last_seen_timestamp": 1700000555000,
        "last_password_change_timestamp": 1700000000000)";
    struct Row
    {
        const char *what;
        qint32 type;
        qint32 state;
        QVariantMap data;
        QByteArray expected;
    };
    // The empty-data LDAP row shows no last-seen keys, and dn and group fall back to "" and false.
    // Type 9 and the invalid type show only the common and last-seen keys.
    const std::vector<Row> rows = {
        {"local", DirectoryLocal, 1, all,
         "{" + common + seen + R"(, "email": "alice@example.org", "api_key": "0123456789ABCDEF0123456789ABCDEF0123"})"},
        {"local without e-mail or key", DirectoryLocal, 1, without(all, {"email", "api_key"}),
         "{" + common + seen + R"(, "email": ""})"},
        {"removed LDAP user", DirectoryLdap, 3, all,
         "{" + common + seen
             + R"(, "cached": true, "dn": "cn=alice,dc=example,dc=org", "group": true, "email": "alice@example.org"})"},
        {"active Active Directory user", DirectoryAd, 1, without(all, {"email"}),
         "{" + common + seen + R"(, "cached": false, "dn": "cn=alice,dc=example,dc=org", "group": true})"},
        {"LDAP user without dn or group", DirectoryLdap, 1, QVariantMap(),
         "{" + common + R"(, "cached": false, "dn": "", "group": false})"},
        {"OpenID Connect user with fixed roles", DirectoryOidc, 1, all,
         "{" + QByteArray(common).replace(R"("name": "alice")", R"("name": "Alice A.")") + seen
             + R"(, "role_modifiable": false})"},
        {"SAML user without the setting", DirectorySaml, 1, without(all, {"role_modifiable"}),
         "{" + QByteArray(common).replace(R"("name": "alice")", R"("name": "Alice A.")") + seen
             + R"(, "role_modifiable": true})"},
        {"no directory", DirectoryInvalid, 1, all, "{" + common + seen + "}"},
        {"unknown directory type", 9, 1, all, "{" + common + seen + "}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Both sides go through jsonText, so key order and number formatting cannot cause a
        // mismatch.
        EXPECT_EQ(jsonText(sampleUser(row.type, row.state, row.data).toMap()), jsonText(jsonMap(row.expected)));
    }
}

TEST(UserMap, UnqualifiedNameAndEmptyDefaults)
{
    // A default user has id 0, directory id 0, type 1 and status 1. A name without a separator is
    // shown unchanged, and a local user without data still gets "email": "".
    User user;
    user.name = "alice";
    user.directoryType = vrk::rest::DirectoryLocal;
    EXPECT_EQ(jsonText(user.toMap()), jsonText(jsonMap(R"({"id": 0, "name": "alice", "display_name": "",
        "ui_settings": {}, "roles": [], "rights": {}, "directory_id": 0, "email": ""})")));
    EXPECT_EQ(user.type, 1);
    EXPECT_EQ(user.status, 1);
}

// Built without a JSON round trip, the map must still be what one gives,
// value kind for value kind, whatever the members hold.
TEST(UserMap, IsWhatAJsonRoundTripGives)
{
    // Covers the kinds a setting or data value may hold: doubles, including NaN and infinity;
    // integers of each width, including values past 2^53 that a double cannot hold exactly; null
    // and invalid values; null and empty texts; bytes; dates; lists; and maps.
    const struct
    {
        const char *what;
        QVariant value;
    } rows[] = {
        {"whole double", 50.0},
        {"negative zero", -0.0},
        {"fraction", 0.25},
        {"huge double", 1e300},
        {"not a number", std::nan("")},
        {"infinity", INFINITY},
        {"int", int(-3)},
        {"unsigned", uint(4000000000u)},
        {"64-bit", qint64(1700000000000)},
        {"64-bit extremes", QVariantList{std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()}},
        {"64-bit beyond a double's digits", (qint64(1) << 53) + 1},
        {"64-bit at a double's digits", -(qint64(1) << 53)},
        {"unsigned 64-bit", quint64(7)},
        {"unsigned 64-bit beyond a double's digits", (quint64(1) << 53) + 1},
        {"unsigned 64-bit beyond signed", std::numeric_limits<quint64>::max()},
        {"8-bit", QVariant::fromValue(quint8(5))},
        {"bool", true},
        {"null", QVariant::fromValue(nullptr)},
        {"invalid", QVariant()},
        {"null text", QString()},
        {"empty text", QString("")},
        {"text beyond Latin-1", QString::fromUtf8("Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80")},
        {"lone surrogate", QString(QChar(0xd800))},
        {"bytes", QByteArray("xy")},
        {"date", QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC)},
        {"string list with a null text", QStringList{"a", QString()}},
        {"list of kinds", QVariantList{1, 2.5, "x", QVariant(), QStringList{"b"}}},
        {"nested map", QVariantMap{{"n", 3}, {"m", QVariantMap{{"d", 2.0}, {"s", QString()}}}}},
        {"map as JSON gives it", jsonMap(R"({"theme": "dark", "size": 50, "ratio": 0.5, "on": true, "x": null})")},
        {"hash", QVariantHash{{"h", 1}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The value goes both into the UI settings under "v" and into last_seen_ip, a data key
        // that toMap copies out. A null display name and a null role test null texts among the
        // members.
        User user("CORP/alice", QString(), {"1", QString()}, QVariantMap{{"v", row.value}},
                  QVariantMap{{"last_seen_ip", row.value}, {"email", "alice@example.org"}}, 7, 3,
                  vrk::rest::DirectoryLdap, 1);
        // A null right and an empty right list exercise the rights conversion.
        user.rights = vrk::rest::Rights{{"rule", {"read", QString()}}, {"zone", {}}};
        const QVariantMap map = user.toMap();
        // If toMap already matches its own JSON trip kind for kind, a REST answer changes nothing
        // about it.
        const QVariantMap expected = jsonTrip(map);
        EXPECT_TRUE(sameKinds(map, expected)) << shown(map) << "\n" << shown(expected);
        // Each value as the trip gives the member's own value.
        EXPECT_TRUE(sameKinds(map.value("ui_settings"), jsonTrip({{"ui_settings", user.uiSettings}}).value("ui_settings")));
        // What the trip makes of the bare value. This is the reference that last_seen_ip is
        // compared against.
        const QVariantMap seen = jsonTrip({{"v", row.value}});
        // An invalid value counts as absent from the data.
        EXPECT_EQ(map.contains("last_seen_ip"), row.value.isValid() && seen.contains("v"));
        // An invalid value leaves last_seen_ip absent, so there is nothing to compare.
        if (row.value.isValid()) {
            EXPECT_TRUE(sameKinds(map.value("last_seen_ip"), seen.value("v")))
                << shown(map.value("last_seen_ip")) << " " << shown(seen.value("v"));
        }
    }
    // The ids are 0, 65535, 2^53 + 1 (9007199254740993, the first integer a double cannot hold)
    // and the largest quint64. Both id and directory_id must convert exactly as a JSON trip of the
    // bare id would.
    for (const quint64 id : {quint64(0), quint64(65535), (quint64(1) << 53) + 1, std::numeric_limits<quint64>::max()}) {
        User user;
        user.id = id;
        user.directoryId = id;
        const QVariantMap map = user.toMap();
        EXPECT_TRUE(sameKinds(map, jsonTrip(map))) << id;
        EXPECT_TRUE(sameKinds(map.value("id"), jsonTrip({{"id", id}}).value("id"))) << id;
    }
}

TEST(UserFromPayload, LocalUserKeepsItsKeysAndOnlyTheTokenHash)
{
    // The reset token is stored only as its hash from hashResetToken, while the password stays as
    // given. api_key is added as "", and id 0, local type and status 1 are filled in.
    const User user = User::fromLocalMap(jsonMap(R"({"name": "alice", "display_name": "Alice", "directory_id": "1",
        "roles": ["1"], "ui_settings": {"a": 1}, "password": "Secret1!", "email": "a@b",
        "reset_password_token": "tok-123", "reset_password_token_expiry_date": 1700000000000})"));
    EXPECT_EQ(user.name, "alice");
    EXPECT_EQ(user.displayName, "Alice");
    // A directory_id given as the text "1" becomes the number 1.
    EXPECT_EQ(user.directoryId, 1u);
    EXPECT_EQ(user.roles, QStringList{"1"});
    EXPECT_EQ(user.uiSettings, (QVariantMap{{"a", 1}}));
    EXPECT_EQ(user.id, 0u);
    EXPECT_EQ(user.directoryType, vrk::rest::DirectoryLocal);
    EXPECT_EQ(user.status, 1);
    EXPECT_EQ(jsonText(user.data), jsonText(QVariantMap{
                                       {"password", "Secret1!"},
                                       {"email", "a@b"},
                                       {"api_key", ""},
                                       {"reset_password_token", vrk::rest::UserFeature::hashResetToken("tok-123")},
                                       {"reset_password_token_expiry_date", 1700000000000LL},
                                   }));
    // The plain token still matches the stored hash.
    EXPECT_TRUE(vrk::rest::UserFeature::resetTokenMatches(user, "tok-123"));

    // Optional keys stay out, except the key, which is always there.
    const User bare =
        User::fromLocalMap(jsonMap(R"({"name": "bob", "directory_id": 2, "password": "p", "email": "e"})"));
    // A numeric directory_id is taken as well. Keys that are not given stay out of the data and
    // members.
    EXPECT_EQ(bare.directoryId, 2u);
    EXPECT_EQ(jsonText(bare.data), jsonText(jsonMap(R"({"password": "p", "email": "e", "api_key": ""})")));
    EXPECT_TRUE(bare.uiSettings.isEmpty());
    EXPECT_TRUE(bare.roles.isEmpty());
}

TEST(UserFromPayload, LdapUserIsOfTypeLdap)
{
    // The group value given as the text "TRUE" is stored as the boolean true.
    const User user = User::fromLdapMap(
        jsonMap(R"({"name": "carol", "display_name": "Carol", "directory_id": 4, "roles": ["2"], "dn": "cn=carol",
            "group": "TRUE"})"));
    EXPECT_EQ(user.directoryType, vrk::rest::DirectoryLdap);
    EXPECT_EQ(user.directoryId, 4u);
    EXPECT_EQ(jsonText(user.data), jsonText(jsonMap(R"({"dn": "cn=carol", "group": true})")));

    // "false" becomes false, and email is kept only when the payload carries it.
    const User withMail = User::fromLdapMap(jsonMap(R"({"dn": "cn=d", "group": "false", "email": "d@e"})"));
    EXPECT_EQ(jsonText(withMail.data), jsonText(jsonMap(R"({"dn": "cn=d", "group": false, "email": "d@e"})")));
}

// Each payload mixes acceptable keys with one that this kind of user refuses: the directory id, a
// name (even the unchanged one for LDAP) or, for SSO, the name or directory id. The answer is
// "INVALID" and the snapshot is unchanged, so nothing from the payload is applied before the
// refusal.
TEST(UserChanges, RefusedKeysLeaveTheUserUnchanged)
{
    using namespace vrk::rest;
    struct Row
    {
        const char *what;
        qint32 type;
        const char *payload;
    };
    const std::vector<Row> rows = {
        {"local directory", DirectoryLocal, R"({"directory_id": 3, "display_name": "X", "password": "n"})"},
        {"LDAP directory", DirectoryLdap, R"({"directory_id": 3, "display_name": "X"})"},
        {"LDAP same name", DirectoryLdap, R"({"name": "CORP/alice", "display_name": "X"})"},
        {"Active Directory name", DirectoryAd, R"({"name": "other", "last_seen_ip": "::1"})"},
        {"SSO name", DirectorySaml, R"({"name": "other", "roles": ["2"], "last_seen_ip": "::1"})"},
        {"SSO directory", DirectoryOidc, R"({"directory_id": 1, "last_seen_timestamp": 5})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        User user = sampleUser(row.type, 1, jsonMap(kAllData));
        const std::string before = snapshot(user);
        const QVariantMap payload = jsonMap(row.payload);
        // The local method handles local users, applySsoChanges handles SSO types, and every other
        // type goes through the LDAP method.
        const QString answer = row.type == DirectoryLocal ? user.applyLocalChanges(payload)
                               : isSsoDirectoryType(row.type) ? user.applySsoChanges(payload)
                                                              : user.applyLdapChanges(payload);
        EXPECT_EQ(answer, "INVALID");
        EXPECT_EQ(snapshot(user), before);
    }
}

// Without a history, the old hash, salt and iterations become its single entry. The new password
// is stored as given. Salt, iterations, the reset token with its expiry and the password expiry
// are removed. The change time is set to the current time, which must lie between the two clock
// reads.
TEST(UserChanges, NewPasswordSeedsTheHistoryOnceAndDropsTheResetToken)
{
    User user = sampleUser(vrk::rest::DirectoryLocal, 1,
                           without(jsonMap(kAllData), {"old_passwords", "password_expiry_date"}));
    const QString oldHash = user.data.value("password").toString();
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(user.applyLocalChanges(jsonMap(R"({"password": "N3w!pass"})")), "");
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    EXPECT_EQ(jsonText(QVariantMap{{"h", user.data.value("old_passwords")}}),
              jsonText(QVariantMap{{"h", QVariantList{QVariantMap{{"salt", "0123456789abcdef0123456789abcdef"},
                                                                  {"password", oldHash},
                                                                  {"password_iterations", 600000}}}}}));
    EXPECT_EQ(user.data.value("password").toString(), "N3w!pass");
    for (const char *gone : {"salt", "password_iterations", "reset_password_token",
                             "reset_password_token_expiry_date", "password_expiry_date"})
        EXPECT_FALSE(user.data.contains(gone)) << gone;
    const qint64 changed = user.data.value("last_password_change_timestamp").toLongLong();
    EXPECT_GE(changed, before);
    EXPECT_LE(changed, after);

    // A history that exists is left to the preparation; given times are kept.
    user.data.insert("salt", "s2");
    user.data.insert("password", "h2");
    // With a history already present, no second seed entry is added, and change and expiry times
    // given in the payload win over the current time.
    EXPECT_EQ(user.applyLocalChanges(jsonMap(
                  R"({"password": "Again1!", "last_password_change_timestamp": 1600000000000,
                      "password_expiry_date": 1900000000000})")),
              "");
    EXPECT_EQ(user.data.value("old_passwords").toList().size(), 1);
    EXPECT_EQ(user.data.value("last_password_change_timestamp").toULongLong(), 1600000000000ull);
    EXPECT_EQ(user.data.value("password_expiry_date").toULongLong(), 1900000000000ull);
}

TEST(UserChanges, HistorySeedOfAUserWithoutPassword)
{
    User user = sampleUser(vrk::rest::DirectoryLocal, 1, QVariantMap());
    // A user without a password seeds an entry with an empty salt and hash and no iterations key.
    EXPECT_EQ(user.applyLocalChanges(jsonMap(R"({"password": "x"})")), "");
    EXPECT_EQ(jsonText(QVariantMap{{"h", user.data.value("old_passwords")}}),
              jsonText(jsonMap(R"({"h": [{"salt": "", "password": ""}]})")));
}

TEST(UserChanges, ResetTokenIsStoredHashedAndExpiryZeroRemovesIt)
{
    User user = sampleUser(vrk::rest::DirectoryLocal, 1, QVariantMap{{"email", "a@b"}});
    // Only the hash of the token is stored, and toMap's text never contains the plain token.
    EXPECT_EQ(user.applyLocalChanges(
                  jsonMap(R"({"reset_password_token": "canary-token", "reset_password_token_expiry_date": 42})")),
              "");
    EXPECT_EQ(user.data.value("reset_password_token").toString(),
              vrk::rest::UserFeature::hashResetToken("canary-token"));
    EXPECT_EQ(user.data.value("reset_password_token_expiry_date").toLongLong(), 42);
    EXPECT_EQ(QString::fromStdString(jsonText(user.toMap())).indexOf("canary"), -1);

    // An expiry of 0 removes both the token and its expiry, so the old token no longer matches.
    EXPECT_EQ(user.applyLocalChanges(jsonMap(R"({"reset_password_token_expiry_date": 0})")), "");
    EXPECT_FALSE(user.data.contains("reset_password_token"));
    EXPECT_FALSE(user.data.contains("reset_password_token_expiry_date"));
    EXPECT_FALSE(vrk::rest::UserFeature::resetTokenMatches(user, "canary-token"));
}

TEST(UserChanges, LocalUserTakesItsOtherKeys)
{
    User user = sampleUser(vrk::rest::DirectoryLocal, 1, QVariantMap{{"email", "old@x"}});
    // A local user accepts a name, display name, UI settings, roles, api_key, email and last-seen
    // keys. The timestamp given as the text "77" is stored as the number 77.
    EXPECT_EQ(user.applyLocalChanges(jsonMap(R"({"name": "bob", "display_name": "Bob", "ui_settings": {"t": 1},
        "roles": ["9"], "api_key": "", "email": "new@x", "last_seen_ip": "::1", "last_seen_timestamp": "77"})")),
              "");
    EXPECT_EQ(user.name, "bob");
    EXPECT_EQ(user.displayName, "Bob");
    EXPECT_EQ(user.roles, QStringList{"9"});
    EXPECT_EQ(user.uiSettings, (QVariantMap{{"t", 1}}));
    EXPECT_EQ(jsonText(user.data), jsonText(jsonMap(R"({"email": "new@x", "api_key": "", "last_seen_ip": "::1",
        "last_seen_timestamp": 77})")));
}

TEST(UserChanges, LdapUserTakesItsKeys)
{
    User user = sampleUser(vrk::rest::DirectoryAd, 1, QVariantMap{{"dn", "cn=old"}, {"group", false}});
    // Display name, roles, settings, dn, group, email and last-seen keys are taken, with "true"
    // becoming a boolean. The name stays as it was because the payload does not carry it.
    EXPECT_EQ(user.applyLdapChanges(jsonMap(R"({"display_name": "Al", "roles": ["5"], "ui_settings": {"x": 2},
        "dn": "cn=new", "group": "true", "email": "al@x", "last_seen_ip": "10.0.0.1"})")),
              "");
    EXPECT_EQ(user.displayName, "Al");
    EXPECT_EQ(user.roles, QStringList{"5"});
    EXPECT_EQ(user.uiSettings, (QVariantMap{{"x", 2}}));
    EXPECT_EQ(user.name, "CORP/alice");
    EXPECT_EQ(jsonText(user.data),
              jsonText(jsonMap(R"({"dn": "cn=new", "group": true, "email": "al@x", "last_seen_ip": "10.0.0.1"})")));
}

TEST(UserChanges, SsoRolesOnlyWhereModifiable)
{
    // Roles, a display name, UI settings and last-seen keys in one payload for two SSO users.
    const QVariantMap change = jsonMap(R"({"roles": ["8"], "display_name": "Other", "ui_settings": {"z": 1},
        "last_seen_ip": "::1", "last_seen_timestamp": 99})");

    User fixed = sampleUser(vrk::rest::DirectorySaml, 1, QVariantMap{{"role_modifiable", false}});
    // Roles that are not modifiable give "FORBIDDEN" and keep the roles. Unlike "INVALID", the
    // last-seen keys are still applied.
    EXPECT_EQ(fixed.applySsoChanges(change), "FORBIDDEN");
    EXPECT_EQ(fixed.roles, (QStringList{"1", "4"}));
    EXPECT_EQ(fixed.data.value("last_seen_ip").toString(), "::1");
    EXPECT_EQ(fixed.data.value("last_seen_timestamp").toLongLong(), 99);

    User open = sampleUser(vrk::rest::DirectoryOidc, 1, QVariantMap());
    // Without a role_modifiable setting, the roles change. The display name and UI settings in the
    // payload are passed over without an error.
    EXPECT_EQ(open.applySsoChanges(change), "");
    EXPECT_EQ(open.roles, QStringList{"8"});
    EXPECT_EQ(open.displayName, "Alice A.");
    EXPECT_EQ(open.uiSettings, (QVariantMap{{"theme", "dark"}}));
}

TEST(UserName, SplitsAQualifiedName)
{
    struct Row
    {
        QString text;
        QString separator;
        QString first;
        QString second;
    };
    const std::vector<Row> rows = {
        {"local/alice", "/", "alice", "LOCAL"},
        {"alice", "/", "alice", ""},
        {"", "/", "", ""},
        {"a/b/c", "/", "", ""},
        {"/alice", "/", "alice", ""},
        {"corp/", "/", "", "CORP"},
        {"x\\y", "\\", "y", "X"},
    };
    for (const Row &row : rows) {
        // first is the name part and second is the directory part in upper case, e.g.
        // "local/alice" gives "alice" and "LOCAL". With no separator, the directory is empty. Two
        // separators give two empty parts. A leading separator gives an empty directory, and a
        // trailing one gives an empty name. "x\y" split on a backslash gives "y" and "X".
        const auto parts = User::splitName(row.text, row.separator);
        EXPECT_EQ(parts.first, row.first) << row.text.toStdString();
        EXPECT_EQ(parts.second, row.second) << row.text.toStdString();
    }
}
