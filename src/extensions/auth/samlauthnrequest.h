#pragma once
// The AuthnRequest of a SAML sign-in, as the redirect-binding address the
// browser is sent to: the request deflated, Base64 and URL encoded as
// "SAMLRequest", the sign-in's state as "RelayState", and, when the
// configuration signs requests, "SigAlg" and "Signature" (RSA-SHA256 over
// the three encoded parameters).
//
//   const QString id = auth::SamlAuthnRequest::newRequestId();
//   QString url = auth::SamlAuthnRequest::redirectUrl(config, id, state, nowMs, error);
//
// Thread safety: stateless.

#include <QByteArray>
#include <QString>

namespace auth {

class SamlConfiguration;

class SamlAuthnRequest
{
public:
    static constexpr const char *kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

    // "_" and 160 random bits as hex (an ID must not start with a digit);
    // empty when the random source fails.
    static QString newRequestId();
    // The request document itself.
    static QByteArray xml(const SamlConfiguration &configuration, const QString &requestId, qint64 nowMs);
    // The address for the browser; empty with a short error.
    static QString redirectUrl(const SamlConfiguration &configuration, const QString &requestId,
                               const QString &relayState, qint64 nowMs, QString &error);
    // Raw DEFLATE (no zlib header), as the redirect binding wants.
    static QByteArray deflateRaw(const QByteArray &data);
};

} // namespace auth
