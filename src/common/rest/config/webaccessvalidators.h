#pragma once
// The validators of the settings that govern access to the web front end:
// audit-log retention, account lockout, HTTPS, the first-run wizard, the
// session cookie and web sessions. Each answers the first failing key, or
// "INVALID_PARAMETERS", or an empty text when the document is valid.
//
//   configDb.registerValidator("/admin/config/ssl", new vrk::rest::SslValidator(&certManager));
//   vrk::rest::SessionCookieValidator().validate({{"samesite", "Lax"}});   // ""
//
// Three value tests differ on purpose: integer-valued means QVariant's toInt
// succeeds for a value inside the signed 32-bit range; "convertible" means
// QVariant's canConvert holds, whatever the content; a boolean is a value
// whose type is bool itself.
//
// Thread safety: none keeps state; SslValidator reads the certificate
// manager under its lock. Any thread may call validate.

#include "common/rest/config/configdb.h"

#include <QString>
#include <QVariantMap>

namespace vrk::rest {

class CertManager;

// "/admin/config/auditlog"
class AuditLogValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "/admin/config/user"
class LockoutParametersValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "/admin/config/ssl"
class SslValidator : public ConfigDb::Validator
{
public:
    // Without a manager (null) any "cert" text is accepted; not owned.
    explicit SslValidator(const CertManager *certificates);
    QString validate(const QVariantMap &document) const override;

private:
    const CertManager *m_certificates;
};

// "/admin/welcome_wizard"
class WelcomeWizardValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "/admin/config/sessioncookie"
class SessionCookieValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

// "/admin/config/session"
class SessionValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &document) const override;
};

} // namespace vrk::rest
