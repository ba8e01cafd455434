// What enforce() sets on a request, one row per scheme and TLS setting: an
// https request gets the policy's TLS version over the caller's, a plain
// http one keeps whatever TLS configuration it had, since reading or setting
// it would bring OpenSSL onto the thread that builds the request.
#include "common/network/transferpolicy.h"

#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace {

using vrk::TransferPolicy;

struct EnforceCase
{
    const char *name;
    const char *url;
    QSsl::SslProtocol policy;
    // What the caller set before enforce(), if anything.
    std::optional<QSsl::SslProtocol> caller;
    QSsl::SslProtocol expected;
    // The request's TLS configuration is the one it had before.
    bool untouched;
};

const EnforceCase kCases[] = {
    {"PlainHttpKeepsQtsDefault", "http://127.0.0.1/file", QSsl::TlsV1_2, std::nullopt, QSsl::SecureProtocols, true},
    {"PlainHttpKeepsTheCallersSetting", "http://127.0.0.1/file", QSsl::TlsV1_2, QSsl::TlsV1_3, QSsl::TlsV1_3, true},
    {"HttpsTakesThePolicysVersion", "https://127.0.0.1/file", QSsl::TlsV1_2, std::nullopt, QSsl::TlsV1_2, false},
    {"HttpsOverridesTheCaller", "https://127.0.0.1/file", QSsl::TlsV1_2, QSsl::TlsV1_3, QSsl::TlsV1_2, false},
    {"UpperCaseHttpsTakesThePolicysVersion", "HTTPS://127.0.0.1/file", QSsl::TlsV1_2, std::nullopt, QSsl::TlsV1_2,
     false},
    {"HttpsLeftToQtsChoice", "https://127.0.0.1/file", QSsl::SecureProtocols, QSsl::TlsV1_3, QSsl::TlsV1_3, true},
};

// Names the row in a failure, not its bytes.
void PrintTo(const EnforceCase &c, std::ostream *os)
{
    *os << c.name;
}

class TransferPolicyEnforceTest : public ::testing::TestWithParam<EnforceCase>
{
};

TEST_P(TransferPolicyEnforceTest, SetsTlsOnHttpsOnly)
{
    const EnforceCase &c = GetParam();
    QNetworkRequest request{QUrl(QString::fromLatin1(c.url))};
    if (c.caller) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setProtocol(*c.caller);
        request.setSslConfiguration(tls);
    }
    const QNetworkRequest before = request;
    TransferPolicy policy;
    policy.tlsProtocol = c.policy;

    policy.enforce(request);

    EXPECT_EQ(request.sslConfiguration().protocol(), c.expected);
    if (c.untouched) {
        EXPECT_EQ(request.sslConfiguration(), before.sslConfiguration());
    }
    // Whatever the scheme, the rest of the rules still hold.
    EXPECT_EQ(request.rawHeader("Accept-Encoding"), QByteArray("identity"));
    EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
              int(QNetworkRequest::ManualRedirectPolicy));
}

INSTANTIATE_TEST_SUITE_P(Schemes, TransferPolicyEnforceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EnforceCase> &info) { return std::string(info.param.name); });

} // namespace
