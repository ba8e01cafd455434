// The module's check of a signed 2.3 KB SAML Response (parse without DTD or
// network, ID registration, signature placement, xmlsec verification with
// the configured key, conditions and claims), against libxml2 parsing the
// same bytes plus xmlSecDSigCtxVerify with the same key. The check should
// keep at least 0.8 of the bare verification's answers per second. Both are
// timed as a pair.
#include "platform/system/cryptoatexit.h"
#include "samlconfiguration.h"
#include "samlresponseverifier.h"
#include "support/paired_timing.h"
#include "support/rates.h"
#include "support/smoke.h"
#include "support/saml_identity_provider.h"

#include <QDateTime>

#include <libxml/parser.h>
#include <xmlsec/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Each timed side handles this many answers per round; summary divides this count by the round
// times to get answers per second.
const int kResponsesPerRun = vrk::bench::rounds(100, 10);
// Passed to compare inverted: keeping 0.8 of the reference's rate means taking at most 1 / 0.8 =
// 1.25 times its time per round.
constexpr double kGoal = 0.8; // answers per second, ours over the bare verification

vrk::bench::Pairs pairs;
// Round times in milliseconds, one entry per timed side per iteration, which summary turns into
// rates.
std::vector<double> oursMs;
std::vector<double> referenceMs;

// The bare public key, as the module holds it: a key loaded with its
// certificate would copy the certificate at every duplication.
xmlSecKeyPtr publicKeyOf(const QString &certificatePem)
{
    const QByteArray pem = certificatePem.toLatin1();
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    // Each step runs only when the one before it succeeded, so a null at any point falls through
    // to the null return below.
    X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    // X509_get_pubkey hands back a counted reference of its own, so the key stays valid after the
    // certificate is freed on the next line.
    EVP_PKEY *publicKey = cert ? X509_get_pubkey(cert) : nullptr;
    X509_free(cert);
    BIO_free(bio);
    // On success the key data owns publicKey; only when adoption fails is it freed here.
    xmlSecKeyDataPtr data = publicKey ? xmlSecOpenSSLEvpKeyAdopt(publicKey) : nullptr;
    if (!data) {
        EVP_PKEY_free(publicKey);
        return nullptr;
    }
    xmlSecKeyPtr key = xmlSecKeyCreate();
    // When xmlSecKeySetValue fails the key has not taken the data, so both are destroyed
    // separately.
    if (!key || xmlSecKeySetValue(key, data) < 0) {
        xmlSecKeyDataDestroy(data);
        if (key)
            xmlSecKeyDestroy(key);
        return nullptr;
    }
    return key;
}

struct Fixture
{
    test::SamlIdentityProvider idp;
    std::shared_ptr<const auth::SamlConfiguration> configuration;
    xmlSecKeyPtr referenceKey = nullptr;
    QString requestId = QStringLiteral("_5f1d2c3b4a59687766554433221100ffeeddccbb");
    QByteArray xml;
    QString error;

    Fixture()
    {
        const QString loginUrl = QStringLiteral("https://velmora.example.test/ssologin/saml/7");
        const QString spEntityId = QStringLiteral("https://velmora.example.test/sp");
        // A null configuration leaves error filled by create, and the constructor returns with xml
        // empty and referenceKey null.
        configuration = auth::SamlConfiguration::create(
            idp.idpSettings(), {{"login_url", loginUrl}, {"entity_id", spEntityId}}, error);
        if (!configuration)
            return;
        test::SamlIdentityProvider::Request request;
        request.valid = true;
        // The same id is given to the identity provider's request here and to every verify call.
        request.id = requestId;
        // The consumer URL and issuer repeat the configuration's login_url and entity_id, so the
        // answer is addressed to the service the verifier is set up for.
        request.consumerUrl = loginUrl;
        request.issuer = spEntityId;
        test::SamlIdentityProvider::Answer answer;
        answer.nameId = QStringLiteral("ann.lee@example.test");
        answer.keyInfo = false;
        answer.attributes = {{"groups", QStringList{"staff", "admins"}}};
        xml = idp.responseXml(request, answer);
        // The reference key comes from the same certificate the identity provider signs with, so
        // both sides check one signature against one key.
        referenceKey = publicKeyOf(idp.credentials().certificatePem);
        if (xml.isEmpty() || !referenceKey)
            error = QStringLiteral("no signed answer or reference key");
    }
    ~Fixture()
    {
        if (referenceKey)
            xmlSecKeyDestroy(referenceKey);
    }
};

