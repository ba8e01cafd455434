// The ID token check in-process: what a strict reading of the token refuses
// that a lenient one would let through, the choice of key, and which keys of
// a key set are usable at all.

#include "idtoken.h"
#include "jwkset.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>

namespace {

using Outcome = auth::IdTokenVerifier::Outcome;
using Key = std::shared_ptr<EVP_PKEY>;

constexpr qint64 kNow = 1'800'000'000;
const QString kIssuer = QStringLiteral("https://idp.example.test");
const QString kClient = QStringLiteral("velmora-console");
const QString kNonce = QStringLiteral("n-0S6_WzA2Mj");

QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray json(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

QByteArray bigNumber(EVP_PKEY *key, const char *name)
{
    BIGNUM *number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    QByteArray bytes(BN_num_bytes(number), Qt::Uninitialized);
    BN_bn2bin(number, reinterpret_cast<unsigned char *>(bytes.data()));
    BN_free(number);
    return bytes;
}

QVariantMap jwk(EVP_PKEY *key, const QString &kid, const QVariantMap &changes = {})
{
    QVariantMap map{{"kty", "RSA"},
                    {"kid", kid},
                    {"n", QString::fromLatin1(base64Url(bigNumber(key, OSSL_PKEY_PARAM_RSA_N)))},
                    {"e", QString::fromLatin1(base64Url(bigNumber(key, OSSL_PKEY_PARAM_RSA_E)))}};
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

auth::JwkSet keySet(const QVariantList &keys)
{
    return auth::JwkSet::fromJson(json({{"keys", keys}}));
}

QByteArray sign(EVP_PKEY *key, const QByteArray &input)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    size_t size = 512;
    QByteArray signature(int(size), Qt::Uninitialized);
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &size,
                   reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size()));
    EVP_MD_CTX_free(context);
    signature.resize(int(size));
    return signature;
}

class IdTokenTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
        s_other.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
        s_small.reset(EVP_RSA_gen(1024), EVP_PKEY_free);
    }
    static void TearDownTestSuite()
    {
        s_key.reset();
        s_other.reset();
        s_small.reset();
    }

    static QByteArray token(const QVariantMap &headerChanges = {}, EVP_PKEY *signer = nullptr)
    {
        QVariantMap header{{"alg", "RS256"}, {"kid", "k1"}};
        for (auto it = headerChanges.cbegin(); it != headerChanges.cend(); ++it)
            it.value().isValid() ? void(header.insert(it.key(), it.value())) : void(header.remove(it.key()));
        const QVariantMap claims{{"iss", kIssuer}, {"aud", kClient}, {"sub", "u1"},
                                 {"exp", kNow + 300}, {"iat", kNow}, {"nonce", kNonce}};
        const QByteArray input = base64Url(json(header)) + '.' + base64Url(json(claims));
        return input + '.' + base64Url(sign(signer ? signer : s_key.get(), input));
    }

    static Outcome verify(const QByteArray &text, const auth::JwkSet &keys)
    {
        QVariantMap claims;
        QString error;
        const Outcome outcome =
            auth::IdTokenVerifier::verify(text, keys, {kIssuer, kClient, kNonce, kNow}, claims, error);
        EXPECT_EQ(outcome == Outcome::Valid, error.isEmpty());
        EXPECT_EQ(outcome == Outcome::Valid, !claims.isEmpty());
        return outcome;
    }

    static Key s_key, s_other, s_small;
};

Key IdTokenTest::s_key, IdTokenTest::s_other, IdTokenTest::s_small;

