// The file download thread against real nginx servers over HTTPS, with an
// authority made for the run: protocol versions, untrusted chains and a
// redirect down to plain http.
#include "core/download/basedownloader.h"
#include "download_recorder.h"

#include "support/log_capture.h"
#include "support/nginx_https_server.h"
#include "support/scripted_http_server.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <memory>

namespace {

using test::HttpRequest;
using test::HttpScript;
using test::RecordingDownloader;
using vrk::core::DownloadTarget;
using vrk::core::DownloadTask;

class NginxDownloadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The plain server starts before either nginx because its URL is written into the redirect
        // directive below, so its port must already be known when that config is built.
        s_plain = new test::ScriptedHttpServer;
        ASSERT_TRUE(s_plain->start());
        // The route counts requests, and the redirect test compares that count before and after to
        // show the downloader never followed the redirect to this server.
        s_plain->route("/landing", [](const HttpRequest &, int) { return HttpScript::ok("plain text"); });
        const QByteArray plainUrl = s_plain->url("/landing").toEncoded();

        // The length is 512 KiB plus 3 bytes, so it is not a whole number of 1 KiB blocks. This
        // buffer must be filled before startNginx, which copies it into each document root as
        // file.bin.
        s_content = QByteArray(512 * 1024 + 3, Qt::Uninitialized);
        // Each byte comes from its own index, so the data varies along the whole file rather than
        // repeating one value. A body that is cut short or shifted will then fail the
        // byte-for-byte compare in OnlyTls12IsOffered.
        for (int i = 0; i < s_content.size(); ++i)
            s_content[i] = char((i * 131) >> 3);

        // The same nginx config serves file.bin and answers /to-http with a 302 to the plain
        // server's /landing, which is an https-to-http redirect.
        s_both = startNginx("    location = /to-http { return 302 " + plainUrl + "; }\n");
        // Only TLS 1.3, whatever the protocol list says.
        s_newest = startNginx("    ssl_conf_command MinProtocol TLSv1.3;\n");
    }
    // Resetting the unique_ptrs stops both nginx instances. The plain server is a raw pointer, so
    // it is deleted by hand and nulled so a second teardown cannot delete it twice.
    static void TearDownTestSuite()
    {
        s_both.reset();
        s_newest.reset();
        delete s_plain;
        s_plain = nullptr;
    }

    // On failure this reports a non-fatal gtest error and returns nullptr. SetUp's assertion then
    // fails every test in the suite instead of letting one dereference a null server.
    static std::unique_ptr<test::NginxHttpsServer> startNginx(const QByteArray &directives)
    {
        auto nginx = std::make_unique<test::NginxHttpsServer>(directives);
        QString error;
        if (!nginx->start(&error)) {
            ADD_FAILURE() << qPrintable(error);
            return nullptr;
        }
        // Each server gets its own copy of s_content at /file.bin, and the tests compare downloads
        // against that same buffer.
        QFile file(nginx->documentRoot() + "/file.bin");
        // A short write counts as a failure just like a failed open, since a partial file.bin
        // would make the success case differ from s_content.
        if (!file.open(QIODevice::WriteOnly) || file.write(s_content) != s_content.size())
            ADD_FAILURE() << "cannot write " << qPrintable(file.fileName());
        return nginx;
    }

    void SetUp() override
    {
        // This guards every test against a suite whose servers did not start, because the test
        // bodies dereference both pointers without checking.
        ASSERT_TRUE(s_both && s_newest);
        // trust() changes the process-wide default TLS configuration, so it is saved before any
        // test touches it.
        m_savedTls = QSslConfiguration::defaultConfiguration();
        downloader.start();
    }
    void TearDown() override
    {
        // The download thread is stopped before the TLS default is restored, so no transfer still
        // running can pick up the configuration while it changes.
        downloader.stop();
        // Restoring here keeps one test's trusted CA from leaking into the next.
        // UntrustedChainIsLoggedCertificateByCertificate relies on that: it never calls trust(),
        // and it expects the chain to be refused.
        QSslConfiguration::setDefaultConfiguration(m_savedTls);
    }

    // The server's CA is added on top of the current default rather than replacing it. Calls
    // within one test therefore add up until TearDown restores the saved configuration.
    static void trust(const test::NginxHttpsServer &nginx)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(nginx.caCertificate());
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    // Downloads url into buffer and waits for the end.
    bool fetch(const QUrl &url, QBuffer &buffer, DownloadTarget &target, DownloadTask &task)
    {
        // This returns false if the buffer cannot be opened or the task does not finish within the
        // recorder's default wait. The caller owns buffer, target and task, and they must outlive
        // the wait, because the download thread writes through the stored pointers.
        if (!buffer.open(QIODevice::ReadWrite))
            return false;
        target.device = &buffer;
        target.url = url;
        task.dataId = QStringLiteral("tls-1");
        task.target = &target;
        // The task is handed to the download thread by a signal. waitFinished then blocks until
        // taskFinished has recorded this task's address, or until the timeout.
        emit downloader.startDownload_signal(&task);
        return downloader.waitFinished(&task);
    }

    // This keeps, in capture order, only the entries whose ids fall from 4168 through 4171
    // inclusive. These are the ids the untrusted-chain test checks one by one.
    QVector<test::LogEntry> tlsLines() const
    {
        QVector<test::LogEntry> found;
        for (const auto &entry : capture.entries())
            if (entry.id >= 4168 && entry.id <= 4171)
                found << entry;
        return found;
    }

    // The servers, the plain server and the content are shared by every test in the suite. They
    // are built once in SetUpTestSuite and live until TearDownTestSuite.
    static std::unique_ptr<test::NginxHttpsServer> s_both;
    static std::unique_ptr<test::NginxHttpsServer> s_newest;
    static test::ScriptedHttpServer *s_plain;
    static QByteArray s_content;

    // A fresh capture comes with each test fixture, so tlsLines and find only see entries logged
    // during the current test.
    test::LogCapture capture;
    RecordingDownloader downloader;

