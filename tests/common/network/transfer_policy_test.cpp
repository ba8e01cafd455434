// What a transfer refuses or cuts off, one row per rule, against two
// loopback servers (127.0.0.1 and 127.0.0.2, so a redirect between them
// changes origin).
#include "common/network/transfer.h"
#include "support/scripted_http_server.h"

#include <gtest/gtest.h>

namespace {

using vrk::Transfer;
using vrk::TransferPolicy;
using Origin = TransferPolicy::CrossOrigin;

// The credentials and headers the receiving server saw, as one line.
QByteArray echoHeaders(const test::HttpRequest &request)
{
    // Joins four header values with '|', leaving a field empty when the header is absent; with all
    // four kept it reads "Bearer t|c=1|x|a/b".
    return request.headers.value("authorization") + '|' + request.headers.value("cookie") + '|'
        + request.headers.value("x-trace") + '|' + request.headers.value("accept");
}

struct Row
{
    const char *name;
    const char *path;
    int maxRedirects;
    Origin crossOrigin;
    qint64 maxBytes;
    int stallTimeoutMs;
    int stallRetries;
    int timeLimitMs;
    Transfer::Stop stop;
    // Checked when the transfer was not stopped.
    QByteArray body;
};

class TransferPolicyTest : public ::testing::TestWithParam<Row>
{
protected:
    // Both servers and all their routes are shared by every row and live for the whole suite.
    static void SetUpTestSuite()
    {
        s_home = new test::ScriptedHttpServer;
        s_other = new test::ScriptedHttpServer;
        ASSERT_TRUE(s_home->start());
        // A second loopback address, so a redirect to it counts as a change of origin.
        ASSERT_TRUE(s_other->start(QHostAddress(QStringLiteral("127.0.0.2"))));

        // Absolute URL of the other server's /echo, the target of /to-other.
        const QByteArray elsewhere = s_other->url(QStringLiteral("/echo")).toEncoded();
        const QByteArray ftp = "ftp://127.0.0.1/file";
        s_home->route("/to-ftp", [ftp](const test::HttpRequest &, int) { return test::HttpScript::redirect(ftp); });
        // /chain/1 takes two redirects to reach "end": a limit of 1 stops it, a limit of 2 lets it
        // through.
        s_home->route("/chain/1", [](const test::HttpRequest &, int) { return test::HttpScript::redirect("/chain/2"); });
        s_home->route("/chain/2", [](const test::HttpRequest &, int) { return test::HttpScript::redirect("/chain/3"); });
        s_home->route("/chain/3", [](const test::HttpRequest &, int) { return test::HttpScript::ok("end"); });
        s_home->route("/to-other", [elsewhere](const test::HttpRequest &, int) {
            return test::HttpScript::redirect(elsewhere);
        });
        s_home->route("/to-same", [](const test::HttpRequest &, int) { return test::HttpScript::redirect("/echo"); });
        s_home->route("/echo", [](const test::HttpRequest &r, int) { return test::HttpScript::ok(echoHeaders(r)); });
        s_other->route("/echo", [](const test::HttpRequest &r, int) { return test::HttpScript::ok(echoHeaders(r)); });
        s_home->route("/big", [](const test::HttpRequest &, int) { return test::HttpScript::ok(QByteArray(2000, 'a')); });
        // The hit count lives for the whole suite; only StalledTryRestarted uses this path, so its
        // first try hangs after 2 of 4 bytes and its restart gets "late".
        s_home->route("/stall-once", [](const test::HttpRequest &, int hit) {
            return hit == 1 ? test::HttpScript().head(200, 4).write("ab").hang() : test::HttpScript::ok("late");
        });
        s_home->route("/stall-always", [](const test::HttpRequest &, int) {
            return test::HttpScript().head(200, 4).write("ab").hang();
        });
        // Hangs without ever sending a head, so only the time limit can end it.
        s_home->route("/silent", [](const test::HttpRequest &, int) { return test::HttpScript().hang(); });
    }