// Each change would leave the signed bytes as they were for a lenient
// Base64 reader, so only strictness tells it apart from the good token.
TEST_F(IdTokenTest, TokenTextIsReadStrictly)
{
    const auth::JwkSet keys = keySet({jwk(s_key.get(), "k1")});
    const QByteArray good = token();
    ASSERT_EQ(verify(good, keys), Outcome::Valid);

    const int lastDot = good.lastIndexOf('.');
    const QByteArray signature = good.mid(lastDot + 1);
    // 256 signature bytes leave two characters, the last one carrying four unused bits.
    ASSERT_EQ(signature.size() % 4, 2);
    QByteArray loose = good;
    const char last = loose.at(loose.size() - 1);
    loose[loose.size() - 1] = (last == 'A' ? 'B' : char(last ^ 1));

    QByteArray standardAlphabet = good;
    standardAlphabet.replace('-', '+').replace('_', '/');

    struct Case
    {
        const char *name;
        QByteArray text;
    } cases[] = {
        {"padding", good + "=="},
        {"unused bits set", loose},
        {"a line break", good.left(lastDot + 10) + '\n' + good.mid(lastDot + 10)},
        {"two parts", good.left(lastDot)},
        {"four parts", good + ".e30"},
        {"empty", QByteArray()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verify(c.text, keys), Outcome::Malformed) << c.name;
    if (standardAlphabet != good) {
        EXPECT_EQ(verify(standardAlphabet, keys), Outcome::Malformed) << "standard alphabet";
    }
}

TEST_F(IdTokenTest, KeyComesFromTheSetByKid)
{
    const auth::JwkSet one = keySet({jwk(s_key.get(), "k1")});
    const auth::JwkSet two = keySet({jwk(s_other.get(), "k0"), jwk(s_key.get(), "k1")});
    const auth::JwkSet twinKids = keySet({jwk(s_other.get(), "k1"), jwk(s_key.get(), "k1")});
    struct Case
    {
        const char *name;
        QByteArray text;
        const auth::JwkSet &keys;
        Outcome outcome;
    } cases[] = {
        {"kid among several", token(), two, Outcome::Valid},
        {"no kid, one key", token({{"kid", QVariant()}}), one, Outcome::Valid},
        {"no kid, several keys", token({{"kid", QVariant()}}), two, Outcome::UnknownKey},
        {"kid not in the set", token({{"kid", "k7"}}), two, Outcome::UnknownKey},
        {"kid of two keys", token(), twinKids, Outcome::UnknownKey},
        {"kid not a text", token({{"kid", 1}}), one, Outcome::Malformed},
        {"signed by the key of another kid", token({{"kid", "k0"}}), two, Outcome::BadSignature},
        {"a key embedded in the header", token({{"kid", "k9"}, {"jwk", jwk(s_other.get(), "k9")}}, s_other.get()),
         two, Outcome::UnknownKey},
        {"RS512 named", token({{"alg", "RS512"}}), one, Outcome::Malformed},
        {"a critical extension", token({{"crit", QStringList{"b64"}}, {"b64", false}}), one, Outcome::Malformed},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verify(c.text, c.keys), c.outcome) << c.name;
}

TEST_F(IdTokenTest, KeySetKeepsOnlyKeysFitForRs256)
{
    struct Case
    {
        const char *name;
        QVariantMap key;
        bool kept;
    } cases[] = {
        {"plain RSA", jwk(s_key.get(), "k1"), true},
        {"for signing", jwk(s_key.get(), "k1", {{"use", "sig"}, {"alg", "RS256"}, {"key_ops", QStringList{"verify"}}}),
         true},
        {"for encryption", jwk(s_key.get(), "k1", {{"use", "enc"}}), false},
        {"for RS512", jwk(s_key.get(), "k1", {{"alg", "RS512"}}), false},
        {"key_ops without verify", jwk(s_key.get(), "k1", {{"key_ops", QStringList{"encrypt"}}}), false},
        {"another key type", jwk(s_key.get(), "k1", {{"kty", "EC"}}), false},
        {"1024 bits", jwk(s_small.get(), "k1"), false},
        {"a padded modulus", jwk(s_key.get(), "k1", {{"n", jwk(s_key.get(), "k1").value("n").toString() + "="}}),
         false},
        {"no exponent", jwk(s_key.get(), "k1", {{"e", ""}}), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(keySet({c.key}).size(), c.kept ? 1 : 0) << c.name;
    EXPECT_TRUE(auth::JwkSet::fromJson("not json").isEmpty());
}

} // namespace

namespace {

// The provider's JSON is read as Qt reads it: of a repeated key, the last
// value counts, lists and objects included.
TEST_F(IdTokenTest, RepeatedKeyCountsWithItsLastValue)
{
    const auth::JwkSet keys = keySet({jwk(s_key.get(), "k1")});
    const auto signedToken = [](const QByteArray &header, const QByteArray &claims) {
        const QByteArray input = base64Url(header) + '.' + base64Url(claims);
        return input + '.' + base64Url(sign(s_key.get(), input));
    };
    const QByteArray header = R"({"alg":"RS256","kid":"k1"})";
    const QByteArray rest = R"("iss":"https://idp.example.test","sub":"u1","exp":1800000300,"iat":1800000000,)"
                            R"("nonce":"n-0S6_WzA2Mj")";
    struct Case
    {
        const char *name;
        QByteArray header;
        QByteArray claims;
        Outcome expected;
    } cases[] = {
        {"audience list, then the client", header, R"({"aud":["other"],"aud":"velmora-console",)" + rest + "}",
         Outcome::Valid},
        {"the client, then a list without it", header, R"({"aud":"velmora-console","aud":["other"],)" + rest + "}",
         Outcome::BadClaims},
        {"nonce object, then the nonce", header,
         R"({"aud":"velmora-console","nonce":{"n":[1]},)" + rest + "}", Outcome::Valid},
        {"kid list, then the kid", R"({"alg":"RS256","kid":["k1"],"kid":"k1"})",
         R"({"aud":"velmora-console",)" + rest + "}", Outcome::Valid},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verify(signedToken(c.header, c.claims), keys), c.expected) << c.name;
}

} // namespace
