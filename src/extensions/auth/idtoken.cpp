/*
 * Checks an OpenID Connect ID token in a fixed order. First the compact form must have exactly
 * three parts. Then the header must name RS256 with no "crit" and at most one text "kid". The key
 * set must then give exactly one matching key, and the signature over "header.payload" must
 * verify. Only after that is the payload decoded and its claims checked: issuer, audience and azp,
 * times with leeway, nonce and subject. The first failure returns its Outcome and a fixed error,
 * and claims are written only when every check passes.
 */
#include "idtoken.h"

#include "jwkset.h"
#include "providerjson.h"

#include <QVariantList>
#include <QVariantMap>

#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace auth {
namespace {

using Outcome = IdTokenVerifier::Outcome;

// Sets the fixed message and returns the outcome, so every failure inside verify takes a single
// return.
Outcome fail(Outcome outcome, QString &error, const char *text)
{
    error = QString::fromLatin1(text);
    return outcome;
}

// The parts go on as a map (the claims are handed out as one), so they are
// read straight into one: no QJsonObject in between.
bool decodeObject(const char *text, int size, QVariantMap &object)
{
    QByteArray bytes;
    if (!decodeBase64Url(text, size, bytes))
        return false;
    return readJsonObject(bytes, object);
}

// memchr: QByteArray::indexOf looks at one byte at a time, and the token's
// dots are hundreds of bytes apart.
int dotFrom(const QByteArray &token, int from)
{
    // Searches from index from to the end of the token. A from equal to the size searches zero
    // bytes and returns -1.
    const void *dot = std::memchr(token.constData() + from, '.', size_t(token.size() - from));
    return dot ? int(static_cast<const char *>(dot) - token.constData()) : -1;
}

bool isText(const QVariant &value)
{
    return value.userType() == QMetaType::QString;
}

// The member when it is a text; nullptr when it is absent or something else.
const QVariant *textMember(const QVariantMap &object, const QString &name)
{
    const auto it = object.constFind(name);
    return it != object.cend() && isText(*it) ? &*it : nullptr;
}

// Fetched once: an implicit fetch by EVP_sha256() searches the providers
// on every call.
const EVP_MD *sha256()
{
    // A function-local static, so the fetch runs once, even with several threads calling. If the
    // fetch fails, the code falls back to the implicit digest on each call.
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> digest(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                        EVP_MD_free);
    return digest ? digest.get() : EVP_sha256();
}

bool verifyRs256(EVP_PKEY *key, const char *input, int inputSize, const QByteArray &signature)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A plain RSA key verifies PKCS #1 v1.5 unless told otherwise.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, sha256(), nullptr, key) != 1)
        return false;
    // Only the exact value 1 counts as a good signature. Both 0 (mismatch) and negative results
    // (errors) are rejected.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(input),
                            size_t(inputSize))
           == 1;
}

// A NumericDate: a finite JSON number; the parser gives integers as qlonglong.
bool readTime(const QVariantMap &payload, const QString &name, bool required, double &seconds, bool &present)
{
    const auto it = payload.constFind(name);
    present = it != payload.cend();
    if (!present)
        return !required;
    // Integer and finite floating-point values are accepted. A string, a boolean, null, NaN or
    // infinity is rejected. An absent claim is rejected only when required is true.
    if (it->userType() == QMetaType::LongLong)
        seconds = double(it->toLongLong());
    else if (it->userType() == QMetaType::Double && std::isfinite(it->toDouble()))
        seconds = it->toDouble();
    else
        return false;
    return true;
}

// "aud" may be a single string or a list made only of strings, and clientId must be among its
// values. Without "azp" the token must name exactly one audience: with aud ["a","b"] and clientId
// "a", the check fails. With "azp" present, azp must itself equal clientId. A duplicated entry
// such as ["a","a"] counts as two audiences.
bool audienceHolds(const QVariantMap &payload, const QString &clientId)
{
    const QVariant aud = payload.value(QStringLiteral("aud"));
    int audiences = 0;
    bool held = false;
    if (isText(aud)) {
        audiences = 1;
        held = aud.toString() == clientId;
    } else if (aud.userType() == QMetaType::QVariantList) {
        for (const QVariant &one : *static_cast<const QVariantList *>(aud.constData())) {
            if (!isText(one))
                return false;
            ++audiences;
            held = held || one.toString() == clientId;
        }
    }
    if (!held)
        return false;
    const auto azp = payload.constFind(QStringLiteral("azp"));
    if (azp == payload.cend())
        return audiences == 1;
    return isText(*azp) && azp->toString() == clientId;
}

} // namespace

