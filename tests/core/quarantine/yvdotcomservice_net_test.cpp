// The cloud hash lookup against a scripted loopback service: the request
// it sends, a service that never answers, and lookups refused without a
// request.
#include "core/quarantine/yvdotcomservice.h"

#include "common/log/qstring_printer.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"
#include "support/unasked_answers.h"

#include <gtest/gtest.h>

namespace {

using test::HttpRequest;
using test::HttpScript;
using vrk::core::YVDotComService;

// A well-formed hash of 64 hex digits; the tests route on it and look it up.
const QString kHash = QStringLiteral("275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");

class YVDotComLookupTest : public ::testing::Test
{
protected:
    // Without a listening server every test here fails, so SetUp stops the test early when the
    // server cannot start.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    test::ScriptedHttpServer server;
};

TEST_F(YVDotComLookupTest, SendsTheKeyInAHeaderUnderTheBasePath)
{
    struct Case
    {
        const char *name;
        QString basePath;
        QByteArray expectedPath;
    };
    // An empty base path, "/api" and "/api/" must all end in a single "/v4/hash/<hash>"; the
    // trailing slash must not double up.
    const Case cases[] = {
        {"root", "", "/v4/hash/" + kHash.toLatin1()},
        {"prefix", "/api", "/api/v4/hash/" + kHash.toLatin1()},
        {"prefix with slash", "/api/", "/api/v4/hash/" + kHash.toLatin1()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.route(c.expectedPath, [](const HttpRequest &, int) { return HttpScript::ok("{\"found\":true}"); });
        // The second argument is the guard's check interval in milliseconds, as checkInterval
        // shows in the guard tests.
        YVDotComService service(server.url(c.basePath), 60000);
        service.setApiKey("key-123");
        // The server keeps requests from earlier cases, so only those after this index are
        // counted.
        const int before = server.requests().size();

        const YVDotComService::Lookup answer = service.lookup(kHash);
        EXPECT_EQ(answer.outcome, YVDotComService::Answered) << answer.error.toStdString();
        EXPECT_EQ(answer.httpStatus, 200);
        EXPECT_EQ(answer.body, QByteArray("{\"found\":true}"));

        const QVector<HttpRequest> requests = server.requests().mid(before);
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].method, QByteArray("GET"));
        EXPECT_EQ(requests[0].path, c.expectedPath);
        // The key travels in the "apikey" header and not in the path.
        EXPECT_EQ(requests[0].headers.value("apikey"), QByteArray("key-123"));
    }
}

TEST_F(YVDotComLookupTest, AServiceThatHangsTimesOutAndCounts)
{
    // The server never answers, and the 200 ms lookup time-out turns that into TimedOut, which is
    // counted once.
    server.route("/v4/hash/" + kHash.toLatin1(), [](const HttpRequest &, int) { return HttpScript().hang(); });
    YVDotComService service(server.url(""), 60000);
    service.setLookupTimeout(200);

    const YVDotComService::Lookup answer = service.lookup(kHash);
    EXPECT_EQ(answer.outcome, YVDotComService::TimedOut);
    EXPECT_EQ(service.timedOutCount(), 1);
}

TEST_F(YVDotComLookupTest, ErrorAnswersFailWithoutCounting)
{
    // A 500 is Failed but is not counted, because only time-outs feed the guard.
    server.route("/v4/hash/" + kHash.toLatin1(), [](const HttpRequest &, int) { return HttpScript::status(500, "x"); });
    YVDotComService service(server.url(""), 60000);
    const YVDotComService::Lookup answer = service.lookup(kHash);
    EXPECT_EQ(answer.outcome, YVDotComService::Failed);
    EXPECT_EQ(answer.httpStatus, 500);
    EXPECT_EQ(service.timedOutCount(), 0);
}

// Half the answer as 206, 204, or a 302 to its own address that carries
// the answer: none is the service's answer, and the failure names the status.
TEST_F(YVDotComLookupTest, AnswersNotAskedForFailNamingTheirStatus)
{
    const QByteArray path = "/v4/hash/" + kHash.toLatin1();
    // The full address of the hash path, for scripts that redirect back to the same place.
    const QByteArray url = server.url(QString::fromLatin1(path)).toEncoded();
    YVDotComService service(server.url(""), 60000);
    // One service is reused across every scripted answer, so the final count of zero covers all of
    // them.
    for (const test::UnaskedAnswer &answer : test::unaskedAnswers()) {
        SCOPED_TRACE(answer.name);
        server.route(path, [answer, url](const HttpRequest &, int) { return answer.script("{\"found\":true}", url); });
        const YVDotComService::Lookup lookup = service.lookup(kHash);
        EXPECT_EQ(lookup.outcome, YVDotComService::Failed);
        EXPECT_EQ(lookup.httpStatus, answer.status);
        EXPECT_TRUE(lookup.body.isEmpty());
        // The error text names the status that came back in place of 200.
        EXPECT_EQ(lookup.error, QStringLiteral("HTTP status %1 where the request asked for 200").arg(answer.status));
    }
    EXPECT_EQ(service.timedOutCount(), 0);
}

TEST_F(YVDotComLookupTest, RefusedLookupsSendNothing)
{
    YVDotComService service(server.url(""), 60000);
    // An empty string, strings with path or query characters, and non-hex letters are each refused
    // before any request is sent.
    const QString notHashes[] = {"", "../../admin", "abc?x=1", "abc/def", "zz"};
    for (const QString &hash : notHashes) {
        SCOPED_TRACE(hash.toStdString());
        EXPECT_EQ(service.lookup(hash).outcome, YVDotComService::Refused);
    }

    // Once requests are switched off, even a well-formed hash is refused; the server receives
    // nothing at all.
    service.disableRequests();
    EXPECT_EQ(service.lookup(kHash).outcome, YVDotComService::Refused);
    EXPECT_TRUE(server.requests().isEmpty());
}

} // namespace