    static void TearDownTestSuite()
    {
        delete s_home;
        delete s_other;
        s_home = s_other = nullptr;
    }

    static test::ScriptedHttpServer *s_home;
    static test::ScriptedHttpServer *s_other;
};

test::ScriptedHttpServer *TransferPolicyTest::s_home = nullptr;
test::ScriptedHttpServer *TransferPolicyTest::s_other = nullptr;

constexpr auto kSafe = Origin::SafeHeadersOnly;
constexpr auto kNoCredentials = Origin::WithoutCredentials;

// Cross-origin rows show which headers survive: with kSafe only Accept arrives; with
// kNoCredentials X-Trace arrives too but Authorization and Cookie do not. The cap is inclusive:
// 2000 bytes pass a cap of 2000 and fail one of 1999.
const Row kRows[] = {
    {"RedirectToAnotherSchemeRefused", "/to-ftp", 4, kSafe, -1, 0, 0, 0, Transfer::SchemeRefused, {}},
    {"RedirectBeyondTheLimitRefused", "/chain/1", 1, kSafe, -1, 0, 0, 0, Transfer::RedirectLimit, {}},
    {"RedirectsUpToTheLimitFollowed", "/chain/1", 2, kSafe, -1, 0, 0, 0, Transfer::NotStopped, "end"},
    {"CrossOriginKeepsOnlySafeHeaders", "/to-other", 4, kSafe, -1, 0, 0, 0, Transfer::NotStopped, "|||a/b"},
    {"CrossOriginDropsCredentials", "/to-other", 4, kNoCredentials, -1, 0, 0, 0, Transfer::NotStopped, "||x|a/b"},
    {"SameOriginKeepsCredentials", "/to-same", 4, kSafe, -1, 0, 0, 0, Transfer::NotStopped, "Bearer t|c=1|x|a/b"},
    {"BodyOverTheCapCutOff", "/big", 0, kSafe, 1999, 0, 0, 0, Transfer::TooLarge, {}},
    {"BodyAtTheCapKept", "/big", 0, kSafe, 2000, 0, 0, 0, Transfer::NotStopped, QByteArray(2000, 'a')},
    {"StalledTryRestarted", "/stall-once", 0, kSafe, -1, 500, 3, 0, Transfer::NotStopped, "late"},
    {"StallWithoutRestartsLeftEnds", "/stall-always", 0, kSafe, -1, 300, 1, 0, Transfer::Stalled, {}},
    {"SilentServerPastTheTimeLimit", "/silent", 0, kSafe, -1, 0, 0, 300, Transfer::TimedOut, {}},
};

TEST_P(TransferPolicyTest, EndsAsTheRuleSays)
{
    const Row &row = GetParam();
    TransferPolicy policy;
    policy.maxRedirects = row.maxRedirects;
    policy.crossOrigin = row.crossOrigin;
    policy.maxBytes = row.maxBytes;
    policy.stallTimeoutMs = row.stallTimeoutMs;
    policy.stallRetries = row.stallRetries;
    policy.timeLimitMs = row.timeLimitMs;
    // Two credential headers, one custom header and Accept, so each cross-origin rule leaves a
    // different echo.
    const TransferPolicy::Headers headers{
        {"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Trace", "x"}, {"Accept", "a/b"}};

    // Runs the whole transfer before returning, against the home server.
    const Transfer::Result result =
        Transfer::run("GET", s_home->url(QString::fromLatin1(row.path)), nullptr, headers, policy);

    EXPECT_EQ(result.stop, row.stop);
    if (row.stop == Transfer::NotStopped) {
        EXPECT_EQ(result.error, QNetworkReply::NoError);
        EXPECT_EQ(result.httpStatus.toInt(), 200);
        EXPECT_EQ(result.body, row.body);
    } else {
        // A stopped transfer hands back no body, not even the bytes that had already arrived.
        EXPECT_TRUE(result.body.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, TransferPolicyTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
