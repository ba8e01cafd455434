/*
 * Assembles the SAML directory validator from nested validators. The binding validator sits inside
 * the identity-provider block, and the service-provider block is checked separately. The role rule
 * combines a match validator and a default-role validator, both built over the registry.
 */
#include "common/rest/users/samldirectoryvalidator.h"

#include "common/rest/config/rules.h"
#include "common/rest/users/userdirectory.h"

#include <QRegularExpression>

#include <memory>

namespace vrk::rest {

namespace {

// A login or logout binding: "redirect" and an optional "post" address.
class SamlBindingValidator : public EntityValidator
{
public:
    // "redirect" is required and "post" is optional; both must pass ssoUrlRule.
    SamlBindingValidator() : EntityValidator(QStringLiteral("SamlBinding"))
    {
        m_rules << FieldRule{QStringLiteral("redirect"), true, ssoUrlRule}
                << FieldRule{QStringLiteral("post"), false, ssoUrlRule};
    }
};

class SamlIdpValidator : public EntityValidator
{
public:
    // The login binding is required and the logout binding is optional, and both use the binding
    // validator.
    SamlIdpValidator() : EntityValidator(QStringLiteral("SamlIdp"))
    {
        m_rules << FieldRule{QStringLiteral("entity_id"), true, rules::isNonEmptyString}
                << FieldRule{QStringLiteral("valid_until"), true, rules::isString}
                << FieldRule{QStringLiteral("authn_request_signed"), true, rules::isBoolean}
                << FieldRule{QStringLiteral("x509_cert"), true, rules::isNonEmptyString}
                << FieldRule{QStringLiteral("login_method"), true, ssoNestedRule<SamlBindingValidator>()}
                << FieldRule{QStringLiteral("logout_method"), false, ssoNestedRule<SamlBindingValidator>()};
    }
};

class SamlSpValidator : public EntityValidator
{
public:
    SamlSpValidator() : EntityValidator(QStringLiteral("SamlSp"))
    {
        // Compiled once for the process, not for every check.
        static const QRegularExpression login(QStringLiteral(R"(^(.+)\/ssologin\/saml\/(.+)$)"));
        static const QRegularExpression logout(QStringLiteral(R"(^(.+)\/ssologout\/saml\/(.+)$)"));
        // The support flags are always required, while the key, logout URL and entity id are
        // optional. A URL must pass ssoUrlRule before its pattern is tried.
        m_rules << FieldRule{QStringLiteral("support_private_key"), true, rules::isBoolean}
                << FieldRule{QStringLiteral("private_key"), false, rules::isNonEmptyString}
                << FieldRule{QStringLiteral("login_url"), true,
                             andRule(ssoUrlRule,
                                     ssoPatternRule(login, QStringLiteral("Login URL format does not match")))}
                << FieldRule{QStringLiteral("error_url"), false, ssoUrlRule}
                << FieldRule{QStringLiteral("support_logout_url"), true, rules::isBoolean}
                << FieldRule{QStringLiteral("logout_url"), false,
                             andRule(ssoUrlRule,
                                     ssoPatternRule(logout, QStringLiteral("Logout URL format does not match")))}
                << FieldRule{QStringLiteral("support_entity_id"), true, rules::isBoolean}
                << FieldRule{QStringLiteral("entity_id"), false, rules::isNonEmptyString};
    }
};

} // namespace

SamlDirectoryValidator::SamlDirectoryValidator(AssetMap *registry)
    : SsoDirectoryValidator(kDirectorySaml, registry, 1015)
{
    // "version" must be non-empty text before ssoTextRule compares it with "2.0". "sp" must be a
    // non-empty object before its nested rules run.
    m_rules << FieldRule{QStringLiteral("version"), true,
                         andRule(rules::isNonEmptyString,
                                 ssoTextRule(QStringLiteral("2.0"), QStringLiteral("Unsupported version")))}
            << FieldRule{QStringLiteral("idp"), true, ssoNestedRule<SamlIdpValidator>()}
            << FieldRule{QStringLiteral("sp"), true, andRule(rules::isNonEmptyObject, ssoNestedRule<SamlSpValidator>())}
            << FieldRule{QStringLiteral("user_identified_by"), true, rules::isNonEmptyString}
            << FieldRule{QStringLiteral("role"), true,
                         SsoNewRoleFunctor(std::make_shared<SsoMatchValidator>(registry),
                                           std::make_shared<SsoDefaultRoleValidator>(registry))};
}

SamlDirectoryValidator::~SamlDirectoryValidator() = default;

} // namespace vrk::rest
