/*
 * Plays a SAML identity provider for tests of the product's single sign-on. readRequest() undoes
 * the HTTP-Redirect encoding of an AuthnRequest (percent, base64, raw deflate), keeps the exact
 * query text that was signed and reads the request's ID, issuer and consumer URL;
 * verifyRequestSignature() checks that query text against a certificate. responseXml() builds a
 * Response for such a request, signs the assertion or the whole response with xmlsec, and then
 * applies the chosen Fault, each of which changes one part, such as the audience, the times or
 * where the signed assertion sits. Two self-signed credentials are made at construction: the one
 * idpSettings() publishes, and another used only for Fault::OtherKey. ready() starts libxml2 and
 * xmlsec once per process; readRequest() checks it before parsing and responseXml() before
 * anything else.
 */
#include "support/saml_identity_provider.h"

#include <QDateTime>
#include <QStringList>
#include <QUrl>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/crypto.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>
#include <zlib.h>

#include <memory>
#include <mutex>

namespace test {
namespace {

// Namespace of the protocol elements: Response, AuthnRequest, Extensions.
constexpr const char *kProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
// Namespace of Issuer, Assertion, Subject and NameID, which childOf() looks up in it.
constexpr const char *kAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";

const xmlChar *xml(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

// Started once, never shut down; the module under test shares the library
// and finds it started.
bool ready()
{
    static std::once_flag once;
    static bool started = false;
    // call_once never retries: when a start fails, every later ready() answers false.
    std::call_once(once, [] {
        xmlInitParser();
        // xmlSecInit runs only when the transform list is still empty, that is, when xmlsec has
        // not already been started in this process.
        if (xmlSecTransformIdsGet()->id == nullptr && xmlSecInit() < 0)
            return;
        // A registered RSA-SHA256 transform means the OpenSSL crypto part is already up; otherwise
        // it is started here.
        if (xmlSecTransformIdListFind(xmlSecTransformIdsGet(), xmlSecOpenSSLTransformRsaSha256GetKlass()) != 1
            && (xmlSecOpenSSLAppInit(nullptr) < 0 || xmlSecOpenSSLInit() < 0))
            return;
        // Set only after both steps succeed.
        started = true;
    });
    return started;
}

struct DocFree
{
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

QString bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data points into the BIO's own buffer, which is not NUL-terminated, so the
    // length it returns is used and the text is copied before the BIO is freed.
    return QString::fromLatin1(data, int(size));
}

QString randomHex(int bytes)
{
    QByteArray data(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(data.data()), bytes);
    // 20 bytes give 40 hex characters; the IDs built from them start with '_' because an XML ID
    // may not begin with a digit.
    return QString::fromLatin1(data.toHex());
}

QString isoTime(qint64 ms)
{
    // UTC in ISO form, ending in "Z", as SAML times are written.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

QByteArray inflateRaw(const QByteArray &data)
{
    z_stream stream{};
    // -MAX_WBITS selects raw deflate, without the zlib header and checksum, as the redirect
    // binding sends it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return {};
    QByteArray out;
    char buffer[4096];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    int rc = Z_OK;
    // A request is small; 64 rounds of 4 KiB is far more than one needs.
    for (int round = 0; round < 64 && rc == Z_OK; ++round) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        // Keeps whatever this round produced, which may be less than the buffer.
        out.append(buffer, int(sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    // Only a stream that reached its end counts: truncated or corrupt input, or output beyond 64
    // rounds, gives an empty result.
    return rc == Z_STREAM_END ? out : QByteArray();
}

QString attributeOf(xmlNode *node, const char *name)
{
    xmlChar *value = xmlGetNoNsProp(node, xml(name));
    // A missing attribute yields a null QString.
    const QString text = value ? QString::fromUtf8(reinterpret_cast<const char *>(value)) : QString();
    xmlFree(value);
    return text;
}

xmlNode *childOf(xmlNode *parent, const char *ns, const char *name)
{
    // A null parent gives null, so nested childOf() calls stop quietly at the first missing
    // element.
    return parent ? xmlSecFindChild(parent, xml(name), xml(ns)) : nullptr;
}

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

QString attributeStatement(const QVariantMap &attributes)
{
    if (attributes.isEmpty())
        return {};
    QString out = QStringLiteral("<saml:AttributeStatement>");
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        out += QStringLiteral("<saml:Attribute Name=\"%1\">").arg(escaped(it.key()));
        // A QStringList becomes one AttributeValue per entry; any other value becomes one, through
        // toString().
        const QStringList values = it.value().userType() == QMetaType::QStringList ? it.value().toStringList()
                                                                                  : QStringList{it.value().toString()};
        for (const QString &value : values)
            out += QStringLiteral("<saml:AttributeValue>%1</saml:AttributeValue>").arg(escaped(value));
        out += QStringLiteral("</saml:Attribute>");
    }
    // An empty map yields an empty string, which leaves the attribute line of the response blank.
    return out + QStringLiteral("</saml:AttributeStatement>");
}

bool sign(xmlDoc *doc, xmlNode *target, const SamlIdentityProvider::Credentials &signer,
          SamlIdentityProvider::Fault fault, bool keyInfo)
{
    using Fault = SamlIdentityProvider::Fault;
    // WholeDocument gives an empty reference URI, which covers the whole document; otherwise the
    // reference points at the target's ID, as in "#_3fa2".
    const QByteArray id = fault == Fault::WholeDocument ? QByteArray() : '#' + attributeOf(target, "ID").toUtf8();
    // The faults choose the canonicalization (InclusiveC14n) and the signature algorithm
    // (WeakSignature, RSA-SHA1).
    xmlNode *signature = xmlSecTmplSignatureCreate(
        doc, fault == Fault::InclusiveC14n ? xmlSecTransformInclC14NId : xmlSecTransformExclC14NId,
        fault == Fault::WeakSignature ? xmlSecTransformRsaSha1Id : xmlSecTransformRsaSha256Id, nullptr);
    if (!signature)
        return false;
    xmlNode *issuer = childOf(target, kAssertionNs, "Issuer");
    // The Signature goes right after the target's Issuer, where SAML's schema places it, and at
    // the end only when there is no Issuer.
    if (issuer)
        xmlAddNextSibling(issuer, signature);
    else
        xmlAddChild(target, signature);
    xmlNode *reference = xmlSecTmplSignatureAddReference(
        signature, fault == Fault::WeakDigest ? xmlSecTransformSha1Id : xmlSecTransformSha256Id, nullptr,
        xml(id.constData()), nullptr);
    // The enveloped transform leaves the Signature out of its own digest; exclusive c14n follows
    // it.
    if (!reference || !xmlSecTmplReferenceAddTransform(reference, xmlSecTransformEnvelopedId)
        || !xmlSecTmplReferenceAddTransform(reference, xmlSecTransformExclC14NId))
        return false;
    const QByteArray pem = signer.privateKeyPem.toLatin1();
    xmlSecDSigCtx context;
    if (xmlSecDSigCtxInitialize(&context, nullptr) < 0)
        return false;
    context.signKey = xmlSecOpenSSLAppKeyLoadMemory(reinterpret_cast<const xmlSecByte *>(pem.constData()),
                                                    static_cast<xmlSecSize>(pem.size()), xmlSecKeyDataFormatPem,
                                                    nullptr, nullptr, nullptr);
    // Signing fills the digest and signature values into the template; the context is finalized on
    // every path after it was initialized.
    const bool signedOk = context.signKey && xmlSecDSigCtxSign(&context, signature) == 0;
    xmlSecDSigCtxFinalize(&context);
    if (!signedOk)
        return false;
    // KeyInfo is added after signing and lies outside SignedInfo, so it does not change what was
    // signed.
    if (keyInfo) {
        xmlNode *info = xmlNewChild(signature, signature->ns, xml("KeyInfo"), nullptr);
        xmlNode *data = xmlNewChild(info, signature->ns, xml("X509Data"), nullptr);
        const QByteArray certificate = signer.certificateBase64.toLatin1();
        xmlNewTextChild(data, signature->ns, xml("X509Certificate"), xml(certificate.constData()));
    }
    return true;
}

// Registers the ID attributes so that xmlsec finds "#id".
void addIds(xmlDoc *doc)
{
    // xmlSecAddIDs reads the names up to the null entry.
    static const xmlChar *ids[] = {xml("ID"), nullptr};
    xmlSecAddIDs(doc, xmlDocGetRootElement(doc), ids);
}

void setId(xmlNode *node, const QString &id)
{
    // Replaces an ID already on the node.
    xmlSetProp(node, xml("ID"), xml(id.toUtf8().constData()));
}

void removeSignature(xmlNode *node)
{
    // Only a Signature that is a direct child is removed.
    if (xmlNode *signature = xmlSecFindChild(node, xml("Signature"), xmlSecDSigNs)) {
        xmlUnlinkNode(signature);
        xmlFreeNode(signature);
    }
}

void setNameId(xmlNode *assertion, const QString &text)
{
    xmlNode *nameId = childOf(childOf(assertion, kAssertionNs, "Subject"), kAssertionNs, "NameID");
    // The old content is cleared first so that only the new text remains.
    xmlNodeSetContent(nameId, nullptr);
    xmlNodeAddContent(nameId, xml(text.toUtf8().constData()));
}

xmlNode *addExtensions(xmlNode *response)
{
    xmlNs *ns = xmlSearchNsByHref(response->doc, response, xml(kProtocolNs));
    xmlNode *extensions = xmlNewDocNode(response->doc, ns, xml("Extensions"), nullptr);
    // Extensions follows the response's Issuer, the place the schema gives it; callers fill the
    // returned node.
    xmlAddNextSibling(childOf(response, kAssertionNs, "Issuer"), extensions);
    return extensions;
}

// An unsigned copy of the assertion under an ID of its own, naming the
// administrator, placed right after it.
void addForgedCopy(xmlNode *assertion)
{
    // A deep copy, signature included; the signature is then removed and the ID replaced, so the
    // copy is unsigned and its ID differs from the signed one.
    xmlNode *forged = xmlDocCopyNode(assertion, assertion->doc, 1);
    removeSignature(forged);
    setId(forged, QLatin1Char('_') + randomHex(20));
    setNameId(forged, QStringLiteral("admin@example.test"));
    xmlAddNextSibling(assertion, forged);
}

} // namespace

// Each construction generates two 2048-bit RSA keys with their certificates.
SamlIdentityProvider::SamlIdentityProvider(const QString &entityId)
    : m_entityId(entityId)
    , m_credentials(makeCredentials(QStringLiteral("idp.example.test")))
    , m_otherCredentials(makeCredentials(QStringLiteral("other.example.test")))
{
    // Starts the libraries early; its result is checked again where they are used.
    ready();
}

SamlIdentityProvider::~SamlIdentityProvider() = default;

QVariantMap SamlIdentityProvider::idpSettings(bool signedRequests) const
{
    return {{QStringLiteral("entity_id"), m_entityId},
            {QStringLiteral("valid_until"), QString()},
            {QStringLiteral("authn_request_signed"), signedRequests},
            {QStringLiteral("x509_cert"), m_credentials.certificatePem},
            {QStringLiteral("login_method"), QVariantMap{{QStringLiteral("redirect"), ssoUrl()}}}};
}

SamlIdentityProvider::Credentials SamlIdentityProvider::makeCredentials(const QString &commonName)
{
    Credentials out;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        return out;
    // Version value 2 stands for an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    // A serial taken from the clock, modulo 1000000007, so that certificates made one after
    // another differ.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), long(QDateTime::currentMSecsSinceEpoch() % 1000000007));
    // Valid from an hour ago to a day ahead, so small clock offsets do not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(commonName.toUtf8().constData()), -1, -1, 0);
    // Issuer equals subject: the certificate is self-signed with its own key.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // Any failure returns empty credentials.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return out;

    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
    if (!PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
        || !PEM_write_bio_X509(certBio.get(), cert.get()))
        return out;
    unsigned char *der = nullptr;
    const int derSize = i2d_X509(cert.get(), &der);
    if (derSize <= 0)
        return out;
    // The DER form in base64 is what KeyInfo's X509Certificate carries; the PEM forms are for
    // settings and key loading.
    out.certificateBase64 = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(der), derSize).toBase64());
    OPENSSL_free(der);
    out.privateKeyPem = bioText(keyBio.get());
    out.certificatePem = bioText(certBio.get());
    return out;
}

SamlIdentityProvider::Request SamlIdentityProvider::readRequest(const QString &url)
{
    Request out;
    // FullyEncoded keeps the query as it was sent, so the signed text can be rebuilt byte for
    // byte.
    const QString query = QUrl(url).query(QUrl::FullyEncoded);
    QByteArray samlRequest;
    QByteArray relayState;
    QByteArray sigAlg;
    for (const QString &pair : query.split(QLatin1Char('&'))) {
        const QString name = pair.section(QLatin1Char('='), 0, 0);
        // Everything after the first '=' is the value, so the '=' padding of base64 stays in it.
        const QByteArray raw = pair.section(QLatin1Char('='), 1).toLatin1();
        if (name == QLatin1String("SAMLRequest"))
            samlRequest = raw;
        else if (name == QLatin1String("RelayState"))
            relayState = raw;
        else if (name == QLatin1String("SigAlg"))
            sigAlg = raw;
        else if (name == QLatin1String("Signature"))
            out.signature = QByteArray::fromBase64(QByteArray::fromPercentEncoding(raw));
    }
    // The signed text is rebuilt from the values as received, in this order: SAMLRequest,
    // RelayState, then SigAlg when one came.
    out.signedQuery = "SAMLRequest=" + samlRequest + "&RelayState=" + relayState;
    if (!sigAlg.isEmpty())
        out.signedQuery += "&SigAlg=" + sigAlg;
    out.relayState = QString::fromUtf8(QByteArray::fromPercentEncoding(relayState));
    out.sigAlg = QString::fromUtf8(QByteArray::fromPercentEncoding(sigAlg));
    // Undoes the encoding in reverse order: percent decoding, then base64, then raw inflate.
    out.xml = inflateRaw(QByteArray::fromBase64(QByteArray::fromPercentEncoding(samlRequest)));
    // On a request that does not decode, only the query fields are filled and valid stays false.
    if (out.xml.isEmpty() || !ready())
        return out;
    Doc doc(xmlReadMemory(out.xml.constData(), out.xml.size(), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || !xmlSecCheckNodeName(root, xml("AuthnRequest"), xml(kProtocolNs)))
        return out;
    out.id = attributeOf(root, "ID");
    out.consumerUrl = attributeOf(root, "AssertionConsumerServiceURL");
    out.destination = attributeOf(root, "Destination");
    if (xmlNode *issuer = childOf(root, kAssertionNs, "Issuer")) {
        xmlChar *text = xmlNodeGetContent(issuer);
        out.issuer = QString::fromUtf8(reinterpret_cast<const char *>(text));
        xmlFree(text);
    }
    // A request counts as valid only when it has an ID.
    out.valid = !out.id.isEmpty();
    return out;
}

bool SamlIdentityProvider::verifyRequestSignature(const Request &request, const QString &certificatePem)
{
    const QByteArray pem = certificatePem.toLatin1();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), pem.size()), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY *key = X509_get0_pubkey(cert.get());
    // Checks RSA with a SHA-256 digest over signedQuery, whatever SigAlg says; an unreadable
    // certificate gives false, and only an exact match returns 1.
    return key && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1
           && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(request.signature.constData()),
                               size_t(request.signature.size()),
                               reinterpret_cast<const unsigned char *>(request.signedQuery.constData()),
                               size_t(request.signedQuery.size()))
                  == 1;
}

