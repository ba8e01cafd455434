#pragma once
// A loopback OpenID Connect provider for sign-in tests: discovery, key set,
// /authorize (redirects to the redirect_uri with a code and the state),
// /token (client_secret_basic, code and redirect_uri checked; an RS256 ID
// token carrying the nonce of the authorization) and /userinfo (Bearer).
// Its RSA keys are made when it starts.
//
//   test::OidcProvider provider;
//   ASSERT_TRUE(provider.start());
//   test::OidcProvider::Script script;
//   script.claims = {{"aud", "someone-else"}};
//   provider.setScript(script);
//   QVariantMap idp = provider.idp();                 // issuer and endpoints
//   QString code, state;
//   ASSERT_TRUE(test::OidcProvider::authorize(beginUrl, code, state));
//
// Thread safety: setScript, rotateKey and the readers may be called from any
// thread; the server answers on its own thread.

#include "support/scripted_http_server.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <openssl/types.h>

#include <memory>

namespace test {

// The provider's RS256 pieces, for benchmarks that make tokens of their own.
// A new RSA-2048 key; null when none was made.
std::shared_ptr<EVP_PKEY> makeRsaKey();
// The key set entry of the key's public half: "kty", "use", "alg", "kid",
// "n" and "e".
QVariantMap rsaPublicJwk(EVP_PKEY *key, const QString &kid);
// Empty when signing failed.
QByteArray signRs256(EVP_PKEY *key, const QByteArray &input);
QByteArray base64Url(const QByteArray &bytes);

class OidcProvider
{
public:
    // How the next tokens are made; the defaults give a valid sign-in.
    struct Script
    {
        enum class Signer { Key, OtherKey, Hs256WithPublicKey, None };

        // Over the token's usual claims; an invalid QVariant removes a claim.
        QVariantMap claims;
        // Over {"alg": "RS256", "typ": "JWT", "kid": the key's}; likewise.
        QVariantMap header;
        Signer signer = Signer::Key;
        // The payload is changed after signing.
        bool tamperPayload = false;
        // Userinfo's "sub"; the token's when empty.
        QString userinfoSub;
        // Anything but 200 answers the token request with an OAuth error.
        int tokenStatus = 200;
        // The status a granted token's answer comes with.
        int grantedStatus = 200;
        // The discovery document's "issuer"; the provider's own when empty.
        QString discoveryIssuer;
    };

    static const QString kClientId;
    static const QString kClientSecret;
    static const QString kSubject;

    OidcProvider();
    ~OidcProvider();
    OidcProvider(const OidcProvider &) = delete;
    OidcProvider &operator=(const OidcProvider &) = delete;

    // Makes the keys and starts listening on 127.0.0.1.
    bool start();

    QString issuer() const;
    QUrl url(const QString &path) const;
    // "issuer" and the four endpoints, as a directory's "idp" holds them.
    QVariantMap idp() const;

    void setScript(const Script &script);
    // A new signing key under a new kid; the key set then lists only it.
    void rotateKey();

    int hits(const QByteArray &path) const;
    // The "scope" of the last authorization request.
    QString lastScope() const;

    // Goes to an authorization URL as a browser would and reads the code
    // and state of the redirect; false when no such redirect came.
    static bool authorize(const QUrl &url, QString &code, QString &state);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    ScriptedHttpServer m_server;
};

} // namespace test
