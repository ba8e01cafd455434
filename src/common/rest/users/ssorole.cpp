/*
 * Decides which role ids a person signing in through single sign-on gets. SsoDefaultRole always
 * hands out the one id it read in setup. SsoRoleMatcher compiles rules from the setup details and,
 * for each sign-in, reads claims through claimTexts and tests them with foundIn. setup must run
 * before match, and match only reads the stored rules.
 */
#include "common/rest/users/ssorole.h"

#include <QStringList>

namespace vrk::rest {

namespace {

// A claim as the texts a condition is tried on: each item of a list, else
// the value's own text.
QStringList claimTexts(const QVariant &value)
{
    // Both list kinds are read through toList, so each item is tested on its own; any other value
    // is tested as one text, e.g. the int 5 as "5".
    switch (value.userType()) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QStringList texts;
        for (const QVariant &item : value.toList())
            texts << item.toString();
        return texts;
    }
    default:
        return {value.toString()};
    }
}

bool foundIn(const QRegularExpression &expression, const QStringList &texts)
{
    // A pattern that does not compile never matches (and asking it would warn).
    if (!expression.isValid())
        return false;
    for (const QString &text : texts) {
        if (expression.match(text).hasMatch())
            return true;
    }
    return false;
}

} // namespace

SsoRole::~SsoRole() = default;

bool SsoDefaultRole::setup(const QVariant &details)
{
    const QVariantMap map = details.toMap();
    // A "default" key that is missing or not a number still succeeds, with role id 0 from toInt.
    if (map.isEmpty())
        return false;
    m_roleId = map.value(QStringLiteral("default")).toInt();
    return true;
}

QVariantList SsoDefaultRole::match(const QVariantMap &) const
{
    return {m_roleId};
}

bool SsoRoleMatcher::setup(const QVariant &details)
{
    const QVariantList list = details.toList();
    if (list.isEmpty())
        return false;
    // Rules are built in a local vector, so m_rules is replaced whole, and only once every entry
    // has been read.
    std::vector<Rule> rules;
    rules.reserve(size_t(list.size()));
    for (const QVariant &item : list) {
        const QVariantMap entry = item.toMap();
        Rule rule{entry.value(QStringLiteral("key")).toString(), {}};
        for (const QVariant &value : entry.value(QStringLiteral("values")).toList()) {
            const QVariantMap condition = value.toMap();
            // A pattern that fails to compile is still stored; foundIn simply never matches it.
            rule.conditions.push_back({QRegularExpression(condition.value(QStringLiteral("condition")).toString()),
                                       condition.value(QStringLiteral("role_ids")).toList()});
        }
        rules.push_back(std::move(rule));
    }
    m_rules = std::move(rules);
    return true;
}

QVariantList SsoRoleMatcher::match(const QVariantMap &claims) const
{
    QVariantList roles;
    for (const Rule &rule : m_rules) {
        const auto claim = claims.constFind(rule.claim);
        // A rule whose claim is absent from the claims is skipped without effect.
        if (claim == claims.constEnd())
            continue;
        const QStringList texts = claimTexts(claim.value());
        for (const Condition &condition : rule.conditions) {
            if (foundIn(condition.expression, texts)) {
                roles += condition.roleIds;
                break;
            }
        }
        // A rule ends the walk only if it added role ids, so a matching condition with empty
        // role_ids lets the next rule be tried.
        if (!roles.isEmpty())
            break;
    }
    return roles;
}

} // namespace vrk::rest
