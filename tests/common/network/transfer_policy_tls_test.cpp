// What a transfer refuses over HTTPS, against a real nginx with an
// authority made for this run: an untrusted chain, and a redirect down to
// http, whose target is never asked.
#include "common/network/transfer.h"
#include "support/nginx_https_server.h"
#include "support/scripted_http_server.h"

#include <QFile>
#include <QSslConfiguration>

#include <gtest/gtest.h>

namespace {

using vrk::Transfer;
using vrk::TransferPolicy;

struct Row
{
    const char *name;
    const char *path;
    bool trusted;
    Transfer::Stop stop;
    QNetworkReply::NetworkError error;
    QByteArray body;
};

class TransferPolicyTlsTest : public ::testing::TestWithParam<Row>
{
protected:
    static void SetUpTestSuite()
    {
        // A plain-http server whose /landing hits show whether a downgrade redirect was followed.
        s_plain = new test::ScriptedHttpServer;
        ASSERT_TRUE(s_plain->start());
        s_plain->route("/landing", [](const test::HttpRequest &, int) { return test::HttpScript::ok("plain"); });
        const QByteArray plainUrl = s_plain->url(QStringLiteral("/landing")).toEncoded();
        // /to-http redirects to the plain server's absolute URL; /to-https redirects to a file on
        // the same HTTPS server.
        s_nginx = new test::NginxHttpsServer("    location = /to-http { return 302 " + plainUrl + "; }\n"
                                             "    location = /to-https { return 302 /file.txt; }\n");
        QString error;
        ASSERT_TRUE(s_nginx->start(&error)) << qPrintable(error);
        // The file that every row whose chain is trusted is expected to read back as "secure".
        QFile file(s_nginx->documentRoot() + QStringLiteral("/file.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write("secure"), 6);
    }

    static void TearDownTestSuite()
    {
        delete s_nginx;
        delete s_plain;
        s_nginx = nullptr;
        s_plain = nullptr;
    }

    // Trusted rows add the run's CA to the process-wide default configuration, so it is saved and
    // restored around every row.
    void SetUp() override { m_saved = QSslConfiguration::defaultConfiguration(); }
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(m_saved); }

    static test::NginxHttpsServer *s_nginx;
    static test::ScriptedHttpServer *s_plain;
    QSslConfiguration m_saved;
};

test::NginxHttpsServer *TransferPolicyTlsTest::s_nginx = nullptr;
test::ScriptedHttpServer *TransferPolicyTlsTest::s_plain = nullptr;

// An untrusted chain ends as Incomplete with a handshake error; a redirect to http ends as
// DowngradeRefused with InsecureRedirectError.
const Row kRows[] = {
    {"UntrustedChainRefused", "/file.txt", false, Transfer::Incomplete, QNetworkReply::SslHandshakeFailedError, {}},
    {"TrustedChainServed", "/file.txt", true, Transfer::NotStopped, QNetworkReply::NoError, "secure"},
    {"RedirectWithinHttpsFollowed", "/to-https", true, Transfer::NotStopped, QNetworkReply::NoError, "secure"},
    {"RedirectDownToHttpRefused", "/to-http", true, Transfer::DowngradeRefused,
     QNetworkReply::InsecureRedirectError, {}},
};

TEST_P(TransferPolicyTlsTest, EndsAsTheRuleSays)
{
    const Row &row = GetParam();
    if (row.trusted) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(s_nginx->caCertificate());
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    TransferPolicy policy;
    policy.maxRedirects = 4;
    // s_plain is shared by the suite, so each row compares its hits with the count before it ran;
    // no row may reach /landing.
    const int landingBefore = s_plain->hits("/landing");

    const Transfer::Result result =
        Transfer::run("GET", s_nginx->url(QString::fromLatin1(row.path)), nullptr, {}, policy);

    EXPECT_EQ(result.stop, row.stop);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.body, row.body);
    EXPECT_EQ(s_plain->hits("/landing"), landingBefore);
}

INSTANTIATE_TEST_SUITE_P(Rules, TransferPolicyTlsTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
