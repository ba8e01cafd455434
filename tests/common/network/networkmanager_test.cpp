// POST requests against a scripted loopback server: what each ending logs.
#include "common/network/networkmanager.h"
#include "common/network/transferengine.h"

#include "support/log_capture.h"
#include "support/scripted_http_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

namespace {

using test::HttpRequest;
using test::HttpScript;

// Posts through the signal, as other threads do, and waits for the reply to
// finish; prepare may set more of the request first.
bool post(vrk::NetworkManager &manager, const QUrl &url, const QByteArray &body,
          const std::function<void(QNetworkRequest &)> &prepare = {})
{
    auto *access = manager.findChild<QNetworkAccessManager *>();
    if (!access)
        return false;
    QEventLoop loop;
    bool finished = false;
    QObject::connect(access, &QNetworkAccessManager::finished, &loop, [&] {
        finished = true;
        // Let requestFinished_slot, connected before us, complete.
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    auto *request = new QNetworkRequest(url);
    request->setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (prepare)
        prepare(*request);
    emit manager.postWithByteArray_signal(request, new QByteArray(body));
    loop.exec();
    return finished;
}

class NetworkManagerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    test::LogCapture capture;
    test::ScriptedHttpServer server;
    vrk::NetworkManager manager;
};

// A 2xx is the receipt and is logged as sent; any other whole answer (an
// error status, a part nobody asked for, a redirect, to its own address
// too) is a failed post told with its status.
TEST_F(NetworkManagerTest, AnsweredPostLogsItsStatus)
{
    struct Case
    {
        const char *path;
        std::function<HttpScript(const QByteArray &url)> answer;
        int status;
        // 0: sent (3703); else the error number of 3963.
        int error;
    };
    const auto status = [](int code) {
        return [code](const QByteArray &) { return HttpScript::status(code, "answer"); };
    };
    const Case cases[] = {
        {"/ok", status(200), 200, 0},
        {"/created", status(201), 201, 0},
        {"/taken", [](const QByteArray &) { return HttpScript().head(204, 0).close(); }, 204, 0},
        {"/until-close", [](const QByteArray &) { return HttpScript().head(200, -1).write("thanks").close(); }, 200,
         0},
        {"/missing", status(404), 404, 203},
        {"/denied", status(403), 403, 201},
        {"/broken", status(500), 500, 401},
        {"/part",
         [](const QByteArray &) {
             return HttpScript().head(206, 3, {{"Content-Range", "bytes 0-2/6"}}).write("ans").close();
         },
         206, 399},
        {"/itself", [](const QByteArray &url) { return HttpScript::redirect(url); }, 302, 399},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const QByteArray url = server.url(c.path).toEncoded();
        server.route(c.path, [c, url](const HttpRequest &, int) { return c.answer(url); });
        test::LogCapture local;
        ASSERT_TRUE(post(manager, server.url(c.path), "{\"k\":1}"));
        const auto sent = local.find(3703);
        const auto failed = local.find(3963);
        if (c.error == 0) {
            ASSERT_TRUE(sent);
            EXPECT_EQ(sent->level, Log::LevelInfo);
            EXPECT_EQ(sent->category, "core.netwkacesmgr");
            EXPECT_EQ(sent->field("httpCode"), QString::number(c.status));
            EXPECT_FALSE(failed);
        } else {
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->field("error"), QString::number(c.error));
            EXPECT_EQ(failed->field("httpCode"), QString::number(c.status));
            EXPECT_FALSE(sent);
        }
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), int(std::size(cases)));
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "{\"k\":1}");
    EXPECT_EQ(requests[0].headers.value("content-type"), "application/json");
}

// Only the status is logged: the answer is dropped as it comes, so a
// compressed one is neither inflated nor refused, and identity is all a
// post asks for, whatever its request said.
TEST_F(NetworkManagerTest, CompressedAnswerCountsByItsStatus)
{
    server.route("/gzip", [](const HttpRequest &, int) {
        return HttpScript().head(200, 30, {{"Content-Encoding", "gzip"}}).write(QByteArray(30, 'z')).close();
    });
    ASSERT_TRUE(post(manager, server.url("/gzip"), "{}",
                     [](QNetworkRequest &request) { request.setRawHeader("Accept-Encoding", "gzip, deflate"); }));
    const auto entry = capture.find(3703);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->field("httpCode"), "200");
    ASSERT_FALSE(server.requests().isEmpty());
    for (const HttpRequest &sent : server.requests())
        EXPECT_EQ(sent.headers.value("accept-encoding"), "identity");
}

