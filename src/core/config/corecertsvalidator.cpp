/*
 * Enforces the core's certificate-list rule on top of the common checks by collecting the names in
 * the document's "certs" entries and refusing the document when any workflow rule names a
 * certificate outside that set.
 */
#include "core/config/corecertsvalidator.h"

#include "common/rest/config/rule.h"
#include "common/rest/config/rulefeature.h"

#include <QSet>
#include <QVariantList>

namespace vrk::core {

CoreCertsValidator::CoreCertsValidator(rest::RuleFeature *rules, rest::BaseConfig *parameters)
    : CertsValidator(parameters), m_rules(rules)
{
}

QString CoreCertsValidator::validate(const QVariantMap &document) const
{
    const QString common = CertsValidator::validate(document);
    if (!common.isEmpty())
        return common;

    // Each entry contributes its "name" text; duplicates collapse into one set member, so only
    // presence matters.
    QSet<QString> names;
    const QVariantList entries = document.value(QStringLiteral("certs")).toList();
    for (const QVariant &entry : entries)
        names.insert(entry.toMap().value(QStringLiteral("name")).toString());

    const QString none = QStringLiteral("None");
    const QList<rest::Rule> rules = m_rules->listRules();
    for (const rest::Rule &rule : rules) {
        // The first rule naming a missing certificate ends the check, and a rule whose cert is
        // "None" never blocks.
        if (rule.cert != none && !names.contains(rule.cert))
            return QStringLiteral("CANNOT_REMOVE_USED_BY_RULE");
    }
    return {};
}

} // namespace vrk::core