Fixture &fixture()
{
    // Built on first use and kept for every iteration, so the signed answer and keys are made
    // once, outside any timing.
    static Fixture f;
    return f;
}

bool bareVerify(const Fixture &f)
{
    // Registers attributes named "ID" as XML IDs so the signature's same-document reference can
    // resolve; the null ends the list.
    static const xmlChar *ids[] = {reinterpret_cast<const xmlChar *>("ID"), nullptr};
    xmlDocPtr doc = xmlReadMemory(f.xml.constData(), f.xml.size(), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlSecAddIDs(doc, root, ids);
    // Finds the first Signature element in the XML-DSig namespace anywhere below the root.
    xmlNodePtr signature = xmlSecFindNode(root, xmlSecNodeSignature, xmlSecDSigNs);
    xmlSecDSigCtx context;
    bool good = false;
    // No keys manager is given; the key is set directly on the context instead.
    if (signature && xmlSecDSigCtxInitialize(&context, nullptr) == 0) {
        // xmlSecDSigCtxFinalize destroys signKey, so the fixture's key is duplicated on every
        // call; handing it over directly would free it after the first verification.
        context.signKey = xmlSecKeyDuplicate(f.referenceKey);
        // A return of 0 only means verification ran; the status tells whether the signature
        // actually matched.
        good = xmlSecDSigCtxVerify(&context, signature) == 0 && context.status == xmlSecDSigStatusSucceeded;
        xmlSecDSigCtxFinalize(&context);
    }
    xmlFreeDoc(doc);
    return good;
}

void verifyResponse(benchmark::State &state)
{
    Fixture &f = fixture();
    if (!f.error.isEmpty()) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    // The verifier is built once, outside the timed rounds, so only verify calls are measured.
    const auth::SamlResponseVerifier verifier(*f.configuration);
    pairs.compare(
        state, "Response check / parse + xmlSecDSigCtxVerify", 1.0 / kGoal,
        [&] {
            const double ms = vrk::bench::milliseconds([&] {
                for (int i = 0; i < kResponsesPerRun; ++i) {
                    QVariantMap claims;
                    QString error;
                    // The current time is read for each answer, inside the timing, so the
                    // conditions are checked against the present moment.
                    if (!verifier.verify(f.xml, f.requestId, QDateTime::currentMSecsSinceEpoch(), claims, error))
                        state.SkipWithError("the answer was refused");
                    // Keeps the compiler from discarding the claims the verify call filled.
                    benchmark::DoNotOptimize(claims);
                }
            });
            oursMs.push_back(ms);
        },
        [&] {
            const double ms = vrk::bench::milliseconds([&] {
                for (int i = 0; i < kResponsesPerRun; ++i) {
                    if (!bareVerify(f))
                        state.SkipWithError("xmlsec refused the signature");
                }
            });
            referenceMs.push_back(ms);
        });
}
BENCHMARK(verifyResponse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(40, 3));

std::string summary()
{
    // Rates are answers per second from the per-side round times, each round holding
    // kResponsesPerRun answers.
    const vrk::bench::Rates rates = vrk::bench::rates(kResponsesPerRun, oursMs, referenceMs);
    return QString::asprintf("%d-byte signed Response, RSA-2048: check %.0f answers/s, parse + "
                             "xmlSecDSigCtxVerify %.0f/s, ratio %.2fx (goal >= %.2fx)",
                             int(fixture().xml.size()), rates.ours, rates.reference, rates.ratio(), kGoal)
        .toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    return vrk::bench::pairedMain(argc, argv, pairs, summary);
}
