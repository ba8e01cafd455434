// The single sign-on directory check: its URL rule, the support flags of the
// service-provider block, the "auth" module's verdict and the role block,
// whose role ids are checked against the roles the role feature reads from
// the (scripted) database at the time of the check.
#include "common/rest/config/rules.h"
#include "common/rest/users/ssodirectoryvalidator.h"
#include "sso_validator_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace vrk::rest;
using test::FakeCall;
using test::jsonValue;

namespace {

// One table entry: the JSON text handed to the check and the error text it must give back. An
// empty answer means the check has to pass.
struct Row
{
    const char *json;
    const char *answer;
};

// The passing rows show what the URL rule needs: the scheme is exactly http or https, there is a
// host (a name or an IP with a port), and something follows the host, even a lone "/". A bare
// host, another scheme, a missing host, a space, an empty string or a non-string all give "INVALID
// FORMAT".
TEST(SsoUrlRuleTest, HttpOrHttpsWithHostAndPath)
{
    const std::vector<Row> rows = {
        {R"("https://idp.example.test/authorize")", ""},
        {R"("http://idp.example.test/")", ""},
        {R"("https://127.0.0.1:8443/callback?x=1")", ""},
        {R"("https://idp.example.test")", "INVALID FORMAT"},
        {R"("ftp://idp.example.test/file")", "INVALID FORMAT"},
        {R"("httpx://idp.example.test/a")", "INVALID FORMAT"},
        {R"("shttp://idp.example.test/a")", "INVALID FORMAT"},
        {R"("https:///path")", "INVALID FORMAT"},
        {R"("idp.example.test/path")", "INVALID FORMAT"},
        {R"("https://idp.example.test/a b")", "INVALID FORMAT"},
        {R"("")", "INVALID FORMAT"},
        {R"(["https://idp.example.test/a"])", "INVALID FORMAT"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json);
        QString error;
        // The expected boolean comes from the answer text: the rule must return true exactly when
        // the row has no error. That lets the table list only the text.
        EXPECT_EQ(ssoUrlRule(jsonValue(row.json), error), QString(row.answer).isEmpty());
        EXPECT_EQ(error, row.answer);
    }
}

// Only a flag whose value is the boolean false drops its key: support_logout_url false removes
// logout_url. A string "false" leaves entity_id in place, and the flag itself always stays. The
// expected text is compact JSON with the keys in ascending order.
TEST(SupportFlagsTest, FalseFlagsDropTheirKeys)
{
    const std::vector<Row> rows = {
        {R"({"support_logout_url": false, "logout_url": "u", "private_key": "k"})",
         R"({"private_key":"k","support_logout_url":false})"},
        {R"({"support_private_key": false, "private_key": "k", "support_entity_id": "false", "entity_id": "e"})",
         R"({"support_entity_id":"false","support_private_key":false})"},
        {R"({"support_logout_url": true, "logout_url": "u"})", R"({"logout_url":"u","support_logout_url":true})"},
        {R"({"logout_url": "u", "entity_id": "e"})", R"({"entity_id":"e","logout_url":"u"})"},
        {R"({"support_entity_id": false})", R"({"support_entity_id":false})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json);
        QVariantMap map = jsonMap(row.json);
        stripUnsupportedKeys(map);
        EXPECT_EQ(jsonText(map), row.answer);
    }
}

// A flag that reads as true, whether the boolean true or the string "true", requires its key with
// a non-null value. A missing flag, a false flag or an unflagged key needs nothing. When several
// keys are absent, only the first one in ascending flag order is named.
TEST(SupportFlagsTest, TrueFlagsNeedTheirKeys)
{
    const std::vector<Row> rows = {
        {R"({})", ""},
        {R"({"support_private_key": true, "private_key": "k"})", ""},
        {R"({"support_private_key": false})", ""},
        {R"({"logout_url": "u"})", ""},
        {R"({"support_private_key": true})", "Key 'private_key' not found"},
        {R"({"support_logout_url": "true", "entity_id": "e"})", "Key 'logout_url' not found"},
        {R"({"support_logout_url": true, "logout_url": null})", "Key 'logout_url' not found"},
        // Keys in ascending order: "support_entity_id" before "support_logout_url".
        {R"({"support_logout_url": true, "support_entity_id": true})", "Key 'entity_id' not found"},
        {R"({"support_logout_url": true, "support_entity_id": true, "entity_id": "e"})",
         "Key 'logout_url' not found"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json);
        // checkSupportedKeys reports through its return value alone: an empty string means every
        // true flag has its key.
        EXPECT_EQ(SsoDirectoryValidator::checkSupportedKeys(jsonMap(row.json)), row.answer);
    }
}

// A directory validator as the OpenID Connect and SAML ones are built: the
// common rules, blocks of its own, then the role block.
class ScriptedSsoValidator : public SsoDirectoryValidator
{
public:
    explicit ScriptedSsoValidator(vrk::AssetMap *registry)
        : SsoDirectoryValidator(QStringLiteral("Scripted SSO"), registry, 2014),
          m_match(std::make_shared<SsoMatchValidator>(registry)),
          m_defaultRole(std::make_shared<SsoDefaultRoleValidator>(registry))
    {
        // The role functor is built from the same shared validators that this object keeps as
        // members.
        m_rules << FieldRule{"idp", true, rules::isNonEmptyObject} << FieldRule{"sp", true, rules::isNonEmptyObject}
                << FieldRule{"role", true, SsoNewRoleFunctor(m_match, m_defaultRole)};
    }

private:
    // Kept for the validator's lifetime, next to the copy passed to the role functor.
    std::shared_ptr<SsoMatchValidator> m_match;
    std::shared_ptr<SsoDefaultRoleValidator> m_defaultRole;
};

// This entry passes with roles {1,2} and {1,2,3}, because its default role is 2. Its sp block
// pairs support_logout_url false with a logout_url, so the module's input shows whether that key
// was stripped.
const char kDirectory[] = R"({"name": "Corp SSO", "type": "Scripted SSO", "enabled": true,
    "idp": {"issuer": "https://idp.example.test/"},
    "sp": {"client_id": "c", "support_logout_url": false, "logout_url": "https://sp.example.test/ssologout/oidc/1"},
    "role": {"option": "default role", "details": {"default": 2}}})";

// These tests script the module's verdict themselves: "auth" starts with no
// answer scripted.
class SsoValidationTest : public test::SsoValidatorFixture
{
protected:
    // The roles are scripted after the reset, so each test starts with roles 1, 2 and 3 and no
    // answer from "auth".
    void SetUp() override
    {
        SsoValidatorFixture::SetUp();
        fake().reset();
        setRoles({1, 2, 3});
    }

    // Checks that the functor's boolean and its error text agree, and returns only the text so
    // that the tables compare strings.
    static QString roleAnswer(const SsoNewRoleFunctor &functor, const QVariant &block)
    {
        QString error;
        const bool passed = functor(block, error);
        EXPECT_EQ(passed, error.isEmpty());
        return error;
    }
};

// The verdict follows rc. Zero or positive rc accepts and ignores any error text (rc 3 passes). A
// negative rc refuses with the module's error, or with "Extension invoke failed" when the error is
// absent or empty. When no answer is scripted, the check passes. Every case must make exactly one
// call to mid 1015, with the input forwarded under "input".
TEST_F(SsoValidationTest, ModuleVerdict)
{
    struct Case
    {
        const char *name;
        QVariantMap answer;
        bool hasAnswer;
        const char *result;
    };
    const std::vector<Case> cases = {
        {"accepted", {{"rc", 0}}, true, ""},
        {"accepted with a positive rc", {{"rc", 3}, {"error", "ignored"}}, true, ""},
        {"no answer at all", {}, false, ""},
        {"refused with a reason", {{"rc", -1}, {"error", "issuer unreachable"}}, true, "issuer unreachable"},
        {"refused without a reason", {{"rc", -1}}, true, "Extension invoke failed"},
        {"refused with an empty reason", {{"rc", -5}, {"error", ""}}, true, "Extension invoke failed"},
    };
    const QVariantMap input{{"idp", QVariantMap{{"issuer", "i"}}}, {"sp", QVariantMap{{"client_id", "c"}}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting inside the loop keeps one case's answer and recorded call from leaking into
        // the next.
        fake().reset();
        if (c.hasAnswer)
            fake().setAnswer(QStringLiteral("mid:1015"), c.answer);
        EXPECT_EQ(SsoDirectoryValidator::validateWithModule(&registry, 1015, input), c.result);
        const QVector<FakeCall> calls = authCalls();
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0].mid, 1015);
        EXPECT_EQ(jsonText(calls[0].request.value("input").toMap()), jsonText(input));
    }
}

// Three ways to miss the module: a manager that loaded only dbpg, a map holding only the database,
// and a null map. Each yields "Extension invoke failed", and no request is recorded for "auth".
TEST_F(SsoValidationTest, ModuleThatCannotBeAskedFails)
{
    vrk::Extension::ExtensionManager withoutAuth(install.path());
    withoutAuth.load(QStringLiteral("dbpg"));
    vrk::AssetMap notLoaded;
    vrk::registerAsset(notLoaded, &withoutAuth);
    vrk::AssetMap noManager;
    vrk::registerAsset(noManager, &db);
    // An accepting answer is scripted, so the failure can only come from not reaching the module.
    fake().setAnswer(QStringLiteral("mid:2014"), {{"rc", 0}});
    for (vrk::AssetMap *map : {&notLoaded, &noManager, static_cast<vrk::AssetMap *>(nullptr)})
        EXPECT_EQ(SsoDirectoryValidator::validateWithModule(map, 2014, {}), "Extension invoke failed");
    EXPECT_TRUE(authCalls().isEmpty());
}

TEST_F(SsoValidationTest, DirectoryChecksRulesThenFlagsThenModule)
{
    fake().setAnswer(QStringLiteral("mid:2014"), {{"rc", 0}});
    // validateNew and validateModification each ask the module once, so the two passing checks
    // below must leave exactly two calls.
    const ScriptedSsoValidator validator(&registry);
    EXPECT_EQ(validator.name(), "Scripted SSODirectory");
    const QVariantMap directory = jsonMap(kDirectory);
    EXPECT_EQ(validator.validateNew(directory), "");
    EXPECT_EQ(validator.validateModification(directory), "");
    const QVector<FakeCall> calls = authCalls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].mid, 2014);
    // The module sees the block without the key its false flag drops.
    EXPECT_EQ(jsonText(calls[0].request.value("input").toMap()),
              R"({"idp":{"issuer":"https://idp.example.test/"},"sp":{"client_id":"c","support_logout_url":false}})");

    struct Change
    {
        const char *key;
        const char *value; // null drops the key
        const char *answer;
    };
    // Each of these changes is refused before the module is asked: an extra key, a wrong type, a
    // missing or empty block, a default role absent from {1,2}, and a true logout flag without its
    // URL.
    const std::vector<Change> refused = {
        {"allow_local_user", "true", "INTERNAL"},
        {"type", R"x("OpenID Connect (OIDC)")x", "INVALID"},
        {"idp", nullptr, "MISSING"},
        {"sp", R"({})", "EMPTY"},
        {"role", R"({"option": "default role", "details": {"default": 9}})", "User role doesn't exist"},
        {"sp", R"({"client_id": "c", "support_logout_url": true})", "Key 'logout_url' not found"},
    };
    for (const Change &change : refused) {
        SCOPED_TRACE(change.key);
        fake().reset();
        // Roles {1,2} keep default role 2 valid while role 9 is missing. Resetting inside the loop
        // means each row starts with no recorded calls.
        setRoles({1, 2});
        QVariantMap payload = directory;
        if (change.value)
            payload.insert(change.key, jsonValue(change.value));
        else
            payload.remove(change.key);
        EXPECT_EQ(validator.validateNew(payload), change.answer);
        EXPECT_TRUE(authCalls().isEmpty());
    }

    // A modification is checked as a whole entry.
    EXPECT_EQ(validator.validateModification({{"name", "Renamed"}}), "MISSING");
    // A refusal from the module is passed on unchanged as the check's answer.
    fake().setAnswer(QStringLiteral("mid:2014"), {{"rc", -1}, {"error", "bad client"}});
    EXPECT_EQ(validator.validateModification(directory), "bad client");
}

TEST_F(SsoValidationTest, RoleBlocks)
{
    // Role 5 is present so the rows can show that "05" is read as id 5.
    setRoles({1, 2, 5});
    const SsoNewRoleFunctor functor(std::make_shared<SsoMatchValidator>(&registry),
                                    std::make_shared<SsoDefaultRoleValidator>(&registry));
    // Wraps a values array into a role-mapping block with one "groups" entry. A row can also
    // append text after the array, as the "scope" row does, to put an extra key into the entry.
    const auto mapping = [](const char *values) {
        return QByteArray(R"({"option": "role mapping", "details": [{"key": "groups", "values": )") + values + "}]}";
    };
    // The rows show the shape rules. "default role" needs an object with a "default" and nothing
    // else. "role mapping" needs a non-empty array of objects, each with key and values. Every
    // value needs a type of "regex" or "program", a non-empty condition and a non-empty role_ids
    // array, with no extra keys. The option text must match exactly, including case.
    const std::vector<std::pair<QByteArray, const char *>> rows = {
        {R"({"option": "default role", "details": {"default": 2}})", ""},
        {R"({"option": "default role", "details": {"default": "05"}})", ""},
        {R"({"option": "default role", "details": {"default": 7}})", "User role doesn't exist"},
        // Past 16 bits, even where the low bits name a role.
        {R"({"option": "default role", "details": {"default": 65538}})", "User role doesn't exist"},
        {R"({"option": "default role", "details": {"default": "abc"}})", "INVALID FORMAT"},
        {R"({"option": "default role", "details": {"default": -2}})", "INVALID FORMAT"},
        {R"({"option": "default role", "details": {}})", "Invalid role details"},
        {R"({"option": "default role", "details": [2]})", "Invalid role details"},
        {R"({"option": "default role", "details": {"default": 2, "fallback": 1}})", "INTERNAL"},
        {R"({"option": "Default role", "details": {"default": 2}})", "Invalid role option"},
        {R"({"option": "", "details": {"default": 2}})", "EMPTY"},
        {R"({"option": 1, "details": {"default": 2}})", "INVALID"},
        {R"({"details": {"default": 2}})", "MISSING"},
        {R"({"option": "default role"})", "MISSING"},
        {R"({"option": "default role", "details": {"default": 2}, "name": "x"})", "INTERNAL"},
        {R"({"option": "role mapping", "details": {"key": "groups"}})", "Invalid role details"},
        {R"({"option": "role mapping", "details": []})", "Invalid role details"},
        {R"({"option": "role mapping", "details": ["groups"]})", "Invalid format"},
        {mapping(R"([{"type": "regex", "condition": "^adm", "role_ids": [2, "05"]}])"), ""},
        {mapping(R"([{"type": "program", "condition": "x", "role_ids": ["1"]}])"), ""},
        {mapping(R"([{"type": "wildcard", "condition": "*", "role_ids": [2]}])"), "Invalid matching type"},
        {mapping(R"([{"type": "regex", "condition": "", "role_ids": [2]}])"), "EMPTY"},
        {mapping(R"([{"type": "regex", "condition": "x"}])"), "MISSING"},
        {mapping(R"([{"type": "regex", "condition": "x", "role_ids": []}])"), "EMPTY"},
        {mapping(R"([{"type": "regex", "condition": "x", "role_ids": "2"}])"), "INVALID"},
        {mapping(R"([{"type": "regex", "condition": "x", "role_ids": [2, 9]}])"), "User role doesn't exist"},
        {mapping(R"([{"type": "regex", "condition": "x", "role_ids": [65537]}])"), "User role doesn't exist"},
        {mapping(R"([{"type": "regex", "condition": "x", "role_ids": ["abc"]}])"), "INVALID FORMAT"},
        {mapping(R"([{"type": "regex", "condition": "x", "role_ids": [2], "negate": true}])"), "INTERNAL"},
        {mapping(R"([["regex"]])"), "Invalid format"},
        {mapping(R"([])"), "EMPTY"},
        {mapping(R"([{"type": "regex", "condition": "x", "role_ids": [2]}], "scope": "openid")"), "INTERNAL"},
        {R"({"option": "role mapping",
             "details": [{"values": [{"type": "regex", "condition": "x", "role_ids": [2]}]}]})",
         "MISSING"},
        {R"("default role")", "MISSING"},
    };
    for (const auto &[json, answer] : rows) {
        SCOPED_TRACE(json.constData());
        // Rows that start with '{' become maps. The bare string row stays a plain value, which the
        // functor answers with "MISSING".
        const QVariant block = json.startsWith('{') ? QVariant(jsonMap(json)) : jsonValue(json.constData());
        EXPECT_EQ(roleAnswer(functor, block), answer);
    }
}

// One functor sees different answers as the scripted roles change. The role list is therefore read
// again at each check, not kept from the first one.
TEST_F(SsoValidationTest, RolesAreReadAtEachCheck)
{
    const auto match = std::make_shared<SsoMatchValidator>(&registry);
    const SsoNewRoleFunctor functor(match, std::make_shared<SsoDefaultRoleValidator>(&registry));
    const QVariantMap block = jsonMap(R"({"option": "role mapping", "details": [{"key": "groups", "values": [
        {"type": "regex", "condition": "a", "role_ids": [5, 2]},
        {"type": "regex", "condition": "b", "role_ids": [2]}]}]})");

    setRoles({1, 2});
    // Role 5 is missing, so the first rule of the mapping fails.
    EXPECT_EQ(roleAnswer(functor, block), "User role doesn't exist");
    setRoles({1, 2, 5});
    // The reset clears the calls from the first check, so only the passing check's reads are
    // counted. The roles are scripted again after it.
    fake().reset();
    setRoles({1, 2, 5});
    EXPECT_EQ(roleAnswer(functor, block), "");
    // Once per "role_ids" rule, not once per id.
    EXPECT_EQ(fake().calls(QStringLiteral("setup.getAllRoles")).size(), 2);
    // A failed read leaves no role to find.
    fake().setFailure(QStringLiteral("setup.getAllRoles"), -1, QStringLiteral("connection lost"));
    EXPECT_EQ(roleAnswer(functor, jsonMap(R"({"option": "default role", "details": {"default": 1}})")),
              "User role doesn't exist");
}

// Without the role feature, whether the map holds only the manager or is null, every id is
// unknown. With no validators at all, the functor answers "INTERNAL".
TEST_F(SsoValidationTest, RolesCannotBeFoundWithoutTheFeature)
{
    vrk::AssetMap bare;
    vrk::registerAsset(bare, &manager);
    const QVariantMap block = jsonMap(R"({"option": "default role", "details": {"default": 1}})");
    for (vrk::AssetMap *map : {&bare, static_cast<vrk::AssetMap *>(nullptr)}) {
        const SsoNewRoleFunctor functor(std::make_shared<SsoMatchValidator>(map),
                                        std::make_shared<SsoDefaultRoleValidator>(map));
        EXPECT_EQ(roleAnswer(functor, block), "User role doesn't exist");
    }
    const SsoNewRoleFunctor broken(nullptr, nullptr);
    EXPECT_EQ(roleAnswer(broken, block), "INTERNAL");
}

} // namespace
