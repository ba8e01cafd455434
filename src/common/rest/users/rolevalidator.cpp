/*
 * Builds the role validator's three required rules. The "rights" rule first requires a map, then
 * checks it against the resource names given at construction.
 */
#include "common/rest/users/rolevalidator.h"

#include "common/rest/config/rules.h"

#include <QVariantMap>

namespace vrk::rest {

// The only words allowed in a rights list.
const QSet<QString> rightsWords{QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("selfonly"),
                                QStringLiteral("anyone")};

RoleValidator::RoleValidator(const QStringList &resourceNames) : EntityValidator(QStringLiteral("Role"))
{
    // The lambda keeps its own copy of the names and leaves the error text untouched.
    const auto rightsCheck = [resourceNames](const QVariant &value, QString &) {
        return checkRights(value, resourceNames);
    };
    m_rules << FieldRule{QStringLiteral("name"), true, rules::isNonEmptyString}
            << FieldRule{QStringLiteral("display_name"), true, rules::isNonEmptyString}
            << FieldRule{QStringLiteral("rights"), true, andRule(rules::isMap, rightsCheck)};
}

// An empty map, or an empty word list, passes. For example, {"rule":["read","own"]} fails on
// "own", and {"zone":["read"]} fails when "zone" is not a known resource.
bool RoleValidator::checkRights(const QVariant &value, const QStringList &resourceNames)
{
    if (!value.canConvert<QVariantMap>())
        return false;
    const QVariantMap rights = value.toMap();
    for (auto it = rights.constBegin(); it != rights.constEnd(); ++it) {
        if (!resourceNames.contains(it.key()) || !it.value().canConvert<QStringList>())
            return false;
        const QStringList words = it.value().toStringList();
        for (const QString &word : words) {
            if (!rightsWords.contains(word))
                return false;
        }
    }
    return true;
}

} // namespace vrk::rest
