// The SAML Response check in-process, in a process where the module started
// the XML libraries itself, as in a host that loads it: a refused response
// leaves nothing on the host's standard error, where libxmlsec and libxml2
// would print their reports with text of the document.

#include "samlconfiguration.h"
#include "samlresponseverifier.h"
#include "support/saml_identity_provider.h"
#include "xmlsecurity.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <string>

namespace {

using Fault = test::SamlIdentityProvider::Fault;

const QString kLoginUrl = QStringLiteral("https://velmora.example.test/ssologin/saml/7");

TEST(SamlResponseVerifier, RefusalsPrintNothing)
{
    // Before the test provider: it would start the libraries otherwise.
    ASSERT_TRUE(auth::XmlSecurity::ready());
    const test::SamlIdentityProvider idp;
    QString error;
    const auto configuration = auth::SamlConfiguration::create(idp.idpSettings(), {{"login_url", kLoginUrl}}, error);
    ASSERT_TRUE(configuration) << error.toStdString();
    const auth::SamlResponseVerifier verifier(*configuration);

    test::SamlIdentityProvider::Request request;
    request.valid = true;
    request.id = QStringLiteral("_4c1e9a07b2d35f68");
    request.consumerUrl = kLoginUrl;
    request.issuer = kLoginUrl;

    // Each makes libxmlsec or libxml2 report a failure, some with text of
    // the document; an edit is made to the signed response.
    const struct
    {
        const char *name;
        Fault fault;
        QByteArray find;
        QByteArray replace;
    } cases[] = {
        {"digest by SHA-1", Fault::WeakDigest, {}, {}},
        {"signed with RSA-SHA1", Fault::WeakSignature, {}, {}},
        {"inclusive c14n", Fault::InclusiveC14n, {}, {}},
        {"altered after signing", Fault::AlteredAfterSigning, {}, {}},
        {"signed by another key", Fault::OtherKey, {}, {}},
        {"relative namespace in the signed assertion", Fault::None, "<saml:Subject>",
         "<saml:Subject xmlns:r=\"not&#10;absolute\">"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::SamlIdentityProvider::Answer answer;
        answer.fault = c.fault;
        QByteArray xml = idp.responseXml(request, answer);
        ASSERT_FALSE(xml.isEmpty());
        if (!c.find.isEmpty()) {
            ASSERT_TRUE(xml.contains(c.find));
            xml.replace(c.find, c.replace);
        }
        QVariantMap claims;
        ::testing::internal::CaptureStderr();
        const bool accepted =
            verifier.verify(xml, request.id, QDateTime::currentMSecsSinceEpoch(), claims, error);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(accepted);
        EXPECT_EQ(error, QStringLiteral("Invalid signature"));
        EXPECT_EQ(printed, "");
    }

    // The same set-up accepts the untouched response.
    QVariantMap claims;
    EXPECT_TRUE(verifier.verify(idp.responseXml(request, {}), request.id, QDateTime::currentMSecsSinceEpoch(),
                                claims, error))
        << error.toStdString();
    EXPECT_EQ(claims.value("NameID").toString(), QStringLiteral("ann@example.test"));
}

} // namespace
