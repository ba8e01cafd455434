/*
 * Builds the rule lists that check user-directory payloads, each rule pairing a key and a required
 * flag with a check that sets an error word. Each constructor appends its FieldRule entries to
 * m_rules. The shared directory rules come first, then the type's own: lockout limits for Local;
 * servers, bind and base DNs for LDAP and AD; a schema for LDAP only. A nested part is checked by
 * a field rule that builds a fresh validator of that part and takes its new-entry answer as the
 * word. The modification override checks only the keys present in the payload and stops at the
 * first non-empty answer.
 */
#include "common/rest/users/userdirectoryvalidators.h"

#include "common/log/logger.h"
#include "common/rest/config/rules.h"
#include "common/rest/users/userdirectory.h"

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace vrk::rest {

namespace {

// A rule that passes leaves its word empty, and nestedRule and ldapServersRule read an empty word
// as success.
const QString kInvalid = QStringLiteral("INVALID");
const QString kInvalidFormat = QStringLiteral("INVALID FORMAT");
const QString kInternal = QStringLiteral("INTERNAL");
const QString kMissing = QStringLiteral("MISSING");
const QString kSize = QStringLiteral("SIZE");

// A nested part must be a map; its validator's new-entry answer is the word.
template <class Validator>
bool nestedRule(const QVariant &value, QString &error)
{
    // A list or a text is refused here as INVALID before any validator is built, so validateNew
    // always gets a real map.
    if (value.userType() != QMetaType::QVariantMap) {
        error = kInvalid;
        return false;
    }
    error = Validator().validateNew(value.toMap());
    return error.isEmpty();
}

bool isTrue(const QVariant &value)
{
    // A boolean true and the text "true" in any letter case both count; any other value, such as 1
    // or "yes", reads as false.
    return value.toString().toLower() == QLatin1String("true");
}

// Only called after rules::isUInt passed, so the value is a whole number
// within 32 bits, or a text QString::toUInt reads.
quint64 unsignedValue(const QVariant &value)
{
    // A byte array is read as text too, so the text "90" and the number 90 give the same value.
    if (value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray)
        return value.toString().toUInt();
    return quint64(value.toLongLong());
}

bool lockoutTimeoutRule(const QVariant &value, QString &error)
{
    if (!rules::isUInt(value, error))
        return false;
    // Example: 71582 passes; 71583 passes isUInt but is refused here as INVALID FORMAT.
    if (unsignedValue(value) <= LocalUserDirectoryValidator::kMaxLockoutTimeout)
        return true;
    error = kInvalidFormat;
    return false;
}

// All four shared LDAP rules are required; withSchema adds the required schema rule, and only the
// LDAP directory validator passes true.
void addLdapRules(QList<EntityValidator::FieldRule> &list, bool withSchema)
{
    using Rule = EntityValidator::FieldRule;
    list << Rule{QStringLiteral("servers"), true, andRule(rules::isNonEmptyList, ldapServersRule)}
         << Rule{QStringLiteral("bind"), true, andRule(rules::isNonEmptyObject, ldapBindRule)}
         << Rule{QStringLiteral("user_base_dn"), true, rules::isNonEmptyString}
         << Rule{QStringLiteral("group_base_dn"), true, rules::isNonEmptyString};
    if (withSchema)
        list << Rule{QStringLiteral("schema"), true, ldapSchemaRule};
}

} // namespace

bool ldapServersRule(const QVariant &value, QString &error)
{
    // A single server map is not taken as a one-entry list: anything but a list is INVALID.
    if (value.userType() != QMetaType::QVariantList) {
        error = kInvalid;
        return false;
    }
    // One validator checks every entry as new, so a single entry lacking host, port or encryption
    // refuses the whole list.
    const LdapServerValidator validator;
    const QVariantList servers = value.toList();
    for (const QVariant &server : servers) {
        // The first entry with a word stops the loop and that word becomes the error; an empty
        // list passes this rule and is refused only by the non-empty check combined with it.
        error = validator.validateNew(server.toMap());
        if (!error.isEmpty())
            return false;
    }
    return true;
}

bool ldapBindRule(const QVariant &value, QString &error)
{
    // Two forms pass: anonymous true with neither user nor password, or user and password both
    // present as non-empty texts.
    const QVariantMap bind = value.toMap();
    const QString user = QStringLiteral("user");
    const QString password = QStringLiteral("password");
    const auto anonymous = bind.constFind(QStringLiteral("anonymous"));
    if (anonymous != bind.constEnd()) {
        // anonymous must be a boolean even when false; a false value falls through to the
        // credentials check below.
        if (!rules::isBoolean(anonymous.value(), error))
            return false;
        if (isTrue(anonymous.value())) {
            // Example: {anonymous: true, user: "x"} carries credentials on an anonymous bind and
            // is refused as INTERNAL.
            if (!bind.contains(user) && !bind.contains(password))
                return true;
            error = kInternal;
            return false;
        }
    }
    // Example: {user: "x"} with no password, or anonymous false with neither key, gives MISSING.
    if (!bind.contains(user) || !bind.contains(password)) {
        error = kMissing;
        return false;
    }
    // The user check runs first; when it fails its word stays and the password is not checked.
    return rules::isNonEmptyString(bind.value(user), error) && rules::isNonEmptyString(bind.value(password), error);
}

bool ldapSchemaRule(const QVariant &value, QString &error)
{
    // After the map check, the schema's own required user and group rules run, each building its
    // part validator in turn.
    return nestedRule<LdapSchemaValidator>(value, error);
}

bool ldapUserPartRule(const QVariant &value, QString &error)
{
    return nestedRule<LdapSchemaUserPartValidator>(value, error);
}

bool ldapGroupPartRule(const QVariant &value, QString &error)
{
    return nestedRule<LdapSchemaGroupPartValidator>(value, error);
}

bool ldapAttributeListRule(const QVariant &value, QString &error)
{
    // Both checks run; the later one's word wins.
    QString listError;
    QString textError;
    const bool nonEmpty = rules::isNonEmptyList(value, listError);
    const bool texts = rules::isStringList(value, textError);
    if (!nonEmpty || !texts) {
        // When the text check fails its word is used; the list word shows only for a list of texts
        // that fails the emptiness check.
        error = texts ? listError : textError;
        return false;
    }
    if (value.toList().size() == 1)
        return true;
    error = kSize;
    return false;
}

bool ldapEncryptionRule(const QVariant &value, QString &error)
{
    // Built once on first use and shared by every call; the value is compared as text, so "ssl" is
    // INVALID.
    static const QStringList names{QStringLiteral("None"), QStringLiteral("SSL"), QStringLiteral("StartTLS")};
    if (names.contains(value.toString()))
        return true;
    error = kInvalid;
    return false;
}

EntityValidator::Check directoryTypeRule(const QString &type)
{
    // The type is captured by value, so the check can outlive the argument it was built from.
    return [type](const QVariant &value, QString &error) {
        if (value.toString() == type)
            return true;
        error = kInvalid;
        return false;
    };
}

UserDirectoryValidator::UserDirectoryValidator(const QString &type)
    : EntityValidator(type + QStringLiteral("Directory")), m_type(type)
{
    // enabled is the one optional field; type must equal the constructor's type, so a payload
    // naming another directory type is INVALID here.
    m_rules << FieldRule{QStringLiteral("name"), true, andRule(rules::isNonEmptyString, rules::hasNoSpecialCharacters)}
            << FieldRule{QStringLiteral("enabled"), false, rules::isBoolean}
            << FieldRule{QStringLiteral("type"), true, andRule(rules::isNonEmptyString, directoryTypeRule(type))};
}

QString UserDirectoryValidator::validateModification(const QVariantMap &payload) const
{
    // The base lets every "MISSING" through in a modification, also the one
    // an incomplete server entry or schema part answers, which would store
    // the part incomplete.
    if (!checkNotAllowedKeys(payload))
        return kInternal;
    // Rules run in list order, shared rules before type rules, so the first present key that fails
    // decides the word and later keys are not checked.
    for (const FieldRule &rule : rules()) {
        if (!payload.contains(rule.key))
            continue;
        const QString answer = checkRule(payload, rule);
        if (answer.isEmpty())
            continue;
        VRK_LOG(Log::LevelDebug, 1302, "common.db", "Failed validation for modification", logField("type", name()),
                logField("key", rule.key));
        return answer;
    }
    return QString();
}

LocalUserDirectoryValidator::LocalUserDirectoryValidator() : UserDirectoryValidator(kDirectoryLocal)
{
    // Both lockout fields are required in a new entry; only lockout_timeout has an upper bound.
    m_rules << FieldRule{QStringLiteral("lockout_timeout"), true, lockoutTimeoutRule}
            << FieldRule{QStringLiteral("lockout_attempts"), true, rules::isUInt};
}

LdapUserDirectoryValidator::LdapUserDirectoryValidator() : UserDirectoryValidator(kDirectoryLdap)
{
    addLdapRules(m_rules, true);
}

AdUserDirectoryValidator::AdUserDirectoryValidator() : UserDirectoryValidator(kDirectoryAd)
{
    addLdapRules(m_rules, false);
}

LdapServerValidator::LdapServerValidator() : EntityValidator(QStringLiteral("LdapServer"))
{
    // host must be a non-empty URL text, port an unsigned whole number and encryption one of the
    // three names.
    m_rules << FieldRule{QStringLiteral("host"), true, andRule(rules::isNonEmptyString, rules::isUrl)}
            << FieldRule{QStringLiteral("port"), true, rules::isUInt}
            << FieldRule{QStringLiteral("encryption"), true, ldapEncryptionRule};
}

LdapServerValidator::~LdapServerValidator() = default;

LdapSchemaValidator::LdapSchemaValidator() : EntityValidator(QStringLiteral("LdapSchema"))
{
    // Both parts are required in a new schema, and each must be a map.
    m_rules << FieldRule{QStringLiteral("user"), true, ldapUserPartRule}
            << FieldRule{QStringLiteral("group"), true, ldapGroupPartRule};
}

LdapSchemaValidator::~LdapSchemaValidator() = default;

LdapSchemaPartValidator::LdapSchemaPartValidator(const QString &name) : EntityValidator(name)
{
    // The three attribute lists are required in both parts, each a one-item list of texts.
    m_rules << FieldRule{QStringLiteral("object_classes"), true, ldapAttributeListRule}
            << FieldRule{QStringLiteral("account_attributes"), true, ldapAttributeListRule}
            << FieldRule{QStringLiteral("display_name_attributes"), true, ldapAttributeListRule};
}

LdapSchemaPartValidator::~LdapSchemaPartValidator() = default;

LdapSchemaUserPartValidator::LdapSchemaUserPartValidator()
    : LdapSchemaPartValidator(QStringLiteral("LdapSchemaUserPart"))
{
    m_rules << FieldRule{QStringLiteral("email_attributes"), false, ldapAttributeListRule};
}

LdapSchemaUserPartValidator::~LdapSchemaUserPartValidator() = default;

LdapSchemaGroupPartValidator::LdapSchemaGroupPartValidator()
    : LdapSchemaPartValidator(QStringLiteral("LdapSchemaGroupPart"))
{
}

LdapSchemaGroupPartValidator::~LdapSchemaGroupPartValidator() = default;

} // namespace vrk::rest
