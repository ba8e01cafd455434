#pragma once
// The check of an OpenID Connect ID token: compact JWS, strict Base64url,
// RS256 alone with a key of the provider's key set (never one the token
// brings), then the claims a sign-in relies on.
//
//   auth::IdTokenVerifier::Expected expected{issuer, clientId, nonce, nowSeconds};
//   QVariantMap claims;
//   QString error;
//   auto outcome = auth::IdTokenVerifier::verify(token, keys, expected, claims, error);
//   if (outcome == auth::IdTokenVerifier::Outcome::UnknownKey) ... // fetch the keys again
//
// Thread safety: stateless; any number of threads may verify at once.

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace auth {

class JwkSet;

class IdTokenVerifier
{
public:
    // Clock difference tolerated on "exp", "iat" and "nbf".
    static constexpr qint64 kLeewaySeconds = 60;

    struct Expected
    {
        QString issuer;
        QString clientId;
        QString nonce;
        qint64 nowSeconds = 0;
    };

    enum class Outcome { Valid, Malformed, UnknownKey, BadSignature, BadClaims };

    // Valid fills claims with the token's payload; any other outcome leaves
    // them untouched and sets a short fixed error that quotes nothing of the
    // token.
    static Outcome verify(const QByteArray &token, const JwkSet &keys, const Expected &expected,
                          QVariantMap &claims, QString &error);
};

} // namespace auth
