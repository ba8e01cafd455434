/*
 * Checks a decoded SAML Response in a fixed order and reads its claims. parse refuses a DOCTYPE or
 * ill-formed input. scan counts assertions and registers each ID once, and verifySignature checks
 * each Signature against the configured key. Then status, issuers, destination, InResponseTo,
 * subject confirmation and conditions are compared with the configuration and the request ID. Each
 * check returns at its first failure with a short fixed error, and the unique_ptr frees the
 * document on every return.
 */
#include "samlresponseverifier.h"

#include "samlconfiguration.h"
#include "xmlsecurity.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>

#include <memory>

namespace auth {
namespace {

using X = XmlSecurity;

constexpr const char *kSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
constexpr const char *kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";

struct DocFree
{
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
struct ParserFree
{
    void operator()(xmlParserCtxt *parser) const { xmlFreeParserCtxt(parser); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

const xmlChar *xml(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

void quiet(void *, xmlErrorPtr) {}
void quietGeneric(void *, const char *, ...) {}

// libxml2 reports what goes wrong inside libxmlsec's work (canonicalisation,
// encodings, IDs) through the thread's handlers, which print to stderr with
// text of the document. They are this thread's own, so setting them for the
// length of a check and putting them back changes nothing for other users.
class QuietThreadErrors
{
public:
    QuietThreadErrors()
        : m_generic(xmlGenericError)
        , m_genericContext(xmlGenericErrorContext)
        , m_structured(xmlStructuredError)
        , m_structuredContext(xmlStructuredErrorContext)
    {
        xmlSetGenericErrorFunc(nullptr, quietGeneric);
        xmlSetStructuredErrorFunc(nullptr, quiet);
    }
    ~QuietThreadErrors()
    {
        xmlSetGenericErrorFunc(m_genericContext, m_generic);
        xmlSetStructuredErrorFunc(m_structuredContext, m_structured);
    }
    QuietThreadErrors(const QuietThreadErrors &) = delete;
    QuietThreadErrors &operator=(const QuietThreadErrors &) = delete;

private:
    xmlGenericErrorFunc m_generic;
    void *m_genericContext;
    xmlStructuredErrorFunc m_structured;
    void *m_structuredContext;
};

// A DOCTYPE stops the parse before any declaration in it is read.
void onDoctype(void *context, const xmlChar *, const xmlChar *, const xmlChar *)
{
    // The SAX context is the parser itself; _private carries the caller's doctype flag, set in
    // parse.
    auto *parser = static_cast<xmlParserCtxtPtr>(context);
    *static_cast<bool *>(parser->_private) = true;
    xmlStopParser(parser);
}

Doc parse(const QByteArray &bytes, bool &doctype)
{
    std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlCreateMemoryParserCtxt(bytes.constData(), bytes.size()));
    if (!parser || !parser->sax)
        return {};
    // Only this parser's own handler table is changed, no global setting.
    parser->sax->internalSubset = onDoctype;
    // Structured errors go to the silent handler, so no text of the document reaches stderr.
    parser->sax->serror = quiet;
    parser->_private = &doctype;
    xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlParseDocument(parser.get());
    // The document is taken from the context and myDoc cleared, so freeing the context cannot free
    // it twice; a partial document from a stopped parse is freed here on refusal.
    Doc doc(parser->myDoc);
    parser->myDoc = nullptr;
    // Refused when the parse failed, when a DOCTYPE was seen, or when the document still carries
    // an internal or external subset.
    if (!parser->wellFormed || doctype || (doc && (doc->intSubset || doc->extSubset)))
        return {};
    return doc;
}

struct Scan
{
    // The last Assertion met; meaningful only when assertions is 1.
    xmlNode *assertion = nullptr;
    int assertions = 0;
    int encrypted = 0;
    bool badId = false;
};

// One walk over the elements: counts the assertions and registers every ID
// so that a reference can only ever mean one element.
void scan(xmlDoc *doc, xmlNode *root, Scan &out)
{
    xmlNode *node = root;
    while (node) {
        if (node->type == XML_ELEMENT_NODE) {
            if (X::is(node, X::kAssertionNs, "Assertion")) {
                ++out.assertions;
                out.assertion = node;
            } else if (X::is(node, X::kAssertionNs, "EncryptedAssertion")) {
                ++out.encrypted;
            }
            // Only an un-namespaced attribute named ID counts. Each value must be non-empty and
            // not yet registered, so a repeated or empty ID stops the walk with badId.
            if (xmlAttr *id = xmlHasNsProp(node, xml("ID"), nullptr)) {
                xmlChar *value = xmlNodeListGetString(doc, id->children, 1);
                const bool registered = value && *value && !xmlGetID(doc, value) && xmlAddID(nullptr, doc, value, id);
                xmlFree(value);
                if (!registered) {
                    out.badId = true;
                    return;
                }
            }
            // A preorder walk without recursion: go down to the first child, otherwise climb until
            // a next sibling exists, and stop on getting back to root. A root without children
            // ends the loop at once.
            if (node->children) {
                node = node->children;
                continue;
            }
        }
        while (node != root && !node->next)
            node = node->parent;
        if (node == root)
            break;
        node = node->next;
    }
}

// The ds:Signature children of an element; false when there are several.
bool signatureOf(const xmlNode *element, xmlNode *&signature)
{
    // A null signature with true means there is no direct Signature child; deeper ones are never
    // looked at.
    signature = nullptr;
    for (xmlNode *node = element->children; node; node = node->next) {
        if (X::is(node, X::kSignatureNs, "Signature")) {
            if (signature)
                return false;
            signature = node;
        }
    }
    return true;
}

xmlNode *firstElement(const xmlNode *parent)
{
    for (xmlNode *node = parent->children; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE)
            return node;
    }
    return nullptr;
}

bool enable(xmlSecDSigCtx &context)
{
    // Once transforms are enabled, the context accepts only those listed, so a reference or
    // signature algorithm outside these lists, such as SHA-1, fails verification.
    const xmlSecTransformId referenceTransforms[] = {
        xmlSecTransformEnvelopedId, xmlSecTransformExclC14NId, xmlSecTransformSha256Id,
        xmlSecTransformSha384Id,    xmlSecTransformSha512Id,
    };
    const xmlSecTransformId signatureTransforms[] = {
        xmlSecTransformExclC14NId,    xmlSecTransformRsaSha256Id,   xmlSecTransformRsaSha384Id,
        xmlSecTransformRsaSha512Id,   xmlSecTransformEcdsaSha256Id, xmlSecTransformEcdsaSha384Id,
        xmlSecTransformEcdsaSha512Id,
    };
    for (xmlSecTransformId id : referenceTransforms) {
        if (xmlSecDSigCtxEnableReferenceTransform(&context, id) < 0)
            return false;
    }
    for (xmlSecTransformId id : signatureTransforms) {
        if (xmlSecDSigCtxEnableSignatureTransform(&context, id) < 0)
            return false;
    }
    return true;
}

// signature must be a child of signedElement and reference exactly it.
bool verifySignature(const SamlConfiguration &configuration, xmlDoc *doc, xmlNode *signature,
                     xmlNode *signedElement)
{
    // The ID must be a valid NCName, and the element registered under it must be signedElement
    // itself, so the reference cannot point at another element.
    const QByteArray id = X::attribute(signedElement, "ID").toUtf8();
    if (id.isEmpty() || xmlValidateNCName(xml(id.constData()), 0) != 0)
        return false;
    xmlAttr *registered = xmlGetID(doc, xml(id.constData()));
    if (!registered || registered->parent != signedElement)
        return false;
    xmlNode *signedInfo = firstElement(signature);
    if (!X::is(signedInfo, X::kSignatureNs, "SignedInfo"))
        return false;
    int references = 0;
    xmlNode *reference = nullptr;
    for (xmlNode *node = signedInfo->children; node; node = node->next) {
        if (X::is(node, X::kSignatureNs, "Reference")) {
            ++references;
            reference = node;
        }
    }
    // Exactly one Reference is allowed, with URI '#' plus the ID: for ID abc only "#abc" passes.
    if (references != 1 || X::attribute(reference, "URI").toUtf8() != '#' + id)
        return false;

    xmlSecDSigCtx context;
    if (xmlSecDSigCtxInitialize(&context, nullptr) < 0)
        return false;
    // Manifests are ignored and only same-document URIs may be dereferenced, so nothing outside
    // this document is fetched.
    context.flags = XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
    context.enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
    // A key set beforehand is the only key: KeyInfo is never consulted.
    context.signKey = xmlSecKeyDuplicate(configuration.verificationKey());
    // xmlSecDSigCtxVerify returns 0 whenever it ran, even for a bad signature; only status
    // Succeeded means a match. Finalize runs on every path and releases the duplicate key, leaving
    // the configured key untouched.
    const bool verified = context.signKey && enable(context) && xmlSecDSigCtxVerify(&context, signature) == 0
                          && context.status == xmlSecDSigStatusSucceeded;
    xmlSecDSigCtxFinalize(&context);
    return verified;
}

// Milliseconds since the epoch; a time without zone is UTC.
bool readTime(const QString &text, qint64 &ms)
{
    QDateTime time = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!time.isValid())
        return false;
    // A time without offset parses as local time; setTimeSpec keeps its wall-clock value but reads
    // it as UTC, so the result does not depend on the server's zone.
    if (time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    ms = time.toMSecsSinceEpoch();
    return true;
}

bool checkTimes(const xmlNode *node, qint64 nowMs, QString &error)
{
    // Both bounds are optional. An absent one is not checked, and a present but unreadable one
    // counts as a malformed response.
    qint64 limit = 0;
    const QString notBefore = X::attribute(node, "NotBefore");
    if (!notBefore.isEmpty()) {
        if (!readTime(notBefore, limit)) {
            error = QStringLiteral("Malformed response");
            return false;
        }
        // The leeway widens each end by one minute: with NotBefore at L, now = L - 60,000 passes
        // and L - 60,001 does not.
        if (nowMs + SamlResponseVerifier::kLeewayMs < limit) {
            error = QStringLiteral("Assertion not yet valid");
            return false;
        }
    }
    const QString notOnOrAfter = X::attribute(node, "NotOnOrAfter");
    if (!notOnOrAfter.isEmpty()) {
        if (!readTime(notOnOrAfter, limit)) {
            error = QStringLiteral("Malformed response");
            return false;
        }
        // With NotOnOrAfter at L, now up to L + 59,999 passes; at L + 60,000 the difference equals
        // L and the assertion has expired.
        if (nowMs - SamlResponseVerifier::kLeewayMs >= limit) {
            error = QStringLiteral("Assertion expired");
            return false;
        }
    }
    return true;
}

bool checkConfirmation(const xmlNode *subject, const SamlConfiguration &configuration, const QString &requestId,
                       qint64 nowMs, QString &error)
{
    // Preset so that a Subject without a usable bearer confirmation reports this. Each bearer
    // confirmation that fails then overwrites it, so the last failure is the one reported.
    error = QStringLiteral("Unconfirmed subject");
    for (xmlNode *node = subject->children; node; node = node->next) {
        if (!X::is(node, X::kAssertionNs, "SubjectConfirmation")
            || X::attribute(node, "Method") != QLatin1String(kBearer))
            continue;
        const xmlNode *data = X::child(node, X::kAssertionNs, "SubjectConfirmationData");
        if (!data)
            continue;
        QString failure;
        if (X::attribute(data, "Recipient") != configuration.loginUrl())
            failure = QStringLiteral("Unexpected recipient");
        else if (requestId.isEmpty() || X::attribute(data, "InResponseTo") != requestId)
            failure = QStringLiteral("Unexpected or unsolicited response");
        else if (!checkTimes(data, nowMs, failure))
            ;
        else
            return true;
        error = failure;
    }
    return false;
}

bool checkConditions(const xmlNode *assertion, const SamlConfiguration &configuration, qint64 nowMs,
                     QString &error)
{
    const xmlNode *conditions = X::child(assertion, X::kAssertionNs, "Conditions");
    // A missing Conditions element is refused with the audience error, since no
    // AudienceRestriction can then be present.
    if (!conditions) {
        error = QStringLiteral("Unexpected audience");
        return false;
    }
    if (!checkTimes(conditions, nowMs, error))
        return false;
    int restrictions = 0;
    // Every AudienceRestriction must list our entity id among its Audience children, and at least
    // one must be present. A single restriction naming only another service provider refuses the
    // assertion.
    for (xmlNode *node = conditions->children; node; node = node->next) {
        if (!X::is(node, X::kAssertionNs, "AudienceRestriction"))
            continue;
        ++restrictions;
        bool ours = false;
        for (xmlNode *audience = node->children; audience && !ours; audience = audience->next) {
            ours = X::is(audience, X::kAssertionNs, "Audience")
                   && X::wholeText(audience).trimmed() == configuration.spEntityId();
        }
        if (!ours) {
            error = QStringLiteral("Unexpected audience");
            return false;
        }
    }
    if (restrictions == 0) {
        error = QStringLiteral("Unexpected audience");
        return false;
    }
    return true;
}

QVariantMap readClaims(const xmlNode *assertion, const QString &nameId)
{
    QHash<QString, QStringList> values;
    QStringList order;
    for (xmlNode *statement = assertion->children; statement; statement = statement->next) {
        if (!X::is(statement, X::kAssertionNs, "AttributeStatement"))
            continue;
        for (xmlNode *attribute = statement->children; attribute; attribute = attribute->next) {
            if (!X::is(attribute, X::kAssertionNs, "Attribute"))
                continue;
            const QString name = X::attribute(attribute, "Name");
            if (name.isEmpty())
                continue;
            // order keeps names in first-seen order. Values of one Name spread over several
            // Attribute elements or statements merge into one list.
            if (!values.contains(name))
                order.append(name);
            QStringList &list = values[name];
            for (xmlNode *value = attribute->children; value; value = value->next) {
                if (X::is(value, X::kAssertionNs, "AttributeValue"))
                    list.append(X::wholeText(value));
            }
        }
    }
    QVariantMap claims;
    for (const QString &name : qAsConst(order)) {
        const QStringList &list = values[name];
        // For Name groups with values a and b, the claim is a list of two strings. With one value
        // it is that text, and with none it is an empty string.
        if (list.size() == 1)
            claims.insert(name, list.first());
        else if (list.isEmpty())
            claims.insert(name, QString());
        else
            claims.insert(name, QVariantList(list.cbegin(), list.cend()));
    }
    // Inserted last, so it replaces any Attribute named NameID.
    claims.insert(QStringLiteral("NameID"), nameId);
    return claims;
}

} // namespace

SamlResponseVerifier::SamlResponseVerifier(const SamlConfiguration &configuration)
    : m_configuration(configuration)
{
}

bool SamlResponseVerifier::verify(const QByteArray &bytes, const QString &requestId, qint64 nowMs,
                                  QVariantMap &claims, QString &error) const
{
    if (bytes.size() > kMaxResponseBytes) {
        error = QStringLiteral("Response too large");
        return false;
    }
    if (!X::ready()) {
        error = QStringLiteral("XML security unavailable");
        return false;
    }
    // Lives until verify returns, so libxmlsec's work during signature checks is silenced too; the
    // earlier handlers come back on every return.
    const QuietThreadErrors quietErrors;
    bool doctype = false;
    const Doc doc = parse(bytes, doctype);
    // Checked before the root, so a document stopped at its DOCTYPE reports that reason and not a
    // malformed one.
    if (doctype) {
        error = QStringLiteral("Document type declarations are not accepted");
        return false;
    }
    xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root) {
        error = QStringLiteral("Malformed response");
        return false;
    }
    if (!X::is(root, X::kProtocolNs, "Response")) {
        error = QStringLiteral("Not a SAML response");
        return false;
    }
    Scan found;
    scan(doc.get(), root, found);
    if (found.badId) {
        error = QStringLiteral("Repeated or empty ID");
        return false;
    }
    if (found.encrypted > 0) {
        error = QStringLiteral("Encrypted assertions are not accepted");
        return false;
    }
    // The single Assertion must be a direct child of the Response; one nested deeper is refused.
    if (found.assertions != 1 || found.assertion->parent != root) {
        error = QStringLiteral("Exactly one assertion expected");
        return false;
    }
    xmlNode *assertion = found.assertion;

