#pragma once
// Checks the payload of a user before the user feature turns it into a
// user: the rules every user has, then those of a Local user or of an LDAP
// or Active Directory user. Single sign-on users have no payload validator.
//
//   QString answer = vrk::rest::LocalUserValidator().validateNew(payload);   // empty when valid
//
// Thread safety: a built validator may be called from any thread; the name
// its "name" rule records is guarded by a mutex.

#include "common/rest/config/entityvalidator.h"

#include <QMutex>
#include <QString>

namespace vrk::rest {

class UserValidator : public EntityValidator
{
public:
    // The validator's name is prefix + "User".
    explicit UserValidator(const QString &prefix);

    void setUserName(const QString &name);
    QString userName() const;

private:
    mutable QMutex m_nameMutex;
    QString m_userName;
};

class LocalUserValidator : public UserValidator
{
public:
    LocalUserValidator();
};

class LdapUserValidator : public UserValidator
{
public:
    LdapUserValidator();
};

} // namespace vrk::rest
