// The web-access settings validators, a table of posted JSON texts each,
// parsed as the REST path parses them (integral numbers arrive as qlonglong).

#include "common/rest/config/certmanager.h"
#include "common/rest/config/validator_rows.h"
#include "common/rest/config/webaccessvalidators.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vrk::rest;
using test::expectAnswers;
using test::postedDocument;

namespace {

// Integral values within 32 bits pass in any form Qt converts, such as text, a fraction or true.
// Text like "12.5", containers, null and values past 32 bits answer "cleanuprange".
TEST(WebAccessValidatorsTest, AuditLogRetentionIsIntegerValued)
{
    expectAnswers(AuditLogValidator(), test::kCleanupRangeRows);
}

// Keys are walked in QVariantMap's ascending order, and the first unknown or non-converting key is
// answered. Only when the walk passes are both keys required, and a missing key gives
// "INVALID_PARAMETERS". So {"z":1,"lockout_timeout":5} answers "z" rather than reporting the
// missing key, and "Lockout_timeout" sorts ahead of "lockout_attempts" because capitals come
// first.
TEST(WebAccessValidatorsTest, LockoutTakesExactlyItsTwoKeys)
{
    // Values are loosely typed: text, a fraction and true all pass, while a list, a map or null is
    // refused by key name.
    expectAnswers(LockoutParametersValidator(),
                  {
                      {R"({ "lockout_timeout": 5, "lockout_attempts": 3 })", ""},
                      {R"({"lockout_timeout": "5", "lockout_attempts": "three"})", ""},
                      {R"({"lockout_timeout": 1.5, "lockout_attempts": true})", ""},
                      {R"({"lockout_timeout": 5})", "INVALID_PARAMETERS"},
                      {R"({})", "INVALID_PARAMETERS"},
                      {R"({"lockout_timeout": 5, "lockout_attempts": 3, "extra": 1})", "extra"},
                      {R"({"a": 1, "lockout_timeout": 5, "lockout_attempts": 3})", "a"},
                      {R"({"Lockout_timeout": 5, "lockout_attempts": 3})", "Lockout_timeout"},
                      {R"({"lockout_timeout": [5], "lockout_attempts": 3})", "lockout_timeout"},
                      {R"({"lockout_timeout": 5, "lockout_attempts": {}})", "lockout_attempts"},
                      {R"({"lockout_timeout": null, "lockout_attempts": 3})", "lockout_timeout"},
                      // Ascending key order: "lockout_attempts" comes first.
                      {R"({"lockout_timeout": [], "lockout_attempts": [], "z": 1})", "lockout_attempts"},
                      {R"({"z": 1, "lockout_timeout": 5})", "z"},
                  });
}

// With a manager, enabled HTTPS needs a cert among the stored names, while disabled HTTPS accepts
// any string.
TEST(WebAccessValidatorsTest, HttpsNeedsAStoredCertificateWhenEnabled)
{
    CertManager certificates;
    // Stores two certificates, "web" and "mail", through the manager's configuration-change entry
    // point.
    certificates.configurationChanged(QStringLiteral("/admin/config/certs"),
                                      postedDocument(R"({"certs": [{"name": "web", "cert": "/c", "key": "/k"},
                                                            {"name": "mail", "cert": "/c2", "key": "/k2"}]})"));
    // These rows give the same answer with or without a manager. An enabled value that converts to
    // false ignores the cert name, and a missing key, a list, a map or null gives
    // "INVALID_PARAMETERS".
    const std::vector<test::AnswerRow> common = {
        {R"({ "enabled": false, "cert": "" })", ""},
        {R"({"enabled": true, "cert": "web"})", ""},
        {R"({"enabled": false, "cert": "nowhere"})", ""},
        {R"({"enabled": 0, "cert": "nowhere"})", ""},
        {R"({"enabled": "false", "cert": "nowhere"})", ""},
        {R"({"cert": "web"})", "INVALID_PARAMETERS"},
        {R"({"enabled": true})", "INVALID_PARAMETERS"},
        {R"({"enabled": [true], "cert": "web"})", "INVALID_PARAMETERS"},
        {R"({"enabled": null, "cert": "web"})", "INVALID_PARAMETERS"},
        {R"({"enabled": true, "cert": {}})", "INVALID_PARAMETERS"},
        {R"({"enabled": false, "cert": ["web"]})", "INVALID_PARAMETERS"},
    };
    {
        SCOPED_TRACE("with the certificate manager");
        expectAnswers(SslValidator(&certificates), common);
        // Names must match a stored name case for case, and "" never does. Because 1 and "yes"
        // convert to true, "nowhere" must then exist.
        expectAnswers(SslValidator(&certificates), {
                                                       {R"({"enabled": true, "cert": "mail"})", ""},
                                                       {R"({"enabled": true, "cert": "Web"})", "INVALID_PARAMETERS"},
                                                       {R"({"enabled": true, "cert": ""})", "INVALID_PARAMETERS"},
                                                       {R"({"enabled": 1, "cert": "nowhere"})", "INVALID_PARAMETERS"},
                                                       {R"({"enabled": "yes", "cert": "nowhere"})",
                                                        "INVALID_PARAMETERS"},
                                                   });
    }
    {
        SCOPED_TRACE("without a certificate manager");
        expectAnswers(SslValidator(nullptr), common);
        // With no manager, no name is looked up, so an unknown certificate passes even when
        // enabled.
        expectAnswers(SslValidator(nullptr), {{R"({"enabled": true, "cert": "nowhere"})", ""}});
    }
    // The names are read at each call, not when the validator is built.
    const SslValidator validator(&certificates);
    // The stored list is emptied after the validator was built, so the "web" row accepted above
    // must now be refused.
    certificates.configurationChanged(QStringLiteral("/admin/config/certs"), postedDocument(R"({"certs": []})"));
    EXPECT_EQ(validator.validate(postedDocument(R"({"enabled": true, "cert": "web"})")), "INVALID_PARAMETERS");
}