Outcome IdTokenVerifier::verify(const QByteArray &token, const JwkSet &keys, const Expected &expected,
                                QVariantMap &claims, QString &error)
{
    const char *text = token.constData();
    // The token must hold exactly two dots. A token with no dot, one dot or three dots ends as
    // Malformed.
    const int firstDot = dotFrom(token, 0);
    const int secondDot = firstDot < 0 ? -1 : dotFrom(token, firstDot + 1);
    if (secondDot < 0 || dotFrom(token, secondDot + 1) >= 0)
        return fail(Outcome::Malformed, error, "Malformed ID token");

    QVariantMap header;
    if (!decodeObject(text, firstDot, header))
        return fail(Outcome::Malformed, error, "Malformed ID token");
    const QVariant *alg = textMember(header, QStringLiteral("alg"));
    if (!alg || alg->toString() != QLatin1String("RS256"))
        return fail(Outcome::Malformed, error, "Unsupported ID token algorithm");
    if (header.contains(QStringLiteral("crit")))
        return fail(Outcome::Malformed, error, "Unsupported ID token extension");
    const auto kidMember = header.constFind(QStringLiteral("kid"));
    const bool hasKid = kidMember != header.cend();
    if (hasKid && !isText(*kidMember))
        return fail(Outcome::Malformed, error, "Malformed ID token");
    const QString kid = hasKid ? kidMember->toString() : QString();

    // Only keys from the provider's set are ever used. The header is not trusted to supply a key
    // of its own.
    EVP_PKEY *key = keys.signingKey(kid, hasKid);
    if (!key)
        return fail(Outcome::UnknownKey, error, "Unknown ID token key");
    QByteArray signature;
    if (!decodeBase64Url(text + secondDot + 1, token.size() - secondDot - 1, signature))
        return fail(Outcome::Malformed, error, "Malformed ID token");
    // An RSA signature is exactly as long as the modulus, for example 256 bytes for a 2048-bit
    // key. A signature of any other length is rejected before libcrypto is asked to verify it. The
    // signed input is the first secondDot bytes of the token, meaning its header and payload as
    // they were sent.
    if (signature.size() != EVP_PKEY_get_size(key) || !verifyRs256(key, text, secondDot, signature))
        return fail(Outcome::BadSignature, error, "Bad ID token signature");

    // The payload is decoded only after the signature checks out. An unsigned or forged payload is
    // never parsed.
    QVariantMap payload;
    if (!decodeObject(text + firstDot + 1, secondDot - firstDot - 1, payload))
        return fail(Outcome::Malformed, error, "Malformed ID token");

    const QVariant *iss = textMember(payload, QStringLiteral("iss"));
    if (!iss || iss->toString() != expected.issuer)
        return fail(Outcome::BadClaims, error, "Wrong ID token issuer");
    if (!audienceHolds(payload, expected.clientId))
        return fail(Outcome::BadClaims, error, "Wrong ID token audience");
    double exp = 0, iat = 0, nbf = 0;
    bool hasExp = false, hasIat = false, hasNbf = false;
    if (!readTime(payload, QStringLiteral("exp"), true, exp, hasExp)
        || !readTime(payload, QStringLiteral("iat"), true, iat, hasIat)
        || !readTime(payload, QStringLiteral("nbf"), false, nbf, hasNbf))
        return fail(Outcome::BadClaims, error, "Malformed ID token times");
    const double now = double(expected.nowSeconds);
    // Written as a negated comparison. For exp 1000, a now of 1059 passes and a now of 1060 fails.
    if (!(now < exp + double(kLeewaySeconds)))
        return fail(Outcome::BadClaims, error, "ID token expired");
    // Rejects an "iat" or "nbf" more than kLeewaySeconds ahead of now. For example, with now 1000,
    // an iat of 1061 fails and an iat of 1060 passes.
    if (iat > now + double(kLeewaySeconds) || (hasNbf && nbf > now + double(kLeewaySeconds)))
        return fail(Outcome::BadClaims, error, "ID token not yet valid");
    const QVariant *nonce = textMember(payload, QStringLiteral("nonce"));
    // An empty expected nonce fails as well, so a sign-in without a nonce can never match a token
    // that has none.
    if (expected.nonce.isEmpty() || !nonce || nonce->toString() != expected.nonce)
        return fail(Outcome::BadClaims, error, "Wrong ID token nonce");
    const QVariant *sub = textMember(payload, QStringLiteral("sub"));
    if (!sub || sub->toString().isEmpty())
        return fail(Outcome::BadClaims, error, "ID token without subject");

    claims = std::move(payload);
    return Outcome::Valid;
}

} // namespace auth
