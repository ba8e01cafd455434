#pragma once
// Judges the Response an identity provider posts back for one of our
// AuthnRequests and reads its claims: "NameID" and each Attribute by Name
// (one value as text, several as a list).
//
//   auth::SamlResponseVerifier verifier(*configuration);
//   QVariantMap claims;
//   QString error;
//   if (!verifier.verify(xml, pending.requestId, nowMs, claims, error)) refuse(error);
//
// The document is parsed without network, entities or DTD loading, and one
// with a DOCTYPE is refused. Exactly one Assertion and no EncryptedAssertion;
// every ID is registered and a repeated one refused. A Signature counts only
// as a child of the Assertion or of the Response, with one Reference to that
// element's ID; libxmlsec checks it with the configured key alone (KeyInfo
// is never read), same-document references, enveloped and exclusive
// canonicalisation transforms, SHA-256 or stronger. Claims come from the
// verified element itself, never from a new search of the document.
//
// Thread safety: verify() may run on many threads at once.

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace auth {

class SamlConfiguration;

class SamlResponseVerifier
{
public:
    static constexpr int kMaxResponseBytes = 1024 * 1024;
    static constexpr qint64 kLeewayMs = 60 * 1000;

    explicit SamlResponseVerifier(const SamlConfiguration &configuration);

    // xml is the decoded Response; requestId the ID of the AuthnRequest it
    // must answer. False with a short fixed error that quotes nothing of the
    // document.
    bool verify(const QByteArray &xml, const QString &requestId, qint64 nowMs, QVariantMap &claims,
                QString &error) const;

private:
    const SamlConfiguration &m_configuration;
};

} // namespace auth
