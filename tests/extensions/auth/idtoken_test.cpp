// The ID token check in-process: what a strict reading of the token refuses
// that a lenient one would let through, the choice of key, and which keys of
// a key set are usable at all.

#include "common/json/jsonbodyparser.h"
#include "idtoken.h"
#include "jwkset.h"
#include "providerjson.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

using Outcome = auth::IdTokenVerifier::Outcome;
using Key = std::shared_ptr<EVP_PKEY>;

// A fixed clock handed to the verifier, so token times hold whenever the suite runs: token() sets
// iat to kNow and exp to kNow + 300, and the JSON literals further down spell the same numbers out
// as 1800000000 and 1800000300.
constexpr qint64 kNow = 1'800'000'000;
// The issuer, client and nonce the verifier is told to expect. Every good token carries exactly
// these, so a case that changes one of them is refused for that change alone.
const QString kIssuer = QStringLiteral("https://idp.example.test");
const QString kClient = QStringLiteral("velmora-console");
const QString kNonce = QStringLiteral("n-0S6_WzA2Mj");

// Base64url without '=' padding, the form each part of a compact token takes. 256 signature bytes
// become 342 characters, since 256 * 4 / 3 rounds up to 342.
QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Compact output matters because the signature covers these very bytes, and the literal cases
// below are written without spaces too.
QByteArray json(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// Reads one RSA parameter as an unsigned big-endian byte string of minimal length, the form a
// JWK's "n" and "e" take before Base64url encoding.
QByteArray bigNumber(EVP_PKEY *key, const char *name)
{
    BIGNUM *number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    QByteArray bytes(BN_num_bytes(number), Qt::Uninitialized);
    BN_bn2bin(number, reinterpret_cast<unsigned char *>(bytes.data()));
    BN_free(number);
    return bytes;
}

// A public JWK for the key under the given kid. Each change replaces or adds a member, so a case
// can spoil one member at a time; unlike token(), an invalid value is inserted here, not removed.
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

// Goes through JwkSet::fromJson, the same entry as a fetched key set, so the dropping of unfit
// keys applies here as well.
auth::JwkSet keySet(const QVariantList &keys)
{
    return auth::JwkSet::fromJson(json({{"keys", keys}}));
}

// RS256 signing: SHA-256 with the RSA key's default PKCS#1 v1.5 padding. The 512-byte buffer
// covers keys up to 4096 bits; EVP_DigestSign writes the real length back into size (256 for the
// 2048-bit keys here), and the buffer is cut to it.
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

// Signs header and claims as raw bytes rather than maps, so a case can send JSON that no map could
// hold, such as a key given twice.
QByteArray signedToken(const QByteArray &header, const QByteArray &claims, EVP_PKEY *key)
{
    const QByteArray input = base64Url(header) + '.' + base64Url(claims);
    return input + '.' + base64Url(sign(key, input));
}

// One token of a table: its header and claims as sent, and the verdict.
struct TokenCase
{
    const char *name;
    QByteArray header;
    QByteArray claims;
    // The outcome verify() must return for this token; name is printed with a failed expectation
    // to tell the cases apart.
    Outcome expected;
};

class IdTokenTest : public ::testing::Test
{
protected:
    // RSA key generation is slow, so the three keys are made once for the whole suite. s_key signs
    // the good tokens, s_other stands for a foreign key, and s_small has 1024 bits, too few for a
    // key set to keep it.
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

    // The good token, with header changes laid over {"alg":"RS256","kid":"k1"}; an invalid
    // QVariant removes a member, as test::overlaid does. Without a signer the token is signed by
    // s_key, the key that jwk(s_key.get(), "k1") publishes.
    static QByteArray token(const QVariantMap &headerChanges = {}, EVP_PKEY *signer = nullptr)
    {
        QVariantMap header{{"alg", "RS256"}, {"kid", "k1"}};
        for (auto it = headerChanges.cbegin(); it != headerChanges.cend(); ++it)
            it.value().isValid() ? void(header.insert(it.key(), it.value())) : void(header.remove(it.key()));
        const QVariantMap claims{{"iss", kIssuer}, {"aud", kClient}, {"sub", "u1"},
                                 {"exp", kNow + 300}, {"iat", kNow}, {"nonce", kNonce}};
        return signedToken(json(header), json(claims), signer ? signer : s_key.get());
    }

    // Runs the verifier with the expected issuer, client, nonce and fixed clock. On every call it
    // also checks that an error text is set and the claims stay empty exactly when the outcome is
    // not Valid, so no refused case hands out claims.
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

    // shared_ptr with EVP_PKEY_free as deleter, so reset() frees the key.
    static Key s_key, s_other, s_small;
};

Key IdTokenTest::s_key, IdTokenTest::s_other, IdTokenTest::s_small;

// Each change would leave the signed bytes as they were for a lenient
// Base64 reader, so only strictness tells it apart from the good token.
TEST_F(IdTokenTest, TokenTextIsReadStrictly)
{
    // The untouched token must pass first. Otherwise a Malformed below could come from the token
    // itself rather than from the change.
    const auth::JwkSet keys = keySet({jwk(s_key.get(), "k1")});
    const QByteArray good = token();
    ASSERT_EQ(verify(good, keys), Outcome::Valid);

    const int lastDot = good.lastIndexOf('.');
    const QByteArray signature = good.mid(lastDot + 1);
    // 256 signature bytes leave two characters, the last one carrying four unused bits.
    ASSERT_EQ(signature.size() % 4, 2);
    QByteArray loose = good;
    const char last = loose.at(loose.size() - 1);
    // The last signature character is swapped. 'A' is special-cased because 'A' ^ 1 is '@', which
    // is no Base64 character at all and would test something else.
    loose[loose.size() - 1] = (last == 'A' ? 'B' : char(last ^ 1));

    // The token rewritten in the standard Base64 alphabet. It differs from good only if the token
    // holds a '-' or '_', which is why its case is checked apart at the end.
    QByteArray standardAlphabet = good;
    standardAlphabet.replace('-', '+').replace('_', '/');

    // The line break lands ten characters into the signature. "two parts" drops the signature
    // along with its dot, and "four parts" appends a further part, so only exactly three
    // dot-separated parts are read.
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
    // Every variant must be Malformed and not BadSignature: it is refused as unreadable text
    // rather than judged as a wrong signature.
    for (const Case &c : cases)
        EXPECT_EQ(verify(c.text, keys), Outcome::Malformed) << c.name;
    if (standardAlphabet != good) {
        EXPECT_EQ(verify(standardAlphabet, keys), Outcome::Malformed) << "standard alphabet";
    }
}

TEST_F(IdTokenTest, KeyComesFromTheSetByKid)
{
    // Three sets: one key; two keys under distinct kids; and two keys sharing kid "k1", of which
    // only the second can check s_key's signature.
    const auth::JwkSet one = keySet({jwk(s_key.get(), "k1")});
    const auth::JwkSet two = keySet({jwk(s_other.get(), "k0"), jwk(s_key.get(), "k1")});
    const auth::JwkSet twinKids = keySet({jwk(s_other.get(), "k1"), jwk(s_key.get(), "k1")});
    struct Case
    {
        const char *name;
        QByteArray text;
        // A reference is enough, since the three sets outlive the loop.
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
    // A token without kid gets the key only when the set holds a single key. A kid shared by two
    // keys counts as unknown, so the verifier does not try both. A key embedded in the header is
    // not used, so a token signed by s_other under kid "k9" finds no key. A kid naming a key that
    // did not sign gives BadSignature, not UnknownKey.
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
    // Each case builds a set of one key, so size 1 means kept and 0 means dropped. The cases drop
    // encryption keys, other algs and key types, key_ops without "verify", the 1024-bit key, a
    // padded modulus and an empty exponent, while the same 2048-bit key marked sig/RS256/verify is
    // kept.
    for (const Case &c : cases)
        EXPECT_EQ(keySet({c.key}).size(), c.kept ? 1 : 0) << c.name;
    // Text that is not JSON yields an empty set rather than an error.
    EXPECT_TRUE(auth::JwkSet::fromJson("not json").isEmpty());
}

// The provider's JSON is read as Qt reads it: of a repeated key, the last
// value counts, lists and objects included.
TEST_F(IdTokenTest, RepeatedKeyCountsWithItsLastValue)
{
    const auth::JwkSet keys = keySet({jwk(s_key.get(), "k1")});
    // The header and claims are written by hand, since a map cannot hold a key twice.
    const QByteArray header = R"({"alg":"RS256","kid":"k1"})";
    const QByteArray rest = R"("iss":"https://idp.example.test","sub":"u1","exp":1800000300,"iat":1800000000,)"
                            R"("nonce":"n-0S6_WzA2Mj")";
    // The last aud decides: ["other"] then the client passes, while the client then ["other"]
    // fails with BadClaims. An object nonce followed by the right nonce is not refused for its
    // type, and a list kid followed by "k1" still picks the key.
    const TokenCase cases[] = {
        {"audience list, then the client", header, R"({"aud":["other"],"aud":"velmora-console",)" + rest + "}",
         Outcome::Valid},
        {"the client, then a list without it", header, R"({"aud":"velmora-console","aud":["other"],)" + rest + "}",
         Outcome::BadClaims},
        {"nonce object, then the nonce", header,
         R"({"aud":"velmora-console","nonce":{"n":[1]},)" + rest + "}", Outcome::Valid},
        {"kid list, then the kid", R"({"alg":"RS256","kid":["k1"],"kid":"k1"})",
         R"({"aud":"velmora-console",)" + rest + "}", Outcome::Valid},
    };
    for (const TokenCase &c : cases)
        EXPECT_EQ(verify(signedToken(c.header, c.claims, s_key.get()), keys), c.expected) << c.name;
}

// The good token as literal bytes, for cases that append or repeat members; its numbers are kNow +
// 300 and kNow.
const QByteArray kHeader = R"({"alg":"RS256","kid":"k1"})";
const QByteArray kGoodClaims = R"({"iss":"https://idp.example.test","aud":"velmora-console","sub":"u1",)"
                               R"("exp":1800000300,"iat":1800000000,"nonce":"n-0S6_WzA2Mj"})";

// The check reads its parts as maps and the other provider documents as
// QJsonObjects: both readings take and refuse the same documents, and a
// token whose claims are refused is malformed, not merely wrong.
TEST_F(IdTokenTest, ProviderJsonReadingsRefuseTheSameDocuments)
{
    const auth::JwkSet keys = keySet({jwk(s_key.get(), "k1")});
    // Builds open, then items joined by commas until the text reaches bytes, then close. For
    // example, open "{\"a\":[" (6 bytes) with item "0" and 10 bytes grows to 7, then 9, then 11,
    // which stops the loop, and "]}" ends it at 13 bytes.
    const auto repeat = [](const char *open, const char *item, const char *close, int bytes) {
        QByteArray body = open;
        while (body.size() < bytes)
            body += (body.size() > int(std::strlen(open)) ? "," : "") + QByteArray(item);
        return body + close;
    };
    // The two repeat cases sit 16 bytes on either side of this floor, while a single text of twice
    // its size is still taken. So past the floor, size alone does not decide.
    const int floor = int(vrk::JsonBodyParser::kAlwaysAcceptedBytes);
    // Nesting counts the object too: the object plus 1023 arrays makes 1024 levels and is taken,
    // and one more array is refused.
    struct Case
    {
        const char *name;
        QByteArray json;
        bool taken;
    } cases[] = {
        {"deepest nesting allowed", "{\"a\":" + QByteArray(1023, '[') + QByteArray(1023, ']') + "}", true},
        {"nested one level too deep", "{\"a\":" + QByteArray(1024, '[') + QByteArray(1024, ']') + "}", false},
        {"large text", "{\"a\":\"" + QByteArray(2 * floor, 'x') + "\"}", true},
        {"small values up to the size floor", repeat("{\"a\":[", "0", "]}", floor - 16), true},
        {"small values past the size floor", repeat("{\"a\":[", "0", "]}", floor + 16), false},
        {"repeated keys with lists and objects", R"({"a":[1],"a":{"b":[2]},"a":"x"})", true},
        {"a key Qt merges with a marked twin", "{\"\xef\xbb\xbf" "a\":1,\"a\":2}", true},
        {"NUL bytes in keys", QByteArray("{\"a\0b\":1,\"a\0c\":2}", 17), true},
        {"byte order mark before the object", "\xef\xbb\xbf{}", true},
        {"a list", "[]", false},
        {"a text", "\"x\"", false},
        {"a number", "1", false},
        {"null", "null", false},
        {"nothing", "", false},
        {"bad UTF-8 byte", "{\"a\":\"\xff\"}", false},
        {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}", false},
        {"UTF-8 surrogate", "{\"a\":\"\xed\xa0\x80\"}", false},
        {"bad escape", R"({"a":"\u12g4"})", false},
        {"trailing comma", R"({"a":1,})", false},
        {"two objects", "{}{}", false},
        {"garbage after the object", "{} x", false},
        {"unterminated", R"({"a":1)", false},
    };
    // Both readers start from a sentinel value, and a refused document must leave it as it was, so
    // a failed read never hands out part of a result.
    for (const Case &c : cases) {
        const QVariantMap untouchedMap{{"untouched", true}};
        const QJsonObject untouchedObject{{"untouched", true}};
        QVariantMap map = untouchedMap;
        QJsonObject object = untouchedObject;
        EXPECT_EQ(auth::readJsonObject(c.json, map), c.taken) << c.name;
        EXPECT_EQ(auth::readJsonObject(c.json, object), c.taken) << c.name;
        if (!c.taken) {
            EXPECT_EQ(map, untouchedMap) << c.name;
            EXPECT_EQ(object, untouchedObject) << c.name;
        }
        // The same body signed as claims. A refused document makes the token Malformed, while an
        // accepted one may still fail later, for instance with BadClaims, so only whether it is
        // Malformed is compared.
        const Outcome outcome = verify(signedToken(kHeader, c.json, s_key.get()), keys);
        EXPECT_EQ(outcome == Outcome::Malformed, !c.taken) << c.name;
    }
}

// The claims handed out are the payload as Qt reads it, value types and all.
TEST_F(IdTokenTest, ClaimsAreThePayloadAsQtReadsIt)
{
    const auth::JwkSet keys = keySet({jwk(s_key.get(), "k1")});
    QByteArray claimsJson = kGoodClaims;
    // Dropping the closing brace lets further members be appended to the good claims.
    claimsJson.chop(1);
    claimsJson += R"(,"auth_time":1.8e9,"acr":null,"email_verified":true,"score":0.25,"big":12345678901234567890,)"
                  R"("groups":["staff",{"role":"admin","since":-0.0}],"name":"Ann \u00e9 \ud83d\ude00"})";
    QVariantMap claims;
    QString error;
    ASSERT_EQ(auth::IdTokenVerifier::verify(signedToken(kHeader, claimsJson, s_key.get()), keys,
                                            {kIssuer, kClient, kNonce, kNow}, claims, error),
              Outcome::Valid)
        << error.toStdString();
    // The reference is QJsonDocument's own reading as a variant map. Keys, each value's QVariant
    // type and the value itself must match it, for the exponent form, null, the 20-digit number,
    // -0.0 and the escaped surrogate pair alike.
    const QVariantMap qt = QJsonDocument::fromJson(claimsJson).object().toVariantMap();
    ASSERT_EQ(claims.keys(), qt.keys());
    for (auto it = qt.cbegin(); it != qt.cend(); ++it) {
        EXPECT_EQ(claims.value(it.key()).userType(), it.value().userType()) << it.key().toStdString();
        EXPECT_EQ(claims.value(it.key()), it.value()) << it.key().toStdString();
    }
}

// Each claim's type, as a sign-in relies on it.
TEST_F(IdTokenTest, ClaimTypesAreChecked)
{
    const auth::JwkSet keys = keySet({jwk(s_key.get(), "k1")});
    // Appends one member to the good claims. Since the last value of a repeated key counts, it
    // overrides a member already there; for example, with(R"("exp":1799999000)") gives an exp of
    // kNow - 1000.
    const auto with = [](const char *member) {
        QByteArray claims = kGoodClaims;
        claims.chop(1);
        return claims + ',' + member + '}';
    };
    // exp and nbf accept any JSON number, with a fraction or in exponent form, and nothing else;
    // exp 1000 s past and nbf 1000 s ahead are refused. A list of two audiences needs azp equal to
    // the client. Header members of the wrong type, null included, make the token Malformed rather
    // than BadClaims.
    const TokenCase cases[] = {
        {"as issued", kHeader, kGoodClaims, Outcome::Valid},
        {"exp with a fraction", kHeader, with(R"("exp":1800000300.5)"), Outcome::Valid},
        {"exp in exponent form", kHeader, with(R"("exp":1.8000003e9)"), Outcome::Valid},
        {"exp as text", kHeader, with(R"("exp":"1800000300")"), Outcome::BadClaims},
        {"exp true", kHeader, with(R"("exp":true)"), Outcome::BadClaims},
        {"exp null", kHeader, with(R"("exp":null)"), Outcome::BadClaims},
        {"exp in a list", kHeader, with(R"("exp":[1800000300])"), Outcome::BadClaims},
        {"exp past", kHeader, with(R"("exp":1799999000)"), Outcome::BadClaims},
        {"nbf ahead", kHeader, with(R"("nbf":1800001000)"), Outcome::BadClaims},
        {"nbf as text", kHeader, with(R"("nbf":"0")"), Outcome::BadClaims},
        {"iss as a number", kHeader, with(R"("iss":1)"), Outcome::BadClaims},
        {"empty sub", kHeader, with(R"("sub":"")"), Outcome::BadClaims},
        {"sub as a number", kHeader, with(R"("sub":7)"), Outcome::BadClaims},
        {"nonce as a list", kHeader, with(R"("nonce":["n-0S6_WzA2Mj"])"), Outcome::BadClaims},
        {"aud list of two, no azp", kHeader, with(R"("aud":["velmora-console","other"])"), Outcome::BadClaims},
        {"aud list of two, azp the client", kHeader, with(R"("aud":["velmora-console","other"],"azp":"velmora-console")"),
         Outcome::Valid},
        {"aud list with a number", kHeader, with(R"("aud":["velmora-console",1])"), Outcome::BadClaims},
        {"azp as a number", kHeader, with(R"("azp":1)"), Outcome::BadClaims},
        {"alg as a list", R"({"alg":["RS256"],"kid":"k1"})", kGoodClaims, Outcome::Malformed},
        {"kid null", R"({"alg":"RS256","kid":null})", kGoodClaims, Outcome::Malformed},
        {"crit null", R"({"alg":"RS256","kid":"k1","crit":null})", kGoodClaims, Outcome::Malformed},
    };
    for (const TokenCase &c : cases)
        EXPECT_EQ(verify(signedToken(c.header, c.claims, s_key.get()), keys), c.expected) << c.name;
}

} // namespace
