#pragma once
// The RSA signing keys of an identity provider's JSON Web Key Set, each
// turned into a libcrypto key once, when the set is read.
//
//   auth::JwkSet keys = auth::JwkSet::fromJson(body);
//   auto found = keys.signingKey("k1", true);     // kid "k1"
//   auto only = keys.signingKey({}, false);       // no kid: the single key
//
// Only keys fit to verify RS256 are kept: "kty" "RSA", "use" absent or
// "sig", "alg" absent or "RS256", "key_ops" absent or holding "verify", a
// modulus of 2048 bits or more.
//
// Thread safety: a set is read-only once made; its keys may verify on many
// threads at once.

#include <QByteArray>
#include <QString>
#include <QVector>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

namespace auth {

// Strict Base64url: the URL-safe alphabet without padding, the unused
// bits of the last character zero. false on anything else.
bool decodeBase64Url(const char *text, int size, QByteArray &out);

class JwkSet
{
public:
    struct Key
    {
        QString kid;
        std::shared_ptr<EVP_PKEY> key;
    };

    // Keys that cannot be used are left out; an unreadable document gives
    // an empty set.
    static JwkSet fromJson(const QByteArray &json);
    // The key of that kid, or, when the token names none, the set's only
    // key. Null when there is no such key or several could be meant.
    EVP_PKEY *signingKey(const QString &kid, bool hasKid) const;

    bool isEmpty() const { return m_keys.isEmpty(); }
    int size() const { return m_keys.size(); }

    // An RSA public key from the big-endian modulus and exponent; null when
    // they do not make one of 2048 bits or more.
    static std::shared_ptr<EVP_PKEY> rsaKey(const QByteArray &modulus, const QByteArray &exponent);

private:
    QVector<Key> m_keys;
};

} // namespace auth
