/*
 * Builds the rule tables that check an OpenID Connect directory payload: nested validators for the
 * service-provider and identity-provider blocks, and a role-mapping validator whose allowed claim
 * keys and scopes come from the same payload. The directory rules pass data between blocks through
 * shared state. When the idp rule runs, a trailing check copies the block's claims_supported and
 * scopes_supported into the match validator, and the role rule later checks its mapping entries
 * against those sets. The order in m_rules therefore matters, with idp ahead of role.
 */
#include "common/rest/users/oidcdirectoryvalidator.h"

#include "common/rest/config/rules.h"
#include "common/rest/users/userdirectory.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <memory>
#include <utility>

namespace vrk::rest {

namespace {

EntityValidator::Check supportedListRule()
{
    return andRule(rules::isNonEmptyList, rules::isStringList);
}

QSet<QString> toSet(const QStringList &list)
{
    return QSet<QString>(list.cbegin(), list.cend());
}

class OidcIdpValidator : public EntityValidator
{
public:
    OidcIdpValidator() : EntityValidator(QStringLiteral("OidcIdp"))
    {
        m_rules << FieldRule{QStringLiteral("issuer"), false, rules::isNonEmptyString}
                << FieldRule{QStringLiteral("authorization_endpoint"), true, ssoUrlRule}
                << FieldRule{QStringLiteral("token_endpoint"), true, ssoUrlRule}
                << FieldRule{QStringLiteral("userinfo_endpoint"), true, ssoUrlRule}
                << FieldRule{QStringLiteral("claims_supported"), true, supportedListRule()}
                << FieldRule{QStringLiteral("grant_types_supported"), true, supportedListRule()}
                << FieldRule{QStringLiteral("scopes_supported"), true, supportedListRule()}
                << FieldRule{QStringLiteral("end_session_endpoint"), false, ssoUrlRule};
    }
};

class OidcSpValidator : public EntityValidator
{
public:
    OidcSpValidator() : EntityValidator(QStringLiteral("OidcSp"))
    {
        // Compiled once for the process, not for every check.
        static const QRegularExpression login(QStringLiteral(R"(^(.+)\/ssologin\/oidc\/(.+)$)"));
        // Each pattern needs text on both sides of the path segment: x/ssologin/oidc/y matches,
        // while /ssologin/oidc/y fails because (.+) needs at least one character before the slash.
        static const QRegularExpression logout(QStringLiteral(R"(^(.+)\/ssologout\/oidc\/(.+)$)"));
        m_rules << FieldRule{QStringLiteral("login_url"), true,
                             andRule(ssoUrlRule,
                                     ssoPatternRule(login, QStringLiteral("Login URL format does not match")))}
                << FieldRule{QStringLiteral("client_id"), true, rules::isNonEmptyString}
                << FieldRule{QStringLiteral("client_secret"), true, rules::isNonEmptyString}
                << FieldRule{QStringLiteral("support_logout_url"), true, rules::isBoolean}
                << FieldRule{QStringLiteral("logout_url"), false,
                             andRule(ssoUrlRule,
                                     ssoPatternRule(logout, QStringLiteral("Logout URL format does not match")))};
    }
};

// A role-mapping entry whose claim key and scope the identity provider of
// the payload under check supports. The sets are shared with the rules, so
// a copy of the validator sees the same ones.
class OidcMatchValidator : public SsoMatchValidator
{
public:
    explicit OidcMatchValidator(AssetMap *registry)
        : SsoMatchValidator(registry), m_supported(std::make_shared<Supported>())
    {
        // The scope, unlike the key, must also be a non-empty string before the set look-up.
        m_rules << FieldRule{QStringLiteral("key"), true,
                             memberRule(&Supported::claims, QStringLiteral("Unsupported matching key"))}
                << FieldRule{QStringLiteral("scope"), true,
                             andRule(rules::isNonEmptyString,
                                     memberRule(&Supported::scopes, QStringLiteral("Unsupported matching scope")))};
    }

    // Replaces both sets: the last identity provider checked is the one the
    // role block is held to.
    void setSupported(const QStringList &claims, const QStringList &scopes)
    {
        // Rebuilt each time, so no claim or scope from an earlier payload checked by the same
        // validator is kept.
        m_supported->claims = toSet(claims);
        m_supported->scopes = toSet(scopes);
    }

private:
    struct Supported
    {
        QSet<QString> claims;
        QSet<QString> scopes;
    };

    // The rule captures the shared pointer and a pointer to member, not the sets, so it reads
    // whatever setSupported stored last, even after being copied into m_rules.
    Check memberRule(QSet<QString> Supported::*set, const QString &message) const
    {
        return [supported = m_supported, set, message](const QVariant &value, QString &error) {
            // Compared as the value's string form; with claims {email, groups}, key "groups"
            // passes and "Groups" fails with the rule's message.
            if (((*supported).*set).contains(value.toString()))
                return true;
            error = message;
            return false;
        };
    }

    std::shared_ptr<Supported> m_supported;
};

} // namespace

OidcDirectoryValidator::OidcDirectoryValidator(AssetMap *registry)
    : SsoDirectoryValidator(kDirectoryOidc, registry, 2014)
{
    // Held through shared pointers so the role functor and keepSupported work on one match
    // validator.
    const auto match = std::make_shared<OidcMatchValidator>(registry);
    const auto defaultRole = std::make_shared<SsoDefaultRoleValidator>(registry);
    // Always returns true: it adds no error and only records the lists for the role rule.
    const Check keepSupported = [match](const QVariant &value, QString &) {
        const QVariantMap idp = value.toMap();
        match->setSupported(idp.value(QStringLiteral("claims_supported")).toStringList(),
                            idp.value(QStringLiteral("scopes_supported")).toStringList());
        return true;
    };
    m_rules << FieldRule{QStringLiteral("version"), true,
                         andRule(rules::isNonEmptyString,
                                 ssoTextRule(QStringLiteral("1.0"), QStringLiteral("Unsupported version")))}
            << FieldRule{QStringLiteral("user_identified_by"), true, rules::isNonEmptyString}
            << FieldRule{QStringLiteral("sp"), true, andRule(rules::isNonEmptyObject, ssoNestedRule<OidcSpValidator>())}
            << FieldRule{QStringLiteral("idp"), true,
                         andRule(andRule(rules::isNonEmptyObject, ssoNestedRule<OidcIdpValidator>()), keepSupported)}
            << FieldRule{QStringLiteral("role"), true, SsoNewRoleFunctor(match, defaultRole)};
}

OidcDirectoryValidator::~OidcDirectoryValidator() = default;

} // namespace vrk::rest