private:
    QSslConfiguration m_savedTls;
};

std::unique_ptr<test::NginxHttpsServer> NginxDownloadTest::s_both;
std::unique_ptr<test::NginxHttpsServer> NginxDownloadTest::s_newest;
test::ScriptedHttpServer *NginxDownloadTest::s_plain = nullptr;
QByteArray NginxDownloadTest::s_content;

TEST_F(NginxDownloadTest, OnlyTls12IsOffered)
{
    struct Case
    {
        const char *name;
        test::NginxHttpsServer *server;
        int status;
        const char *statusText;
        QByteArray content;
    };
    // The same fetch gives opposite outcomes depending on the server. The server that also allows
    // 1.2 returns the full content, while the one limited to 1.3 ends in "Connection error" with
    // an empty buffer.
    const Case cases[] = {
        {"server allowing 1.2", s_both.get(), vrk::core::DownloadSuccess, "", s_content},
        {"server restricted to 1.3", s_newest.get(), vrk::core::DownloadFailed, "Connection error", QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server's CA is trusted first, so a failure can only come from the protocol handshake
        // and not from the certificate check.
        trust(*c.server);
        QBuffer buffer;
        DownloadTarget target;
        DownloadTask task;
        ASSERT_TRUE(fetch(c.server->url("/file.bin"), buffer, target, task));
        EXPECT_EQ(target.status, c.status) << qPrintable(capture.joined());
        EXPECT_EQ(target.statusText, QString::fromLatin1(c.statusText));
        EXPECT_TRUE(buffer.data() == c.content);
    }
    // A handshake refusal, not a certificate problem.
    EXPECT_TRUE(tlsLines().isEmpty()) << qPrintable(capture.joined());
}

// No trust() call is made here, so the run-specific CA stays unknown and the handshake is refused
// over the certificate chain.
TEST_F(NginxDownloadTest, UntrustedChainIsLoggedCertificateByCertificate)
{
    QBuffer buffer;
    DownloadTarget target;
    DownloadTask task;
    ASSERT_TRUE(fetch(s_both->url("/file.bin"), buffer, target, task));
    EXPECT_EQ(target.status, vrk::core::DownloadFailed);
    EXPECT_EQ(target.statusText, "Connection error");
    EXPECT_TRUE(buffer.data().isEmpty());

    const auto lines = tlsLines();
    // Counted, the chain heading, nginx's chain of two, then each error.
    ASSERT_GE(lines.size(), 5) << qPrintable(capture.joined());
    // The entries come in a fixed order. First is the heading, with a count; then the URL; then
    // one 4170 entry per certificate with index 0 and 1; then one 4171 entry per error.
    EXPECT_EQ(lines[0].id, 4168u);
    EXPECT_EQ(lines[0].message, "SSL errors while downloading file");
    EXPECT_EQ(lines[1].id, 4169u);
    EXPECT_EQ(lines[1].field("url"), s_both->url("/file.bin").toString());
    ASSERT_EQ(lines[2].id, 4170u);
    ASSERT_EQ(lines[3].id, 4170u);
    // The field names are checked as an ordered list, so a reordered or extra field fails the test
    // just as a missing one does.
    const QStringList keys = {"cert", "index", "digest", "issuerOrganization", "issuerOrganizationalUnitName",
                              "issuerCommonName", "subjectOrganization", "subjectOrganizationalUnitName",
                              "subjectCommonName"};
    for (int i = 2; i < 4; ++i) {
        QStringList names;
        for (const auto &field : lines[i].fields)
            names << field.first;
        EXPECT_EQ(names, keys);
        EXPECT_EQ(lines[i].level, Log::LevelWarning);
        EXPECT_EQ(lines[i].field("index"), QString::number(i - 2));
        EXPECT_TRUE(lines[i].field("cert").contains("Certificate")) << qPrintable(lines[i].field("cert"));
        EXPECT_EQ(lines[i].field("digest").size(), 32);
    }
    EXPECT_EQ(lines[2].field("subjectCommonName"), "127.0.0.1");
    EXPECT_TRUE(lines[2].field("issuerOrganization").contains("Loopback Test Authority"));
    EXPECT_EQ(lines[3].field("digest"),
              QString::fromLatin1(s_both->caCertificate().digest(QCryptographicHash::Md5).toHex()));

    int errors = 0;
    for (int i = 4; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].id, 4171u) << i;
        EXPECT_FALSE(lines[i].field("error").isEmpty());
        EXPECT_FALSE(lines[i].field("errorCode").isEmpty());
        ++errors;
    }
    EXPECT_GE(errors, 1);
    // The heading's count has to match the number of per-error entries that follow, which is at
    // least one.
    EXPECT_EQ(lines[0].field("count"), QString::number(errors));
}

TEST_F(NginxDownloadTest, RedirectFromHttpsToHttpIsRefused)
{
    // The CA is trusted, so the first https hop succeeds and only the redirect itself can cause
    // the refusal.
    trust(*s_both);
    // The hit count is taken before the fetch. An unchanged count afterwards proves the plain
    // server never received a request, whatever the download reports.
    const int before = s_plain->hits("/landing");
    QBuffer buffer;
    DownloadTarget target;
    DownloadTask task;
    ASSERT_TRUE(fetch(s_both->url("/to-http"), buffer, target, task));
    EXPECT_EQ(target.status, vrk::core::DownloadFailed);
    EXPECT_EQ(target.statusText, "Connection error");
    EXPECT_EQ(s_plain->hits("/landing"), before);
    EXPECT_TRUE(buffer.data().isEmpty());
    const auto refused = capture.find(4166);
    ASSERT_TRUE(refused) << qPrintable(capture.joined());
    // The refusal is logged under id 4166 with the error name of the redirect policy, and with the
    // http URL that the 302 pointed to.
    EXPECT_EQ(refused->field("error"), "InsecureRedirectError");
    EXPECT_EQ(refused->field("url"), s_plain->url("/landing").toString());
}

} // namespace
