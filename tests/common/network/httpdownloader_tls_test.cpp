// The downloader against a real nginx over HTTPS, with an authority made
// for this run: trusted and untrusted chains, and redirects across schemes.
#include "common/network/httpdownloader.h"

#include "common/network/download_test_util.h"
#include "support/log_capture.h"
#include "support/nginx_https_server.h"
#include "support/scripted_http_server.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using test::HttpRequest;
using test::HttpScript;

class HttpsDownloadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_plain = new test::ScriptedHttpServer;
        ASSERT_TRUE(s_plain->start());
        s_plain->route("/landing", [](const HttpRequest &, int) { return HttpScript::ok("plain text"); });
        const QByteArray plainUrl = s_plain->url("/landing").toEncoded();
        s_nginx = new test::NginxHttpsServer("    location = /to-http { return 302 " + plainUrl + "; }\n"
                                             "    location = /to-https { return 302 /file.bin; }\n");
        QString error;
        ASSERT_TRUE(s_nginx->start(&error)) << qPrintable(error);

        s_content = QByteArray(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (int i = 0; i < s_content.size(); ++i)
            s_content[i] = char((i * 131) >> 3);
        QFile file(s_nginx->documentRoot() + "/file.bin");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(s_content), s_content.size());
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        delete s_plain;
        s_nginx = nullptr;
        s_plain = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_nginx);
        m_savedTls = QSslConfiguration::defaultConfiguration();
        downloader.start();
    }
    void TearDown() override
    {
        downloader.stop();
        QSslConfiguration::setDefaultConfiguration(m_savedTls);
    }

    static void trustTestAuthority()
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(s_nginx->caCertificate());
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    static vrk::DownloadRequest request()
    {
        vrk::DownloadRequest r;
        r.stallTimeout = 5000;
        r.retries = 0;
        return r;
    }

    static test::NginxHttpsServer *s_nginx;
    static test::ScriptedHttpServer *s_plain;
    static QByteArray s_content;

    test::LogCapture capture;
    vrk::HttpDownloader downloader;

private:
    QSslConfiguration m_savedTls;
};

test::NginxHttpsServer *HttpsDownloadTest::s_nginx = nullptr;
test::ScriptedHttpServer *HttpsDownloadTest::s_plain = nullptr;
QByteArray HttpsDownloadTest::s_content;

TEST_F(HttpsDownloadTest, TrustedChainDeliversTheExactBytes)
{
    trustTestAuthority();
    QTemporaryDir dir;
    QFile target(dir.filePath("file.bin"));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    auto r = request();
    ASSERT_TRUE(downloader.downloadAndWait(s_nginx->url("/file.bin"), &target, &r)) << qPrintable(capture.joined());
    target.close();
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(QCryptographicHash::hash(target.readAll(), QCryptographicHash::Sha256),
              QCryptographicHash::hash(s_content, QCryptographicHash::Sha256));
    EXPECT_FALSE(capture.contains(486));
}

TEST_F(HttpsDownloadTest, UntrustedChainReportsEveryCertificateBeforeTheErrors)
{
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = test::runDownload(downloader, s_nginx->url("/file.bin"), &target, request());

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_TRUE(target.data().isEmpty());

    QVector<test::LogEntry> tls;
    for (const auto &entry : capture.entries())
        if (entry.id == 486 || entry.id == 1220 || entry.id == 1221 || entry.id == 1222 || entry.id == 497)
            tls << entry;
    ASSERT_GE(tls.size(), 7) << qPrintable(capture.joined());
    EXPECT_EQ(tls[0].id, 486u);
    EXPECT_EQ(tls[1].id, 1220u);
    // The chain nginx sends: the server certificate, then its issuer.
    const quint64 chainOrder[] = {1221, 1222, 1221, 1222};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tls[2 + i].id, chainOrder[i]) << i;
    EXPECT_EQ(tls[2].field("index"), "0");
    EXPECT_TRUE(tls[2].field("subjectCommonName").contains("127.0.0.1"));
    EXPECT_TRUE(tls[2].field("issuerOrganization").contains("Loopback Test Authority"));
    EXPECT_EQ(tls[4].field("index"), "1");
    EXPECT_TRUE(tls[4].field("subjectCommonName").contains("Loopback Test CA"));
    EXPECT_EQ(tls[2].field("digest").size(), 32);
    EXPECT_EQ(tls[4].field("digest"),
              QString::fromLatin1(s_nginx->caCertificate().digest(QCryptographicHash::Md5).toHex()));
    EXPECT_TRUE(tls[5].field("cert").contains("Loopback Test CA"));

    QStringList errors;
    for (int i = 6; i < tls.size(); ++i) {
        EXPECT_EQ(tls[i].id, 497u) << i;
        errors << tls[i].field("error");
    }
    EXPECT_EQ(tls[0].field("count"), QString::number(errors.size()));
    EXPECT_EQ(outcome.resource->errorText, errors.join("::"));
}

TEST_F(HttpsDownloadTest, RedirectFromHttpsToHttpIsRefused)
{
    trustTestAuthority();
    const int before = s_plain->hits("/landing");
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = test::runDownload(downloader, s_nginx->url("/to-http"), &target, request());

    ASSERT_TRUE(outcome.resource);
    EXPECT_TRUE(outcome.resource->error);
    EXPECT_EQ(outcome.resource->errorText, "InsecureRedirectError");
    EXPECT_EQ(s_plain->hits("/landing"), before);
    EXPECT_TRUE(target.data().isEmpty());
}

TEST_F(HttpsDownloadTest, RedirectWithinHttpsIsFollowed)
{
    trustTestAuthority();
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    const auto outcome = test::runDownload(downloader, s_nginx->url("/to-https"), &target, request());

    ASSERT_TRUE(outcome.resource);
    EXPECT_FALSE(outcome.resource->error) << qPrintable(outcome.resource->errorText);
    EXPECT_EQ(outcome.resource->url, s_nginx->url("/file.bin"));
    EXPECT_EQ(target.data(), s_content);
}

} // namespace
