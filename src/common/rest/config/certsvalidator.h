#pragma once
// Checks the certificate list of "/admin/config/certs": every entry names a
// certificate and its private key, names are unique and never "None", the
// files are readable PEM, and the certificate the stored HTTPS settings use
// stays in the list while HTTPS is enabled (or when the stored HTTPS
// settings cannot be read).
//
//   vrk::rest::CertsValidator validator(&parameters);
//   // {"certs": [{"name": "web", "cert": "/etc/x/web.crt", "key": "/etc/x/web.key"}]}
//   QString answer = validator.validate(document);   // "" when valid
//
// Structural faults are answered ("INVALID_PARAMETERS", then
// "CANNOT_REMOVE_USED_BY_HTTPS"); a certificate or key file that is missing,
// unreadable or malformed throws vrk::RestException with code 500. An entry
// carrying "secret_key" has no files checked.
//
// Thread safety: keeps no state of its own; any thread may call validate.

#include "common/rest/config/configdb.h"

#include <QString>
#include <QVariantMap>

namespace vrk::rest {

class BaseConfig;

class CertsValidator : public ConfigDb::Validator
{
public:
    // The stored SSL document is read through parameters; not owned. Null
    // reads as no stored document.
    explicit CertsValidator(BaseConfig *parameters);

    QString validate(const QVariantMap &document) const override;

protected:
    BaseConfig *parameters() const { return m_parameters; }

private:
    BaseConfig *m_parameters;
};

} // namespace vrk::rest
