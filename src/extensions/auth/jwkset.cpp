/*
 * Turns the provider's key set document into libcrypto RSA public keys and supplies the strict
 * Base64url decoder that both this file and ID token checking use. fromJson keeps only entries fit
 * for RS256 whose "n" and "e" decode strictly. Each of those is then built by rsaKey, which
 * insists on at least kMinimumBits. signingKey later picks a key by kid, or takes the single key
 * when the token names no kid.
 */
#include "jwkset.h"
#include "providerjson.h"

#include <QJsonArray>
#include <QJsonObject>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace auth {
namespace {

// Enforced twice: once on the modulus number before the key is built, and again on the finished
// key.
constexpr int kMinimumBits = 2048;

// Maps each byte to its 6-bit value in the URL-safe alphabet, and every other byte to -1. The
// constructor is constexpr, so kTable is filled in at compile time.
struct Base64UrlTable
{
    signed char value[256];
    constexpr Base64UrlTable() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 26; ++i) {
            value['A' + i] = static_cast<signed char>(i);
            value['a' + i] = static_cast<signed char>(26 + i);
        }
        for (int i = 0; i < 10; ++i)
            value['0' + i] = static_cast<signed char>(52 + i);
        value[static_cast<unsigned char>('-')] = 62;
        value[static_cast<unsigned char>('_')] = 63;
    }
};

constexpr Base64UrlTable kTable;

// A "use" or "alg" that is present but not a string reads as "" and is rejected. A "key_ops" that
// is not an array reads as an empty array, which lacks "verify", so it is rejected too.
bool isFitForRs256(const QJsonObject &jwk)
{
    if (jwk.value(QLatin1String("kty")).toString() != QLatin1String("RSA"))
        return false;
    const QJsonValue use = jwk.value(QLatin1String("use"));
    if (!use.isUndefined() && use.toString() != QLatin1String("sig"))
        return false;
    const QJsonValue alg = jwk.value(QLatin1String("alg"));
    if (!alg.isUndefined() && alg.toString() != QLatin1String("RS256"))
        return false;
    const QJsonValue ops = jwk.value(QLatin1String("key_ops"));
    if (!ops.isUndefined() && !ops.toArray().contains(QLatin1String("verify")))
        return false;
    return true;
}

} // namespace

// Each group of 4 characters gives 3 bytes. A tail of 2 characters gives 1 byte and a tail of 3
// gives 2, while a tail of 1 cannot be valid. For example, size 6 resizes the output to 3 + 1 = 4
// bytes. An empty input succeeds and leaves out empty.
bool decodeBase64Url(const char *text, int size, QByteArray &out)
{
    if (size < 0 || size % 4 == 1)
        return false;
    out.resize(size / 4 * 3 + (size % 4 ? size % 4 - 1 : 0));
    char *to = out.data();
    const auto *from = reinterpret_cast<const unsigned char *>(text);
    const int whole = size / 4 * 4;
    for (int i = 0; i < whole; i += 4) {
        const int a = kTable.value[from[i]], b = kTable.value[from[i + 1]];
        const int c = kTable.value[from[i + 2]], d = kTable.value[from[i + 3]];
        // Any character outside the alphabet gives -1. OR-ing the four values together is negative
        // when any one of them is.
        if ((a | b | c | d) < 0)
            return false;
        const unsigned bits = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
        *to++ = char(bits >> 16);
        *to++ = char(bits >> 8);
        *to++ = char(bits);
    }
    const int rest = size - whole;
    if (rest == 2) {
        const int a = kTable.value[from[whole]], b = kTable.value[from[whole + 1]];
        // A 2-character tail carries 12 bits, of which only 8 are used, so the low 4 bits of b
        // must be zero. For "QQ": a = b = 16, 16 & 0x0f is 0, and the byte is 16<<2 | 16>>4 = 65.
        if ((a | b) < 0 || (b & 0x0f))
            return false;
        *to++ = char(a << 2 | b >> 4);
    } else if (rest == 3) {
        const int a = kTable.value[from[whole]], b = kTable.value[from[whole + 1]];
        const int c = kTable.value[from[whole + 2]];
        // A 3-character tail carries 18 bits and uses 16, so the low 2 bits of c must be zero.
        if ((a | b | c) < 0 || (c & 0x03))
            return false;
        *to++ = char(a << 2 | b >> 4);
        *to++ = char((b & 0x0f) << 4 | c >> 2);
    }
    return true;
}

std::shared_ptr<EVP_PKEY> JwkSet::rsaKey(const QByteArray &modulus, const QByteArray &exponent)
{
    // An empty "n" or "e", including a member that is missing and so decodes to nothing, ends here
    // with no key.
    if (modulus.isEmpty() || exponent.isEmpty())
        return {};
    BIGNUM *n = BN_bin2bn(reinterpret_cast<const unsigned char *>(modulus.constData()), modulus.size(), nullptr);
    BIGNUM *e = BN_bin2bn(reinterpret_cast<const unsigned char *>(exponent.constData()), exponent.size(), nullptr);
    EVP_PKEY *key = nullptr;
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *context = nullptr;
    // Each step runs only if every earlier one succeeded. The clean-up below frees whatever was
    // made, and BN_free and the other *_free calls accept null. Leading zero bytes in the modulus
    // do not count toward BN_num_bits.
    if (n && e && build && BN_num_bits(n) >= kMinimumBits && !BN_is_zero(e)
        && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n)
        && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e)
        && (params = OSSL_PARAM_BLD_to_param(build)) != nullptr
        && (context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr
        && EVP_PKEY_fromdata_init(context) == 1) {
        if (EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
            key = nullptr;
    }
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    if (key && EVP_PKEY_get_bits(key) < kMinimumBits) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key ? std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free) : std::shared_ptr<EVP_PKEY>();
}

JwkSet JwkSet::fromJson(const QByteArray &json)
{
    JwkSet set;
    QJsonObject document;
    if (!readJsonObject(json, document))
        return set;
    // A document without a "keys" array gives an empty set, as does one whose "keys" is not an
    // array.
    const QJsonArray keys = document.value(QLatin1String("keys")).toArray();
    for (const QJsonValue &value : keys) {
        const QJsonObject jwk = value.toObject();
        if (!isFitForRs256(jwk))
            continue;
        const QJsonValue kid = jwk.value(QLatin1String("kid"));
        // A kid that is present must be a string. A missing kid is stored as an empty string.
        if (!kid.isUndefined() && !kid.isString())
            continue;
        const QByteArray n = jwk.value(QLatin1String("n")).toString().toLatin1();
        const QByteArray e = jwk.value(QLatin1String("e")).toString().toLatin1();
        QByteArray modulus, exponent;
        if (!decodeBase64Url(n.constData(), n.size(), modulus) || !decodeBase64Url(e.constData(), e.size(), exponent))
            continue;
        auto key = rsaKey(modulus, exponent);
        if (key)
            set.m_keys.push_back(Key{kid.toString(), std::move(key)});
    }
    return set;
}

EVP_PKEY *JwkSet::signingKey(const QString &kid, bool hasKid) const
{
    // With no kid in the token, a key is returned only if the set holds exactly one key. Two keys,
    // or none, give null.
    if (!hasKid)
        return m_keys.size() == 1 ? m_keys.front().key.get() : nullptr;
    EVP_PKEY *found = nullptr;
    for (const Key &key : m_keys) {
        if (key.kid == kid) {
            // Two keys under one kid: which one is meant is unknown.
            if (found)
                return nullptr;
            found = key.key.get();
        }
    }
    return found;
}

} // namespace auth
