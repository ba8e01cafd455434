// A webhook receiver behind nginx over HTTPS: a certificate nobody trusts
// is reported and fails the delivery through its reply; one trusted for the
// run delivers.
#include "core/webhook/webhookresponser.h"

#include "common/log/qstring_printer.h"
#include "support/log_capture.h"
#include "support/nginx_https_server.h"

#include <QMutex>
#include <QSemaphore>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <memory>

namespace {

using vrk::core::WebhookResponser;

// Delivers one HTTPS request per test to a shared nginx server, with no resends allowed, and
// collects the statuses it stores through a mutex-guarded Stored. The suite starts the server once
// for all tests. Each test saves the process-wide default TLS configuration and restores it
// afterwards, so a CA certificate added by one test does not reach the next.
struct Stored
{
    QMutex mutex;
    QVector<int> statuses;
    QSemaphore once;
};

class WebhookTlsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The server answers 200 "ok" on /hook.
        s_nginx = new test::NginxHttpsServer("    location = /hook { return 200 \"ok\"; }\n");
        QString error;
        ASSERT_TRUE(s_nginx->start(&error)) << qPrintable(error);
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        s_nginx = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_nginx);
        m_savedTls = QSslConfiguration::defaultConfiguration();
    }
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(m_savedTls); }

    // Delivers one request with no resends and gives its stored statuses.
    QVector<int> deliver()
    {
        WebhookResponser responder;
        // maxretrytime 0 gives a single attempt, so the stored status is that attempt's result.
        responder.configurationChanged(QStringLiteral("/admin/config/webhook"),
                                       {{QStringLiteral("maxretrytime"), 0},
                                        {QStringLiteral("delayduration"), 50},
                                        {QStringLiteral("delayprogression"), 0}});
        responder.start();
        auto stored = std::make_shared<Stored>();
        auto info = webhook_info_ptr::create();
        info->url = s_nginx->url("/hook");
        info->body = "{}";
        info->storeStatus = [stored](int status) {
            {
                QMutexLocker lock(&stored->mutex);
                stored->statuses.append(status);
            }
            stored->once.release();
        };
        info->retried = [](int) {};
        emit responder.newRequest_signal(info);
        // Waits up to 30 s for the store, then stops the responder before reading the statuses.
        EXPECT_TRUE(stored->once.tryAcquire(1, 30000));
        responder.stop();
        QMutexLocker lock(&stored->mutex);
        return stored->statuses;
    }

    static test::NginxHttpsServer *s_nginx;
    test::LogCapture capture;

private:
    QSslConfiguration m_savedTls;
};

test::NginxHttpsServer *WebhookTlsTest::s_nginx = nullptr;

TEST_F(WebhookTlsTest, UntrustedReceiverFailsTheHandshake)
{
    EXPECT_EQ(deliver(), QVector<int>{444});

    // 4174 is the TLS warning; its issue field must not be empty.
    const auto tls = capture.find(4174);
    ASSERT_TRUE(tls) << qPrintable(capture.joined());
    EXPECT_EQ(tls->level, Log::LevelWarning);
    EXPECT_EQ(tls->category, QStringLiteral("core.webhook"));
    EXPECT_EQ(tls->message, QStringLiteral("SSL/TLS failed"));
    EXPECT_FALSE(tls->field(QStringLiteral("issue")).isEmpty());

    const auto failed = capture.find(3926);
    ASSERT_TRUE(failed) << qPrintable(capture.joined());
    // The failed attempt logs code 6 along with the handshake text.
    EXPECT_EQ(failed->field(QStringLiteral("error_code")), QStringLiteral("6"));
    EXPECT_EQ(failed->field(QStringLiteral("description")),
              QStringLiteral("the SSL/TLS handshake failed and the encrypted channel could not be established"));
}

TEST_F(WebhookTlsTest, TrustedReceiverGetsTheResult)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Trust comes only through the default configuration, which TearDown puts back.
    tls.addCaCertificate(s_nginx->caCertificate());
    QSslConfiguration::setDefaultConfiguration(tls);

    EXPECT_EQ(deliver(), QVector<int>{200});
    EXPECT_FALSE(capture.contains(4174)) << qPrintable(capture.joined());
}

} // namespace
