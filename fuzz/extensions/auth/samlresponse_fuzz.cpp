// Feeds SAML Responses, as decoded from the form an identity provider posts
// back, to the check a sign-in runs on them: the XML parse without DTD or
// network, the registration of IDs, the choice of the one Assertion, where
// a Signature may stand and what it must reference, libxmlsec's check with
// the configured key, then status, issuer, subject confirmation, conditions
// and the claims.
//
// Input: one byte of flags, then the document. With bit 0 clear the
// document goes as it is. With it set, the target first fills in every
// ds:Signature, taken as a template, that is a child of the root or of a
// top-level Assertion, signing with k1, the configured identity provider's
// key, as the test identity provider signs: a fuzzer cannot
// forge a signature, and everything after the signature check only runs
// behind a good one. A document that cannot be signed goes as it is.
//
// Must hold: no crash, no hang, bounded memory; a refusal gives an error and
// leaves the claims untouched; accepted claims carry a NameID.
#include "fuzzkeys.h"

#include "samlconfiguration.h"
#include "samlresponseverifier.h"
#include "xmlsecurity.h"
#include "platform/system/cryptoatexit.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// As the module's tests configure it; the seeds' times and request ID match.
const QString kIdpEntityId = QStringLiteral("https://idp.example.test/metadata");
const QString kLoginUrl = QStringLiteral("https://velmora.example.test/ssologin/saml/7");
const QString kSpEntityId = QStringLiteral("https://velmora.example.test/sp");
const QString kRequestId = QStringLiteral("_7f3c2a9d4e1b8c6a5d0e2f1a3b4c5d6e7f8a9b0c");
constexpr qint64 kNowMs = 1'800'000'000'000;

const xmlChar *xml(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

struct Fixture
{
    std::shared_ptr<const auth::SamlConfiguration> configuration;
    xmlSecKeyPtr signingKey = nullptr;

    Fixture()
    {
        const QVariantMap idp{{"entity_id", kIdpEntityId},
                              {"x509_cert", QString::fromLatin1(fuzz::kKey1CertificatePem)},
                              {"login_method", QVariantMap{{"redirect", "https://127.0.0.1:9/sso/redirect"}}}};
        const QVariantMap sp{{"login_url", kLoginUrl}, {"entity_id", kSpEntityId}};
        QString error;
        configuration = auth::SamlConfiguration::create(idp, sp, error);
        signingKey = xmlSecOpenSSLAppKeyLoadMemory(reinterpret_cast<const xmlSecByte *>(fuzz::kKey1Pem),
                                                   static_cast<xmlSecSize>(std::strlen(fuzz::kKey1Pem)), xmlSecKeyDataFormatPem,
                                                   nullptr, nullptr, nullptr);
        if (!configuration || !signingKey)
            std::abort();
    }
};

struct DocFree
{
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

bool signTemplate(xmlNode *signature, xmlSecKeyPtr key)
{
    xmlSecDSigCtx context;
    if (xmlSecDSigCtxInitialize(&context, nullptr) < 0)
        return false;
    context.signKey = xmlSecKeyDuplicate(key);
    const bool signedOk = context.signKey && xmlSecDSigCtxSign(&context, signature) == 0;
    xmlSecDSigCtxFinalize(&context);
    return signedOk;
}

// The templates of one element, innermost first: an Assertion signed inside
// a signed Response is digested as signed.
int signTemplatesOf(xmlNode *element, xmlSecKeyPtr key)
{
    int count = 0;
    for (xmlNode *node = element->children; node; node = node->next) {
        if (auth::XmlSecurity::is(node, auth::XmlSecurity::kSignatureNs, "Signature"))
            count += signTemplate(node, key) ? 1 : 0;
    }
    return count;
}

QByteArray signTemplates(const QByteArray &bytes, xmlSecKeyPtr key)
{
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(bytes.constData(), bytes.size(), nullptr, nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root)
        return bytes;
    static const xmlChar *ids[] = {xml("ID"), nullptr};
    xmlSecAddIDs(doc.get(), root, ids);
    int count = 0;
    for (xmlNode *node = root->children; node; node = node->next) {
        if (auth::XmlSecurity::is(node, auth::XmlSecurity::kAssertionNs, "Assertion"))
            count += signTemplatesOf(node, key);
    }
    count += signTemplatesOf(root, key);
    if (count == 0)
        return bytes;
    xmlChar *dumped = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &dumped, &size);
    const QByteArray out(reinterpret_cast<const char *>(dumped), size);
    xmlFree(dumped);
    return out;
}

void quiet(void *, xmlErrorPtr) {}
void quietGeneric(void *, const char *, ...) {}

// Only what the check itself prints should reach the log.
QByteArray signedDocument(const QByteArray &bytes, xmlSecKeyPtr key)
{
    const xmlGenericErrorFunc generic = xmlGenericError;
    void *const genericContext = xmlGenericErrorContext;
    const xmlStructuredErrorFunc structured = xmlStructuredError;
    void *const structuredContext = xmlStructuredErrorContext;
    xmlSetGenericErrorFunc(nullptr, quietGeneric);
    xmlSetStructuredErrorFunc(nullptr, quiet);
    QByteArray out = signTemplates(bytes, key);
    xmlSetGenericErrorFunc(genericContext, generic);
    xmlSetStructuredErrorFunc(structuredContext, structured);
    return out;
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
    if (size < 1 || size > 256 * 1024)
        return 0;
    QByteArray document(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    if (data[0] & 1)
        document = signedDocument(document, fixture.signingKey);

    const QVariantMap untouched{{QStringLiteral("untouched"), true}};
    QVariantMap claims = untouched;
    QString error;
    const bool accepted =
        auth::SamlResponseVerifier(*fixture.configuration).verify(document, kRequestId, kNowMs, claims, error);
    if (!accepted) {
        if (error.isEmpty() || claims != untouched)
            std::abort(); // a refusal handed out claims
        return 0;
    }
    if (!claims.contains(QStringLiteral("NameID")) || claims.contains(QStringLiteral("untouched")))
        std::abort();
    return 0;
}
