#pragma once
// One SAML identity- and service-provider pair, checked and prepared: the
// identity provider's certificate key ready for libxmlsec, the service
// provider's signing key parsed, the addresses read.
//
//   QString error;
//   auto c = auth::SamlConfiguration::create(idp, sp, error);
//   if (!c) return refuse(error);          // short and fixed, never key text
//   auth::SamlResponseVerifier(*c).verify(xml, requestId, nowMs, claims, error);
//
// Thread safety: immutable once made; the keys are only read (a verifier
// duplicates the xmlsec key per use).

#include "protocol.h"

#include <QString>
#include <QVariantMap>

#include <memory>

#include <openssl/evp.h>
#include <xmlsec/keys.h>

namespace auth {

class SamlConfiguration : public Configuration
{
public:
    // Null with a short fixed error when the pair cannot be used.
    static std::shared_ptr<const SamlConfiguration> create(const QVariantMap &idp, const QVariantMap &sp,
                                                           QString &error);
    ~SamlConfiguration() override;
    SamlConfiguration(const SamlConfiguration &) = delete;
    SamlConfiguration &operator=(const SamlConfiguration &) = delete;

    QString idpEntityId() const { return m_idpEntityId; }
    QString idpRedirectUrl() const { return m_idpRedirectUrl; }
    QString loginUrl() const { return m_loginUrl; }
    // The service provider's "entity_id", or else its login URL: both the
    // Issuer of our requests and the Audience we expect.
    QString spEntityId() const { return m_spEntityId; }
    bool signsRequests() const { return m_signingKey != nullptr; }

    // The identity provider's public key; owned here.
    xmlSecKeyPtr verificationKey() const { return m_verificationKey; }
    // The service provider's private key when requests are signed; owned here.
    EVP_PKEY *signingKey() const { return m_signingKey; }

    // https, or http to a loopback host.
    static bool isAllowedUrl(const QString &text);

private:
    SamlConfiguration() = default;

    QString m_idpEntityId;
    QString m_idpRedirectUrl;
    QString m_loginUrl;
    QString m_spEntityId;
    xmlSecKeyPtr m_verificationKey = nullptr;
    EVP_PKEY *m_signingKey = nullptr;
};

} // namespace auth