    xmlNode *responseSignature = nullptr;
    xmlNode *assertionSignature = nullptr;
    if (!signatureOf(root, responseSignature) || !signatureOf(assertion, assertionSignature)) {
        error = QStringLiteral("Invalid signature");
        return false;
    }
    // At least one of the two must be signed, and each one present must verify. A signature on the
    // Response alone covers the assertion, which is a child of the signed root.
    if (!responseSignature && !assertionSignature) {
        error = QStringLiteral("Response is not signed");
        return false;
    }
    if ((responseSignature && !verifySignature(m_configuration, doc.get(), responseSignature, root))
        || (assertionSignature && !verifySignature(m_configuration, doc.get(), assertionSignature, assertion))) {
        error = QStringLiteral("Invalid signature");
        return false;
    }

    // The assertion is the very element verified (or a child of it): claims
    // and conditions are read from it, never found again by a search.
    const xmlNode *status = X::child(X::child(root, X::kProtocolNs, "Status"), X::kProtocolNs, "StatusCode");
    // Only the top-level StatusCode's Value is compared; anything but the Success URN is a
    // refusal.
    if (X::attribute(status, "Value") != QLatin1String(kSuccess)) {
        error = QStringLiteral("Sign-in refused by the identity provider");
        return false;
    }
    const xmlNode *responseIssuer = X::child(root, X::kAssertionNs, "Issuer");
    // The assertion's trimmed Issuer must equal the configured identity provider. The Response's
    // own Issuer is optional but must match too when present.
    if (X::wholeText(X::child(assertion, X::kAssertionNs, "Issuer")).trimmed() != m_configuration.idpEntityId()
        || (responseIssuer && X::wholeText(responseIssuer).trimmed() != m_configuration.idpEntityId())) {
        error = QStringLiteral("Unexpected issuer");
        return false;
    }
    const QString destination = X::attribute(root, "Destination");
    // An absent Destination is accepted; a present one must equal the login URL exactly.
    if (!destination.isEmpty() && destination != m_configuration.loginUrl()) {
        error = QStringLiteral("Unexpected destination");
        return false;
    }
    // Compared whenever the attribute exists, even when empty. An absent one is left to the
    // subject confirmation, which always needs the request ID.
    if (xmlHasNsProp(root, xml("InResponseTo"), nullptr) && X::attribute(root, "InResponseTo") != requestId) {
        error = QStringLiteral("Unexpected or unsolicited response");
        return false;
    }
    const xmlNode *subject = X::child(assertion, X::kAssertionNs, "Subject");
    const xmlNode *nameId = X::child(subject, X::kAssertionNs, "NameID");
    if (!subject || !nameId) {
        error = QStringLiteral("Missing NameID");
        return false;
    }
    // Confirmation runs before Conditions, so an assertion failing both reports the confirmation
    // error.
    if (!checkConfirmation(subject, m_configuration, requestId, nowMs, error))
        return false;
    if (!checkConditions(assertion, m_configuration, nowMs, error))
        return false;

    claims = readClaims(assertion, X::wholeText(nameId));
    return true;
}

} // namespace auth
