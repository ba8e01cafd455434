#pragma once
// How a person signing in through a single sign-on directory gets roles:
// one fixed default role, or rules matching the identity provider's claims.
//
//   auto role = vrk::rest::SsoConnector::createRoleMatcher(option);
//   if (role && role->setup(details)) ids = role->match(claims);
//
// Thread safety: set up once, then match may run on many threads.

#include <QRegularExpression>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

namespace vrk::rest {

class SsoRole
{
public:
    explicit SsoRole(bool roleModifiable) : m_roleModifiable(roleModifiable) {}
    virtual ~SsoRole();

    // False, with nothing changed, when the details are not of this kind.
    virtual bool setup(const QVariant &details) = 0;
    // The role ids the claims earn; empty when none.
    virtual QVariantList match(const QVariantMap &claims) const = 0;

    // Whether an administrator may change the roles of users signed in this way.
    bool roleModifiable() const { return m_roleModifiable; }

private:
    bool m_roleModifiable;
};

// Every user gets the one role of {"default": id}, whatever the claims.
class SsoDefaultRole : public SsoRole
{
public:
    SsoDefaultRole() : SsoRole(true) {}

    bool setup(const QVariant &details) override;
    QVariantList match(const QVariantMap &claims) const override;

    qint32 roleId() const { return m_roleId; }

private:
    qint32 m_roleId = 0;
};

// Rules [{"key": claim, "values": [{"condition": regex, "role_ids": [...]}]}]
// walked in order: the first condition of a rule whose expression is found in
// its claim grants its role ids, and the first rule that granted any ends the
// walk. A list-valued claim matches when one of its items does.
class SsoRoleMatcher : public SsoRole
{
public:
    SsoRoleMatcher() : SsoRole(false) {}

    bool setup(const QVariant &details) override;
    QVariantList match(const QVariantMap &claims) const override;

private:
    struct Condition
    {
        QRegularExpression expression;
        QVariantList roleIds;
    };
    struct Rule
    {
        QString claim;
        std::vector<Condition> conditions;
    };

    std::vector<Rule> m_rules;
};

} // namespace vrk::rest
