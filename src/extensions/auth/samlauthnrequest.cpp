/*
 * Builds the redirect-binding address of a SAML sign-in. xml() writes the AuthnRequest,
 * deflateRaw() compresses it, and redirectUrl() encodes it with the relay state and, when the
 * configuration asks, an RSA-SHA256 signature made by sign(). The configuration supplies the
 * provider and service addresses, the issuer name and the signing key; nothing is kept between
 * calls.
 */
#include "samlauthnrequest.h"

#include "samlconfiguration.h"
#include "signinstore.h"

#include <QDateTime>
#include <QUrl>

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>

namespace auth {
namespace {

// Escapes &, <, > and the double quote, so a value cannot close the quoted attribute it is written
// into.
QByteArray attributeValue(const QString &value)
{
    return value.toHtmlEscaped().toUtf8();
}

QByteArray sign(EVP_PKEY *key, const QByteArray &data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return {};
    // The first EVP_DigestSign call, with a null buffer, only reports the maximum signature
    // length; the second writes the signature and sets the real length, which the resize below
    // keeps.
    size_t length = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(data.constData());
    if (EVP_DigestSign(ctx.get(), nullptr, &length, in, size_t(data.size())) != 1)
        return {};
    QByteArray signature(int(length), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, in,
                       size_t(data.size()))
        != 1)
        return {};
    signature.resize(int(length));
    return signature;
}

} // namespace

QString SamlAuthnRequest::newRequestId()
{
    // 20 bytes give 40 hex digits, so an ID is 41 characters long.
    const QByteArray bytes = SignInStore::randomBytes(20);
    if (bytes.isEmpty())
        return {};
    return QLatin1Char('_') + QString::fromLatin1(bytes.toHex());
}

QByteArray SamlAuthnRequest::xml(const SamlConfiguration &configuration, const QString &requestId, qint64 nowMs)
{
    // ISO 8601 in UTC, without milliseconds.
    const QString instant = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC).toString(Qt::ISODate);
    QByteArray out;
    out.reserve(640);
    out += "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\""
           " xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"";
    out += attributeValue(requestId);
    out += "\" Version=\"2.0\" IssueInstant=\"";
    out += instant.toLatin1();
    out += "\" Destination=\"";
    out += attributeValue(configuration.idpRedirectUrl());
    out += "\" ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" AssertionConsumerServiceURL=\"";
    out += attributeValue(configuration.loginUrl());
    out += "\"><saml:Issuer>";
    // The issuer is element text, escaped the same way as the attribute values.
    out += configuration.spEntityId().toHtmlEscaped().toUtf8();
    out += "</saml:Issuer></samlp:AuthnRequest>";
    return out;
}

QByteArray SamlAuthnRequest::deflateRaw(const QByteArray &data)
{
    z_stream stream{};
    // Negative window bits: raw DEFLATE without the zlib wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the largest possible output for this input, so the single Z_FINISH call
    // below can finish in one pass; anything but Z_STREAM_END means it did not, and the result is
    // empty.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    const uLong written = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return {};
    // total_out is the compressed length; the rest of the bound-sized buffer is cut off.
    out.resize(int(written));
    return out;
}

QString SamlAuthnRequest::redirectUrl(const SamlConfiguration &configuration, const QString &requestId,
                                      const QString &relayState, qint64 nowMs, QString &error)
{
    const QByteArray deflated = deflateRaw(xml(configuration, requestId, nowMs));
    // An empty result covers both a failed deflate and a failed zlib setup.
    if (deflated.isEmpty()) {
        error = QStringLiteral("Cannot encode the request");
        return {};
    }
    // The signature covers the parameters exactly as they appear in the
    // address, so the query is built by hand rather than by QUrlQuery.
    QByteArray query = "SAMLRequest=" + QUrl::toPercentEncoding(QString::fromLatin1(deflated.toBase64()))
                       + "&RelayState=" + QUrl::toPercentEncoding(relayState);
    if (configuration.signsRequests()) {
        // SigAlg joins the query before signing because the signature covers it too.
        query += "&SigAlg=" + QUrl::toPercentEncoding(QString::fromLatin1(kRsaSha256));
        const QByteArray signature = sign(configuration.signingKey(), query);
        if (signature.isEmpty()) {
            error = QStringLiteral("Cannot sign the request");
            return {};
        }
        query += "&Signature=" + QUrl::toPercentEncoding(QString::fromLatin1(signature.toBase64()));
    }
    // A fragment would swallow the query; it means nothing to the provider.
    const QString base = configuration.idpRedirectUrl().section(QLatin1Char('#'), 0, 0);
    return base + (base.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) + QString::fromLatin1(query);
}

} // namespace auth