QByteArray SamlIdentityProvider::responseXml(const Request &request, const Answer &answer) const
{
    if (!ready())
        return {};
    const Fault fault = answer.fault;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Expired moves every time 15 minutes back, so NotOnOrAfter, five minutes after that, lies 10
    // minutes in the past.
    const qint64 shift = fault == Fault::Expired ? -15 * 60 * 1000 : 0;
    const QString issuer =
        fault == Fault::WrongIssuer ? QStringLiteral("https://evil.example.test/metadata") : m_entityId;
    const QString audience = fault == Fault::WrongAudience ? QStringLiteral("https://other-sp.example.test")
                                                           : request.issuer;
    const QString recipient = fault == Fault::WrongRecipient
                                  ? QStringLiteral("https://127.0.0.1/ssologin/saml/someone-else")
                                  : request.consumerUrl;
    const QString destination = fault == Fault::WrongDestination
                                    ? QStringLiteral("https://127.0.0.1/ssologin/saml/someone-else")
                                    : request.consumerUrl;
    // The same text goes on the Response and on SubjectConfirmationData, so Unsolicited removes
    // InResponseTo from both.
    const QString inResponseTo = fault == Fault::Unsolicited
                                     ? QString()
                                     : QStringLiteral(" InResponseTo=\"%1\"").arg(escaped(request.id));
    const QString status = fault == Fault::FailedStatus ? QStringLiteral("urn:oasis:names:tc:SAML:2.0:status:Requester")
                                                        : QStringLiteral("urn:oasis:names:tc:SAML:2.0:status:Success");
    // Kept so that RepeatedId can give another element the same ID.
    const QString assertionId = QLatin1Char('_') + randomHex(20);

    const QString text =
        QStringLiteral("<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
                       "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_%1\" Version=\"2.0\" "
                       "IssueInstant=\"%2\" Destination=\"%3\"%4>\n")
            .arg(randomHex(20), isoTime(now), escaped(destination), inResponseTo)
        + QStringLiteral("  <saml:Issuer>%1</saml:Issuer>\n"
                         "  <samlp:Status><samlp:StatusCode Value=\"%2\"/></samlp:Status>\n")
              .arg(escaped(issuer), status)
        + QStringLiteral("  <saml:Assertion ID=\"%1\" Version=\"2.0\" IssueInstant=\"%2\">\n"
                         "    <saml:Issuer>%3</saml:Issuer>\n"
                         "    <saml:Subject>\n"
                         "      <saml:NameID Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress\">%4"
                         "</saml:NameID>\n")
              .arg(assertionId, isoTime(now + shift), escaped(issuer), escaped(answer.nameId))
        + QStringLiteral("      <saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">\n"
                         "        <saml:SubjectConfirmationData%1 Recipient=\"%2\" NotOnOrAfter=\"%3\"/>\n"
                         "      </saml:SubjectConfirmation>\n"
                         "    </saml:Subject>\n")
              .arg(inResponseTo, escaped(recipient), isoTime(now + shift + 5 * 60 * 1000))
        + QStringLiteral("    <saml:Conditions NotBefore=\"%1\" NotOnOrAfter=\"%2\">\n"
                         "      <saml:AudienceRestriction><saml:Audience>%3</saml:Audience>"
                         "</saml:AudienceRestriction>\n"
                         "    </saml:Conditions>\n")
              .arg(isoTime(now + shift - 60 * 1000), isoTime(now + shift + 5 * 60 * 1000), escaped(audience))
        + QStringLiteral("    <saml:AuthnStatement AuthnInstant=\"%1\" SessionIndex=\"_%2\">"
                         "<saml:AuthnContext><saml:AuthnContextClassRef>"
                         "urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport"
                         "</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement>\n")
              .arg(isoTime(now + shift), randomHex(8))
        + QStringLiteral("    %1\n  </saml:Assertion>\n</samlp:Response>\n").arg(attributeStatement(answer.attributes));

    const QByteArray source = text.toUtf8();
    Doc doc(xmlReadMemory(source.constData(), source.size(), nullptr, nullptr, XML_PARSE_NONET));
    if (!doc)
        return {};
    // IDs are registered before signing, so the reference "#_…" resolves to the target.
    addIds(doc.get());
    xmlNode *response = xmlDocGetRootElement(doc.get());
    xmlNode *assertion = childOf(response, kAssertionNs, "Assertion");

    if (fault != Fault::Unsigned) {
        const Credentials &signer = fault == Fault::OtherKey ? m_otherCredentials : m_credentials;
        // signResponse signs the whole Response instead of the Assertion; OtherKey signs with a
        // key the published certificate does not match.
        if (!sign(doc.get(), answer.signResponse ? response : assertion, signer, fault, answer.keyInfo))
            return {};
    }

    // Each fault below is applied after signing, so it changes a document that is already signed.
    switch (fault) {
    case Fault::AlteredAfterSigning:
        // Changes signed content, so the digest no longer matches.
        setNameId(assertion, QStringLiteral("admin@example.test"));
        break;
    case Fault::WrappedAssertion:
        // The unsigned copy takes the assertion's place, while the signed original moves into
        // Extensions, where its signature still verifies by ID.
        addForgedCopy(assertion);
        xmlUnlinkNode(assertion);
        xmlAddChild(addExtensions(response), assertion);
        break;
    case Fault::SecondAssertion:
        // Both the signed assertion and the unsigned copy stay side by side in the response.
        addForgedCopy(assertion);
        break;
    case Fault::RepeatedId: {
        // A second element carries the assertion's ID, so "#ID" names two elements.
        xmlNode *note = xmlNewChild(addExtensions(response), nullptr, xml("Note"), nullptr);
        setId(note, assertionId);
        break;
    }
    case Fault::SignatureMovedOut: {
        // Takes the Signature out of the assertion and puts it in Extensions.
        xmlNode *signature = xmlSecFindChild(assertion, xml("Signature"), xmlSecDSigNs);
        xmlUnlinkNode(signature);
        xmlAddChild(addExtensions(response), signature);
        break;
    }
    case Fault::XmlIdClash: {
        xmlNode *note = xmlNewChild(addExtensions(response), nullptr, xml("Note"), nullptr);
        // The xml prefix is always bound, so this sets xml:id to the assertion's ID.
        xmlNs *ns = xmlSearchNs(doc.get(), note, xml("xml"));
        xmlSetNsProp(note, ns, xml("id"), xml(attributeOf(assertion, "ID").toUtf8().constData()));
        break;
    }
    case Fault::EncryptedAssertion: {
        xmlNs *ns = xmlSearchNsByHref(doc.get(), response, xml(kAssertionNs));
        // An empty EncryptedAssertion in the xenc namespace, next to the real assertion.
        xmlNode *encrypted = xmlNewDocNode(doc.get(), ns, xml("EncryptedAssertion"), nullptr);
        xmlNode *data = xmlNewChild(encrypted, nullptr, xml("EncryptedData"), nullptr);
        xmlSetNs(data, xmlNewNs(data, xml("http://www.w3.org/2001/04/xmlenc#"), xml("xenc")));
        xmlAddNextSibling(assertion, encrypted);
        break;
    }
    case Fault::CommentInNameId: {
        // The signed text stays the same: exclusive c14n drops comments.
        xmlNode *nameId = childOf(childOf(assertion, kAssertionNs, "Subject"), kAssertionNs, "NameID");
        const QByteArray whole = answer.nameId.toUtf8();
        // Cuts after the '@', or in the middle when there is none: "alice@corp" becomes "alice@",
        // an empty comment, then "corp".
        const int cut = whole.indexOf('@') >= 0 ? whole.indexOf('@') + 1 : whole.size() / 2;
        xmlNodeSetContent(nameId, nullptr);
        xmlAddChild(nameId, xmlNewDocTextLen(doc.get(), xml(whole.constData()), cut));
        xmlAddChild(nameId, xmlNewDocComment(doc.get(), xml("")));
        xmlAddChild(nameId, xmlNewDocText(doc.get(), xml(whole.constData() + cut)));
        break;
    }
    default:
        break;
    }

    xmlChar *dumped = nullptr;
    int size = 0;
    // The serialization starts with the XML declaration, ahead of the root element.
    xmlDocDumpMemory(doc.get(), &dumped, &size);
    QByteArray out(reinterpret_cast<const char *>(dumped), size);
    xmlFree(dumped);
    if (fault == Fault::DoctypeEntity) {
        const int rootAt = out.indexOf("<samlp:Response");
        // The DOCTYPE goes right before the root, after the declaration.
        out.insert(rootAt, "<!DOCTYPE samlp:Response [<!ENTITY who \"admin@example.test\">]>\n");
        // The signed NameID text is replaced by an entity reference that a parser expanding
        // entities reads as the administrator's name.
        out.replace(answer.nameId.toHtmlEscaped().toUtf8() + "</saml:NameID>", "&who;</saml:NameID>");
    }
    return out;
}

QString SamlIdentityProvider::respond(const Request &request, const Answer &answer) const
{
    // The XML, encoded in base64.
    return QString::fromLatin1(responseXml(request, answer).toBase64());
}

} // namespace test