TEST_F(NetworkManagerTest, RefusedConnectionLogsTheErrorNumber)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    ASSERT_TRUE(post(manager, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort)), "x"));
    const auto entry = capture.find(3963);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->field("error"), "1");
    EXPECT_FALSE(capture.contains(3703));
}

// Even a request that asks Qt to follow redirects keeps its body and its
// credentials with the server it was posted to.
TEST_F(NetworkManagerTest, PostNeverFollowsARedirect)
{
    test::ScriptedHttpServer other;
    ASSERT_TRUE(other.start(QHostAddress(QStringLiteral("127.0.0.2"))));
    other.route("/there", [](const HttpRequest &, int) { return HttpScript::ok("taken"); });
    const QByteArray there = other.url("/there").toString().toUtf8();
    const QByteArray here = server.url("/there").toString().toUtf8();
    server.route("/other", [there](const HttpRequest &, int) { return HttpScript::redirect(there, 307); });
    server.route("/same", [here](const HttpRequest &, int) { return HttpScript::redirect(here, 308); });
    server.route("/there", [](const HttpRequest &, int) { return HttpScript::ok("taken"); });

    for (const char *path : {"/other", "/same"}) {
        SCOPED_TRACE(path);
        test::LogCapture local;
        ASSERT_TRUE(post(manager, server.url(path), "password=hunter2", [](QNetworkRequest &r) {
            r.setRawHeader("Authorization", "Bearer secret-token");
            r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        }));
        // Not a receipt either: told with its status.
        const auto entry = local.find(3963);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->field("httpCode"), path == QByteArray("/other") ? "307" : "308");
        EXPECT_EQ(entry->field("error"), "399");
    }
    EXPECT_TRUE(other.requests().isEmpty());
    EXPECT_EQ(server.hits("/there"), 0);
}

// An answer that broke off after its status line is no answer: never "sent"
// with the status it began with.
TEST_F(NetworkManagerTest, AnswerCutOffIsNotLoggedAsSent)
{
    server.route("/short", [](const HttpRequest &, int) {
        return HttpScript().head(200, 1000).write(QByteArray(100, 'a')).close();
    });
    server.route("/reset", [](const HttpRequest &, int) {
        return HttpScript().head(500, 1000).write(QByteArray(100, 'a')).reset();
    });
    auto *engine = manager.findChild<vrk::TransferEngine *>();
    ASSERT_TRUE(engine);
    for (const char *path : {"/short", "/reset"}) {
        SCOPED_TRACE(path);
        test::LogCapture local;
        ASSERT_TRUE(post(manager, server.url(path), "{}"));
        // The transfer has ended, and said what it had to say.
        const QDeadlineTimer deadline(10000);
        while (engine->running() > 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_EQ(engine->running(), 0);
        EXPECT_FALSE(local.contains(3703));
        // Told by Qt, the close is one of the transport failures not worth a
        // line; found short by the transfer, it is a failure of the protocol.
        if (const auto failure = local.find(3963))
            EXPECT_EQ(failure->field("error"), "399");
    }
}

TEST_F(NetworkManagerTest, PeerClosingWithoutAnswerLogsNothing)
{
    server.route("/close", [](const HttpRequest &, int) { return HttpScript().close(); });
    ASSERT_TRUE(post(manager, server.url("/close"), "x"));
    EXPECT_FALSE(capture.contains(3703));
    EXPECT_FALSE(capture.contains(3963));
}

// Only http and https leave the manager; another scheme never reaches the
// peer, whatever Qt itself could speak.
TEST_F(NetworkManagerTest, OtherSchemesAreRefusedWithErrorNumber301)
{
    for (const char *scheme : {"ftp", "file", "gopher"}) {
        SCOPED_TRACE(scheme);
        test::LogCapture local;
        QUrl url = server.url("/hook");
        url.setScheme(QString::fromLatin1(scheme));
        emit manager.postWithByteArray_signal(new QNetworkRequest(url), new QByteArray("x"));
        const QDeadlineTimer deadline(10000);
        while (!local.contains(3963) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const auto entry = local.find(3963);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->field("error"), "301");
        EXPECT_FALSE(local.contains(3703));
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

} // namespace
