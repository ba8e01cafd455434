#include "idtoken.h"

#include "jwkset.h"
#include "providerjson.h"

#include <QJsonArray>
#include <QJsonObject>

#include <openssl/evp.h>

#include <cmath>
#include <memory>

namespace auth {
namespace {

using Outcome = IdTokenVerifier::Outcome;

Outcome fail(Outcome outcome, QString &error, const char *text)
{
    error = QString::fromLatin1(text);
    return outcome;
}

bool decodeObject(const char *text, int size, QJsonObject &object)
{
    QByteArray bytes;
    if (!decodeBase64Url(text, size, bytes))
        return false;
    return readJsonObject(bytes, object);
}

// Fetched once: an implicit fetch by EVP_sha256() searches the providers
// on every call.
const EVP_MD *sha256()
{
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
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(input),
                            size_t(inputSize))
           == 1;
}

// A NumericDate: a finite JSON number.
bool readTime(const QJsonObject &payload, QLatin1String name, bool required, double &seconds, bool &present)
{
    const QJsonValue value = payload.value(name);
    present = !value.isUndefined();
    if (!present)
        return !required;
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return false;
    seconds = value.toDouble();
    return true;
}

bool audienceHolds(const QJsonObject &payload, const QString &clientId)
{
    const QJsonValue aud = payload.value(QLatin1String("aud"));
    int audiences = 0;
    bool held = false;
    if (aud.isString()) {
        audiences = 1;
        held = aud.toString() == clientId;
    } else if (aud.isArray()) {
        for (const QJsonValue &one : aud.toArray()) {
            if (!one.isString())
                return false;
            ++audiences;
            held = held || one.toString() == clientId;
        }
    }
    if (!held)
        return false;
    const QJsonValue azp = payload.value(QLatin1String("azp"));
    if (azp.isUndefined())
        return audiences == 1;
    return azp.isString() && azp.toString() == clientId;
}

} // namespace

Outcome IdTokenVerifier::verify(const QByteArray &token, const JwkSet &keys, const Expected &expected,
                                QVariantMap &claims, QString &error)
{
    const int firstDot = token.indexOf('.');
    const int secondDot = firstDot < 0 ? -1 : token.indexOf('.', firstDot + 1);
    if (secondDot < 0 || token.indexOf('.', secondDot + 1) >= 0)
        return fail(Outcome::Malformed, error, "Malformed ID token");
    const char *text = token.constData();

    QJsonObject header;
    if (!decodeObject(text, firstDot, header))
        return fail(Outcome::Malformed, error, "Malformed ID token");
    if (header.value(QLatin1String("alg")).toString() != QLatin1String("RS256"))
        return fail(Outcome::Malformed, error, "Unsupported ID token algorithm");
    if (header.contains(QLatin1String("crit")))
        return fail(Outcome::Malformed, error, "Unsupported ID token extension");
    const QJsonValue kid = header.value(QLatin1String("kid"));
    if (!kid.isUndefined() && !kid.isString())
        return fail(Outcome::Malformed, error, "Malformed ID token");

    EVP_PKEY *key = keys.signingKey(kid.toString(), !kid.isUndefined());
    if (!key)
        return fail(Outcome::UnknownKey, error, "Unknown ID token key");
    QByteArray signature;
    if (!decodeBase64Url(text + secondDot + 1, token.size() - secondDot - 1, signature))
        return fail(Outcome::Malformed, error, "Malformed ID token");
    if (signature.size() != EVP_PKEY_get_size(key) || !verifyRs256(key, text, secondDot, signature))
        return fail(Outcome::BadSignature, error, "Bad ID token signature");

    QJsonObject payload;
    if (!decodeObject(text + firstDot + 1, secondDot - firstDot - 1, payload))
        return fail(Outcome::Malformed, error, "Malformed ID token");

    const QJsonValue iss = payload.value(QLatin1String("iss"));
    if (!iss.isString() || iss.toString() != expected.issuer)
        return fail(Outcome::BadClaims, error, "Wrong ID token issuer");
    if (!audienceHolds(payload, expected.clientId))
        return fail(Outcome::BadClaims, error, "Wrong ID token audience");
    double exp = 0, iat = 0, nbf = 0;
    bool hasExp = false, hasIat = false, hasNbf = false;
    if (!readTime(payload, QLatin1String("exp"), true, exp, hasExp)
        || !readTime(payload, QLatin1String("iat"), true, iat, hasIat)
        || !readTime(payload, QLatin1String("nbf"), false, nbf, hasNbf))
        return fail(Outcome::BadClaims, error, "Malformed ID token times");
    const double now = double(expected.nowSeconds);
    if (!(now < exp + double(kLeewaySeconds)))
        return fail(Outcome::BadClaims, error, "ID token expired");
    if (iat > now + double(kLeewaySeconds) || (hasNbf && nbf > now + double(kLeewaySeconds)))
        return fail(Outcome::BadClaims, error, "ID token not yet valid");
    const QJsonValue nonce = payload.value(QLatin1String("nonce"));
    if (expected.nonce.isEmpty() || !nonce.isString() || nonce.toString() != expected.nonce)
        return fail(Outcome::BadClaims, error, "Wrong ID token nonce");
    const QJsonValue sub = payload.value(QLatin1String("sub"));
    if (!sub.isString() || sub.toString().isEmpty())
        return fail(Outcome::BadClaims, error, "ID token without subject");

    claims = payload.toVariantMap();
    return Outcome::Valid;
}

} // namespace auth