// Any value that converts to a boolean passes, 1 and "no" included. A missing key, null, a list or
// a key in another case gives "INVALID_PARAMETERS".
TEST(WebAccessValidatorsTest, WizardFinishedConvertsToBoolean)
{
    expectAnswers(WelcomeWizardValidator(), {
                                                {R"({ "finished": false })", ""},
                                                {R"({"finished": true})", ""},
                                                {R"({"finished": 1})", ""},
                                                {R"({"finished": "no"})", ""},
                                                {R"({})", "INVALID_PARAMETERS"},
                                                {R"({"finished": null})", "INVALID_PARAMETERS"},
                                                {R"({"finished": []})", "INVALID_PARAMETERS"},
                                                {R"({"Finished": true})", "INVALID_PARAMETERS"},
                                            });
}

// The value must be one of the three words exactly, matching case and without spaces; any other
// text, a list or a missing key gives "INVALID_PARAMETERS".
TEST(WebAccessValidatorsTest, SameSiteIsOneOfThreeWords)
{
    expectAnswers(SessionCookieValidator(), {
                                                {R"({ "samesite": "Lax"})", ""},
                                                {R"({"samesite": "Strict"})", ""},
                                                {R"({"samesite": "None"})", ""},
                                                {R"({"samesite": "lax"})", "INVALID_PARAMETERS"},
                                                {R"({"samesite": "Lax "})", "INVALID_PARAMETERS"},
                                                {R"({"samesite": ""})", "INVALID_PARAMETERS"},
                                                {R"({"samesite": ["Lax"]})", "INVALID_PARAMETERS"},
                                                {R"({})", "INVALID_PARAMETERS"},
                                            });
}

// Unlike the lockout check, these keys are checked in a fixed order: allowCrossIpSessions,
// allowDuplicateSession, sessionTimeout, absoluteSessionTimeout. In the map's sorted order
// absoluteSessionTimeout would come first, so the {} row answering allowCrossIpSessions shows the
// fixed order wins.
TEST(WebAccessValidatorsTest, SessionKeysInRowOrder)
{
    // The two flags must be real booleans, so "false" and 1 are refused. sessionTimeout accepts -1
    // but not "abc" or a value past 32 bits. absoluteSessionTimeout accepts "60000" and 0 but
    // refuses -1, 4294967295 and a missing key.
    expectAnswers(
        SessionValidator(),
        {
            {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true, "sessionTimeout": 300000,
                 "absoluteSessionTimeout": 0})",
             ""},
            {R"({"allowCrossIpSessions": true, "allowDuplicateSession": false, "sessionTimeout": -1,
                 "absoluteSessionTimeout": "60000"})",
             ""},
            {R"({"allowCrossIpSessions": "false", "allowDuplicateSession": true, "sessionTimeout": 1,
                 "absoluteSessionTimeout": 0})",
             "allowCrossIpSessions"},
            {R"({"allowCrossIpSessions": false, "allowDuplicateSession": 1, "sessionTimeout": 1,
                 "absoluteSessionTimeout": 0})",
             "allowDuplicateSession"},
            {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true, "absoluteSessionTimeout": 0})",
             "sessionTimeout"},
            {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true, "sessionTimeout": "abc",
                 "absoluteSessionTimeout": 0})",
             "sessionTimeout"},
            {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true, "sessionTimeout": 4294967297,
                 "absoluteSessionTimeout": 0})",
             "sessionTimeout"},
            {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true, "sessionTimeout": 1,
                 "absoluteSessionTimeout": -1})",
             "absoluteSessionTimeout"},
            {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true, "sessionTimeout": 1})",
             "absoluteSessionTimeout"},
            {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true, "sessionTimeout": 1,
                 "absoluteSessionTimeout": 4294967295})",
             "absoluteSessionTimeout"},
            // Every key failing: the first of the row answers.
            {R"({"allowCrossIpSessions": 0, "allowDuplicateSession": 0, "sessionTimeout": "x",
                 "absoluteSessionTimeout": -1})",
             "allowCrossIpSessions"},
            {R"({})", "allowCrossIpSessions"},
            {R"({"allowCrossIpSessions": false, "allowDuplicateSession": true, "sessionTimeout": "x",
                 "absoluteSessionTimeout": -1})",
             "sessionTimeout"},
        });
}

} // namespace
