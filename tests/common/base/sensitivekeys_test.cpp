/*
 * Checks which setting names vrk::isSensitiveKey treats as secrets, and pins the exact list
 * returned by vrk::sensitiveKeyNames.
 */
#include "common/base/sensitivekeys.h"

#include <gtest/gtest.h>

namespace {

TEST(SensitiveKeys, NamesThatHoldSecrets)
{
    // Each word appears in several spellings (upper case, dotted prefix, underscore, hyphen,
    // camelCase), and every spelling must match.
    const char *const secrets[] = {
        "password", "PASSWORD", "mail.smtp_password", "passwd", "pass", "smtp_pass", "smtpPass", "pwd", "DB_PWD",
        "apikey", "apiKey", "api_key", "x-api-key", "credentials", "credential", "client_secret", "clientSecret",
        "token", "access_token", "key", "private_key", "privateKey", "engine_license", "licence", "client_id",
        "redirect_url", "idp_redirect_url", "sp_post_url", "proxy.password"};
    for (const char *name : secrets)
        EXPECT_TRUE(vrk::isSensitiveKey(QString::fromLatin1(name))) << name;
}

// The short words match only as words, and "key" only as the last one, so
// ordinary settings stay readable.
TEST(SensitiveKeys, OrdinaryNamesStayReadable)
{
    // The empty name is included and must not count as sensitive.
    const char *const plain[] = {"name",     "email",       "bypass",      "passive",  "compass", "keyboard",
                                 "monkey",   "key_file",    "keyword",     "host",     "port",    "scan.timeout",
                                 "username", "redirect",    "sp.login_url", ""};
    for (const char *name : plain)
        EXPECT_FALSE(vrk::isSensitiveKey(QString::fromLatin1(name))) << name;
}

TEST(SensitiveKeys, WholeNamesInTheAuditTrailsOrder)
{
    // QStringList equality compares element by element, so the same names in another order fail
    // this test.
    EXPECT_EQ(vrk::sensitiveKeyNames(), (QStringList{"password", "client_id", "client_secret", "redirect_url",
                                                     "private_key", "idp_redirect_url", "sp_post_url"}));
}

} // namespace
