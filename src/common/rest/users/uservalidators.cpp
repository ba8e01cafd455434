/*
 * Builds the field rules that check a user payload. The base constructor adds the fields every
 * user has, and each subclass constructor appends the fields of its own kind after them. The name
 * rule also records the name it checked, which userName() returns on any thread.
 */
#include "common/rest/users/uservalidators.h"

#include "common/rest/config/rules.h"

#include <QMutexLocker>

namespace vrk::rest {

UserValidator::UserValidator(const QString &prefix) : EntityValidator(prefix + QStringLiteral("User"))
{
    // The validator is never copied (its mutex forbids it), so the rule may
    // keep this pointer.
    const Check recordName = [this](const QVariant &value, QString &) {
        // The value is stored as text and the check always returns true, so recording never
        // changes the verdict on the name field.
        setUserName(value.toString());
        return true;
    };
    // recordName is joined to the two string checks through andRule, so the name field is both
    // checked and recorded by one rule.
    m_rules << FieldRule{QStringLiteral("name"), true,
                         andRule(andRule(rules::isNonEmptyString, rules::hasNoSpecialCharacters), recordName)}
            << FieldRule{QStringLiteral("directory_id"), true, rules::isPositiveNumberText}
            << FieldRule{QStringLiteral("display_name"), true, rules::isNonEmptyString}
            << FieldRule{QStringLiteral("roles"), true, rules::isRoleIdList}
            << FieldRule{QStringLiteral("ui_settings"), false, rules::isNonEmptyObject}
            << FieldRule{QStringLiteral("last_seen_ip"), false, rules::isHostAddress}
            << FieldRule{QStringLiteral("last_seen_timestamp"), false, rules::isInt64};
}

void UserValidator::setUserName(const QString &name)
{
    // A validator may run on one thread while another reads the recorded name; the mutex keeps
    // each read and write whole.
    QMutexLocker locker(&m_nameMutex);
    m_userName = name;
}

QString UserValidator::userName() const
{
    QMutexLocker locker(&m_nameMutex);
    return m_userName;
}

LocalUserValidator::LocalUserValidator() : UserValidator(QStringLiteral("Local"))
{
    // A local user must have a non-empty email here, while an LDAP user may leave it out.
    m_rules << FieldRule{QStringLiteral("password"), true, rules::isNonEmptyString}
            << FieldRule{QStringLiteral("email"), true, andRule(rules::isNonEmptyString, rules::isEmail)}
            << FieldRule{QStringLiteral("api_key"), false, andRule(rules::isString, rules::isApiKey)}
            << FieldRule{QStringLiteral("last_password_change_timestamp"), false, rules::isInt64}
            << FieldRule{QStringLiteral("password_expiry_date"), false, rules::isInt64}
            << FieldRule{QStringLiteral("reset_password_token"), false, rules::isNonEmptyString}
            << FieldRule{QStringLiteral("reset_password_token_expiry_date"), false, rules::isInt64};
}

LdapUserValidator::LdapUserValidator() : UserValidator(QStringLiteral("Ldap"))
{
    // For an LDAP user, dn is required and must be non-empty text, and group is required and must
    // be a boolean.
    m_rules << FieldRule{QStringLiteral("dn"), true, rules::isNonEmptyString}
            << FieldRule{QStringLiteral("email"), false, andRule(rules::isNonEmptyString, rules::isEmail)}
            << FieldRule{QStringLiteral("group"), true, rules::isBoolean};
}

} // namespace vrk::rest
