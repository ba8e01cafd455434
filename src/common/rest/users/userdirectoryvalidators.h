#pragma once
// Payload validators of the user directories that the REST administration
// creates or modifies: the rules every directory shares, those of the Local,
// LDAP and Active Directory types, and the validators of an LDAP payload's
// nested parts (one server entry, the schema, a schema part) with the field
// rules that run them. A nested part that is present must be complete, so
// the nested validators always check it as a new entry.
//
//   vrk::rest::LdapUserDirectoryValidator validator;
//   QString answer = validator.validateModification(payload);   // empty: valid
//   if (!answer.isEmpty()) ...                                  // "MISSING", "SIZE", ...
//
// Thread safety: as vrk::rest::EntityValidator; the rules keep no state.

#include "common/rest/config/entityvalidator.h"

#include <QString>
#include <QVariant>

namespace vrk::rest {

// Field rules of the nested parts; each may set an error word.
bool ldapServersRule(const QVariant &value, QString &error);
bool ldapBindRule(const QVariant &value, QString &error);
bool ldapSchemaRule(const QVariant &value, QString &error);
bool ldapUserPartRule(const QVariant &value, QString &error);
bool ldapGroupPartRule(const QVariant &value, QString &error);
// A non-empty list of texts holding exactly one item ("SIZE" otherwise).
bool ldapAttributeListRule(const QVariant &value, QString &error);
// "None", "SSL" or "StartTLS", exact spelling.
bool ldapEncryptionRule(const QVariant &value, QString &error);
// The value's text must be the type itself ("INVALID" otherwise).
EntityValidator::Check directoryTypeRule(const QString &type);

// "name", "enabled" and "type"; named after the type followed by "Directory".
class UserDirectoryValidator : public EntityValidator
{
public:
    explicit UserDirectoryValidator(const QString &type);

    // A key left out passes; a present key must pass its rule whole, so a
    // nested part answering "MISSING" still refuses.
    QString validateModification(const QVariantMap &payload) const override;

    const QString &type() const { return m_type; }

private:
    QString m_type;
};

class LocalUserDirectoryValidator : public UserDirectoryValidator
{
public:
    // The lockout time is in minutes and later becomes milliseconds in 32
    // bits, so more than this is refused as "INVALID FORMAT".
    static constexpr quint32 kMaxLockoutTimeout = 71582;

    LocalUserDirectoryValidator();
};

class LdapUserDirectoryValidator : public UserDirectoryValidator
{
public:
    LdapUserDirectoryValidator();
};

// The LDAP rules without "schema".
class AdUserDirectoryValidator : public UserDirectoryValidator
{
public:
    AdUserDirectoryValidator();
};

// One entry of "servers".
class LdapServerValidator : public EntityValidator
{
public:
    LdapServerValidator();
    ~LdapServerValidator() override;
};

// The value of "schema": "user" and "group".
class LdapSchemaValidator : public EntityValidator
{
public:
    LdapSchemaValidator();
    ~LdapSchemaValidator() override;
};

// "object_classes", "account_attributes", "display_name_attributes".
class LdapSchemaPartValidator : public EntityValidator
{
public:
    explicit LdapSchemaPartValidator(const QString &name);
    ~LdapSchemaPartValidator() override;
};

// The part's rules and an optional "email_attributes".
class LdapSchemaUserPartValidator : public LdapSchemaPartValidator
{
public:
    LdapSchemaUserPartValidator();
    ~LdapSchemaUserPartValidator() override;
};

class LdapSchemaGroupPartValidator : public LdapSchemaPartValidator
{
public:
    LdapSchemaGroupPartValidator();
    ~LdapSchemaGroupPartValidator() override;
};

} // namespace vrk::rest
