#pragma once
// A SAML identity provider for sign-in tests, in-process: it reads the
// AuthnRequest of a begin address (redirect binding) and answers it with a
// Response whose Assertion is signed by libxmlsec (enveloped signature,
// exclusive c14n, RSA-SHA256), as the Base64 text a browser would post.
// Its keys and self-signed certificates are made when it is built.
//
//   test::SamlIdentityProvider idp;
//   QVariantMap settings = idp.idpSettings();           // the directory's "idp"
//   auto request = test::SamlIdentityProvider::readRequest(beginUrl);
//   test::SamlIdentityProvider::Answer answer;
//   answer.nameId = "ann@example.test";
//   answer.fault = test::SamlIdentityProvider::Fault::Expired;
//   QString samlResponse = idp.respond(request, answer);
//
// Thread safety: respond and the readers may be called from any thread.

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace test {

class SamlIdentityProvider
{
public:
    // What goes wrong with an answer; None gives a valid sign-in.
    enum class Fault {
        None,
        Unsigned,
        OtherKey,             // signed by another key, whose certificate is in KeyInfo
        AlteredAfterSigning,  // the NameID changed after signing
        WrappedAssertion,     // the signed assertion moved under Extensions, an unsigned one in its place
        SecondAssertion,
        RepeatedId,           // another element carries the assertion's ID
        DoctypeEntity,
        Expired,
        WrongAudience,
        WrongRecipient,
        WrongIssuer,
        WrongDestination,
        EncryptedAssertion,   // an EncryptedAssertion next to the signed assertion
        CommentInNameId,      // a comment splits the signed NameID's text
        WeakDigest,           // the reference digested with SHA-1
        WeakSignature,        // signed with RSA-SHA1
        InclusiveC14n,        // SignedInfo canonicalised by inclusive c14n
        WholeDocument,        // the reference covers the document (URI "") instead of "#" + ID
        SignatureMovedOut,    // the assertion's signature moved under the Response's Extensions
        XmlIdClash,           // another element names the assertion's ID through xml:id
        FailedStatus,
        Unsolicited,          // no InResponseTo anywhere
    };

    struct Request
    {
        bool valid = false;   // the address held a readable AuthnRequest
        QString id;
        QString consumerUrl;  // AssertionConsumerServiceURL
        QString issuer;
        QString destination;
        QString relayState;
        QString sigAlg;
        QByteArray signature;    // decoded "Signature"
        QByteArray signedQuery;  // "SAMLRequest=..&RelayState=..&SigAlg=.." as sent
        QByteArray xml;          // the inflated request
    };

    struct Answer
    {
        QString nameId = QStringLiteral("ann@example.test");
        // Text values, or a QStringList for several values.
        QVariantMap attributes;
        Fault fault = Fault::None;
        // Sign the Response instead of the Assertion.
        bool signResponse = false;
        // The signer's certificate in KeyInfo.
        bool keyInfo = true;
    };

    // A key pair with a self-signed certificate, as PEM.
    struct Credentials
    {
        QString privateKeyPem;
        QString certificatePem;
        QString certificateBase64;  // bare Base64 DER
    };

    explicit SamlIdentityProvider(const QString &entityId = QStringLiteral("https://idp.example.test/metadata"));
    ~SamlIdentityProvider();
    SamlIdentityProvider(const SamlIdentityProvider &) = delete;
    SamlIdentityProvider &operator=(const SamlIdentityProvider &) = delete;

    QString entityId() const { return m_entityId; }
    // The redirect-binding address; never contacted.
    QString ssoUrl() const { return QStringLiteral("https://127.0.0.1:9/sso/redirect"); }
    const Credentials &credentials() const { return m_credentials; }
    // A directory's "idp" block for this provider.
    QVariantMap idpSettings(bool signedRequests = false) const;

    // Empty on failure (test fails through valid == false).
    static Credentials makeCredentials(const QString &commonName);
    static Request readRequest(const QString &url);
    // The redirect binding's RSA-SHA256 signature checked with a certificate.
    static bool verifyRequestSignature(const Request &request, const QString &certificatePem);

    // The Response document and its Base64 form; empty when it cannot be made.
    QByteArray responseXml(const Request &request, const Answer &answer) const;
    QString respond(const Request &request, const Answer &answer) const;

private:
    QString m_entityId;
    Credentials m_credentials;
    Credentials m_otherCredentials;
};

} // namespace test
