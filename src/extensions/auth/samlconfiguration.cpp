/*
 * Checks a SAML identity- and service-provider pair and turns it into a SamlConfiguration. The
 * addresses are checked by isAllowedUrl(), the provider's certificate becomes an xmlsec
 * verification key, and, for signed requests, the service's RSA private key is read. Certificates
 * and keys may be PEM or bare Base64 DER. create() fills a fresh object step by step and returns
 * null on the first refusal; the object's destructor frees whichever keys it already holds, so
 * every early return releases them.
 */
#include "samlconfiguration.h"

#include "xmlsecurity.h"

#include <QByteArray>
#include <QHostAddress>
#include <QUrl>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <xmlsec/openssl/evp.h>

namespace auth {
namespace {

const QString kUnusableCertificate = QStringLiteral("Invalid identity provider certificate");

// Deleters that let unique_ptr free OpenSSL objects on every return path.
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct X509Free
{
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};

// An encrypted key must fail instead of asking a terminal for a passphrase.
int noPassphrase(char *, int, int, void *)
{
    // Returning -1 makes the PEM reader give up at once on an encrypted key.
    return -1;
}

bool isPem(const QByteArray &text)
{
    return text.contains("-----BEGIN ");
}

// Bare Base64 as pasted from metadata: line breaks and blanks allowed.
QByteArray derFromBase64(QByteArray text)
{
    // simplified() turns each run of whitespace into one space, which is then removed; any other
    // non-Base64 character makes the decode fail and yields an empty array.
    text = text.simplified().replace(' ', QByteArray());
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

std::unique_ptr<X509, X509Free> readCertificate(const QByteArray &text)
{
    if (isPem(text)) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.constData(), text.size()));
        if (!bio)
            return {};
        return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    }
    const QByteArray der = derFromBase64(text);
    const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
    // d2i_X509 advances data past what it read, which the trailing-bytes check below relies on.
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &data, der.size()));
    // Trailing bytes mean this was not one certificate.
    if (cert && data != reinterpret_cast<const unsigned char *>(der.constData()) + der.size())
        return {};
    return cert;
}

std::unique_ptr<EVP_PKEY, KeyFree> readPrivateKey(const QByteArray &text)
{
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    if (isPem(text)) {
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.constData(), text.size()));
        if (bio)
            key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    } else {
        const QByteArray der = derFromBase64(text);
        const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
        key.reset(d2i_AutoPrivateKey(nullptr, &data, der.size()));
    }
    // Only RSA keys are kept, since requests are signed with RSA-SHA256.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        key.reset();
    return key;
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString text(const QVariantMap &map, const char *key)
{
    const QVariant value = map.value(QLatin1String(key));
    // A value of any other type, such as a number, reads as empty and so fails the checks that
    // follow.
    return value.userType() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

bool SamlConfiguration::isAllowedUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    // An address with a user name or password, or without a host, is refused.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    // Plain http is allowed only towards the own machine.
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

std::shared_ptr<const SamlConfiguration> SamlConfiguration::create(const QVariantMap &idp, const QVariantMap &sp,
                                                                   QString &error)
{
    // Checked first, since the verification key below needs xmlsec.
    if (!XmlSecurity::ready()) {
        error = QStringLiteral("XML security unavailable");
        return {};
    }
    std::shared_ptr<SamlConfiguration> c(new SamlConfiguration);

    c->m_idpEntityId = text(idp, "entity_id");
    if (c->m_idpEntityId.isEmpty()) {
        error = QStringLiteral("Missing identity provider entity id");
        return {};
    }
    c->m_idpRedirectUrl = text(idp.value(QStringLiteral("login_method")).toMap(), "redirect");
    if (!isAllowedUrl(c->m_idpRedirectUrl)) {
        error = QStringLiteral("Invalid identity provider login address");
        return {};
    }
    c->m_loginUrl = text(sp, "login_url");
    if (!isAllowedUrl(c->m_loginUrl)) {
        error = QStringLiteral("Invalid service provider login address");
        return {};
    }
    const QVariant entityId = sp.value(QStringLiteral("entity_id"));
    // An absent entity id is allowed and falls back to the login address; one that is present but
    // empty or not a string is refused.
    if (entityId.isValid() && (entityId.userType() != QMetaType::QString || entityId.toString().isEmpty())) {
        error = QStringLiteral("Invalid service provider entity id");
        return {};
    }
    c->m_spEntityId = entityId.isValid() ? entityId.toString() : c->m_loginUrl;

    const auto cert = readCertificate(text(idp, "x509_cert").toUtf8());
    if (!cert) {
        error = kUnusableCertificate;
        return {};
    }
    // X509_get_pubkey returns a new reference, so each refusal before the adoption must free it.
    EVP_PKEY *publicKey = X509_get_pubkey(cert.get());
    const int keyType = publicKey ? EVP_PKEY_get_base_id(publicKey) : EVP_PKEY_NONE;
    // Only RSA and EC certificate keys are accepted.
    if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC) {
        EVP_PKEY_free(publicKey);
        error = kUnusableCertificate;
        return {};
    }
    // The key data takes the reference X509_get_pubkey gave us.
    xmlSecKeyDataPtr keyData = xmlSecOpenSSLEvpKeyAdopt(publicKey);
    if (!keyData) {
        EVP_PKEY_free(publicKey);
        error = kUnusableCertificate;
        return {};
    }
    c->m_verificationKey = xmlSecKeyCreate();
    // If the key cannot take the data, the data is destroyed here together with the key it
    // adopted; m_verificationKey itself is freed by the destructor.
    if (!c->m_verificationKey || xmlSecKeySetValue(c->m_verificationKey, keyData) < 0) {
        xmlSecKeyDataDestroy(keyData);
        error = kUnusableCertificate;
        return {};
    }

    const QVariant signedRequests = idp.value(QStringLiteral("authn_request_signed"));
    // Only a real boolean true asks for signed requests; a string "true" does not.
    if (signedRequests.userType() == QMetaType::Bool && signedRequests.toBool()) {
        auto key = readPrivateKey(text(sp, "private_key").toUtf8());
        if (!key) {
            error = QStringLiteral("Signed requests need a usable RSA private key");
            return {};
        }
        // release() hands ownership to the object, and the destructor frees it.
        c->m_signingKey = key.release();
    }
    return c;
}

SamlConfiguration::~SamlConfiguration()
{
    if (m_verificationKey)
        xmlSecKeyDestroy(m_verificationKey);
    // EVP_PKEY_free accepts null, so no check is needed when requests are not signed.
    EVP_PKEY_free(m_signingKey);
}

} // namespace auth
