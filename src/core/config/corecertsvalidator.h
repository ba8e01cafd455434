#pragma once
// Validator of the core's certificate list: the common checks first, then a
// certificate a workflow rule still names may not leave the list, whether
// removed or renamed. Names compare exactly; a rule naming "None" names no
// certificate. The rule's "allow_cert" switch is not consulted: a rule with
// the switch off still holds on to the certificate it names.
//
//   vrk::core::CoreCertsValidator validator(&ruleFeature, configDb.parameters());
//   QString answer = validator.validate(document);   // "" or "CANNOT_REMOVE_USED_BY_RULE"
//
// The common checks' vrk::RestException (an unreadable or malformed file)
// passes through, and the rules are not read then.
//
// Thread safety: keeps no state; each call reads the rules as they stand,
// so it may run on any thread the rule feature's listRules allows.

#include "common/rest/config/certsvalidator.h"

namespace vrk::rest {
class BaseConfig;
class RuleFeature;
} // namespace vrk::rest

namespace vrk::core {

class CoreCertsValidator : public rest::CertsValidator
{
public:
    // Neither is owned; the rule feature must outlive the validator.
    CoreCertsValidator(rest::RuleFeature *rules, rest::BaseConfig *parameters);

    QString validate(const QVariantMap &document) const override;

private:
    rest::RuleFeature *m_rules;
};

} // namespace vrk::core
