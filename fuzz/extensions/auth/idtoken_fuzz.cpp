// Feeds OpenID Connect ID tokens to the check a sign-in runs on the token
// endpoint's answer: the compact form, strict Base64url, the header's alg,
// crit and kid, the choice of key from the provider's key set, the RS256
// signature, then the claims.
//
// Input: one byte of flags, then the token. Bits 0-1 pick the key set
// ({k1}, {k0, k1}, two keys under kid "k1", {k1 without kid}). With bit 2
// set, the rest is the header JSON, a line break and the claims JSON, and
// the target signs them with k1 (k0 with bit 3): a fuzzer cannot forge a
// signature, and the claim checks only run behind a good one.
//
// Leaks inside Qt are not suppressed here: the provider's JSON must never
// reach Qt's own reader, which loses memory on a repeated key whose value is
// an object or a list.
//
// Must hold: no crash, no hang, bounded memory; Valid exactly when the error
// is empty; a refusal leaves the claims untouched; Valid claims carry the
// expected issuer and nonce and a subject.
#include "fuzzkeys.h"

#include "idtoken.h"
#include "jwkset.h"
#include "platform/system/cryptoatexit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

using Outcome = auth::IdTokenVerifier::Outcome;

// As the module's own tests expect them.
constexpr qint64 kNow = 1'800'000'000;
const QString kIssuer = QStringLiteral("https://idp.example.test");
const QString kClient = QStringLiteral("velmora-console");
const QString kNonce = QStringLiteral("n-0S6_WzA2Mj");

using Key = std::shared_ptr<EVP_PKEY>;

Key readKey(const char *pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, -1), BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key)
        std::abort();
    return Key(key, EVP_PKEY_free);
}

QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString bigNumber(EVP_PKEY *key, const char *name)
{
    BIGNUM *number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        std::abort();
    QByteArray bytes(BN_num_bytes(number), Qt::Uninitialized);
    BN_bn2bin(number, reinterpret_cast<unsigned char *>(bytes.data()));
    BN_free(number);
    return QString::fromLatin1(base64Url(bytes));
}

QJsonObject jwk(EVP_PKEY *key, const char *kid)
{
    QJsonObject object{{"kty", "RSA"},
                       {"n", bigNumber(key, OSSL_PKEY_PARAM_RSA_N)},
                       {"e", bigNumber(key, OSSL_PKEY_PARAM_RSA_E)}};
    if (kid)
        object.insert(QStringLiteral("kid"), QString::fromLatin1(kid));
    return object;
}

struct Fixture
{
    Key k1 = readKey(fuzz::kKey1Pem);
    Key k0 = readKey(fuzz::kKey0Pem);
    auth::JwkSet sets[4];

    Fixture()
    {
        const QJsonArray lists[4] = {
            {jwk(k1.get(), "k1")},
            {jwk(k0.get(), "k0"), jwk(k1.get(), "k1")},
            {jwk(k0.get(), "k1"), jwk(k1.get(), "k1")},
            {jwk(k1.get(), nullptr)},
        };
        for (int i = 0; i < 4; ++i) {
            sets[i] = auth::JwkSet::fromJson(QJsonDocument(QJsonObject{{"keys", lists[i]}}).toJson());
            if (sets[i].size() != lists[i].size())
                std::abort();
        }
    }
};

QByteArray sign(EVP_PKEY *key, const QByteArray &input)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t size = 512;
    QByteArray signature(int(size), Qt::Uninitialized);
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                          reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size()))
               != 1)
        std::abort();
    signature.resize(int(size));
    return signature;
}

} // namespace

// libFuzzer owns main(): this runs first of ours, before any input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vrk::platform::keepCryptoStateAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Fixture fixture;
    if (size < 1 || size > 64 * 1024)
        return 0;
    const uint8_t flags = data[0];
    const QByteArray rest(reinterpret_cast<const char *>(data) + 1, int(size - 1));

    QByteArray token = rest;
    if (flags & 4) {
        const int cut = rest.indexOf('\n');
        const QByteArray header = cut < 0 ? rest : rest.left(cut);
        const QByteArray claims = cut < 0 ? QByteArray() : rest.mid(cut + 1);
        const QByteArray input = base64Url(header) + '.' + base64Url(claims);
        token = input + '.' + base64Url(sign((flags & 8) ? fixture.k0.get() : fixture.k1.get(), input));
    }

    const QVariantMap untouched{{QStringLiteral("untouched"), true}};
    QVariantMap claims = untouched;
    QString error;
    const Outcome outcome = auth::IdTokenVerifier::verify(token, fixture.sets[flags & 3],
                                                          {kIssuer, kClient, kNonce, kNow}, claims, error);
    if ((outcome == Outcome::Valid) != error.isEmpty())
        std::abort();
    if (outcome != Outcome::Valid) {
        if (claims != untouched)
            std::abort(); // a refusal handed out claims
        return 0;
    }
    if (claims.value(QStringLiteral("iss")) != kIssuer || claims.value(QStringLiteral("nonce")) != kNonce
        || claims.value(QStringLiteral("sub")).toString().isEmpty())
        std::abort(); // accepted without the claims a sign-in relies on
    return 0;
}
