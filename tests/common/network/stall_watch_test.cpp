// The stall watch on its own: the restart count a download keeps, when the
// watch runs, and stalls against a loopback server that goes quiet.
#include "common/network/stallwatch.h"
#include "support/scripted_http_server.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using vrk::StallWatch;

constexpr int kStallMs = 200;
// Only bounds a broken run; no case depends on it.
constexpr int kGiveUpMs = 20000;

StallWatch::Rules rules(int restarts, bool fromRequest)
{
    StallWatch::Rules r;
    r.timeoutMs = kStallMs;
    r.restarts = restarts;
    r.fromRequest = fromRequest;
    return r;
}

// ---- restart count -----------------------------------------------------------

struct CountRow
{
    const char *name;
    int restarts;
    int takenBefore;
    // takeRestart's answers until the first false.
    std::vector<bool> answers;
    int takenAfter;
};

class StallWatchCountTest : public ::testing::TestWithParam<CountRow>
{
};

TEST_P(StallWatchCountTest, CountsIntoTheDownloadsOwnCounter)
{
    const CountRow &row = GetParam();
    int taken = row.takenBefore;
    std::vector<bool> answers;
    {
        StallWatch watch(rules(row.restarts, true), taken, [] {});
        for (;;) {
            answers.push_back(watch.takeRestart());
            if (!answers.back())
                break;
        }
    }
    EXPECT_EQ(answers, row.answers);
    EXPECT_EQ(taken, row.takenAfter);
}

const CountRow kCountRows[] = {
    {"NoRestartAllowed", 0, 0, {false}, 0},
    {"ThreeRestarts", 3, 0, {true, true, true, false}, 3},
    // A new watch for a download that already restarted goes on from there.
    {"CountSurvivesTheWatch", 3, 2, {true, false}, 3},
    {"AlreadyUsedUp", 1, 1, {false}, 1},
    {"NegativeAllowsNone", -1, 0, {false}, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, StallWatchCountTest, ::testing::ValuesIn(kCountRows),
                         [](const ::testing::TestParamInfo<CountRow> &info) { return info.param.name; });

// ---- when the watch runs -----------------------------------------------------

TEST(StallWatchStateTest, FromRequestRunsAtOnceOtherwiseFromTheFirstProgress)
{
    for (const bool fromRequest : {true, false}) {
        SCOPED_TRACE(fromRequest ? "from request" : "from first progress");
        int taken = 0;
        StallWatch watch(rules(0, fromRequest), taken, [] {});
        EXPECT_FALSE(watch.isActive());
        watch.beginTry();
        EXPECT_EQ(watch.isActive(), fromRequest);
        watch.progress(0);
        EXPECT_TRUE(watch.isActive());
        watch.stop();
        EXPECT_FALSE(watch.isActive());
        // The next try begins as the first did.
        watch.beginTry();
        EXPECT_EQ(watch.isActive(), fromRequest);
    }
}

// ---- stalls against a server -------------------------------------------------

struct StallRow
{
    const char *name;
    const char *path;
    bool fromRequest;
    int restarts;
    int stalls;
};

class StallWatchServerTest : public ::testing::TestWithParam<StallRow>
{
protected:
    static void SetUpTestSuite()
    {
        s_server = new test::ScriptedHttpServer;
        ASSERT_TRUE(s_server->start());
        s_server->route("/silent", [](const test::HttpRequest &, int) { return test::HttpScript().hang(); });
        // Qt reports no progress in a reply's first 100 ms, so the bytes come later.
        s_server->route("/quiet-after-head", [](const test::HttpRequest &, int) {
            return test::HttpScript().head(200, 4000).pause(300).write(QByteArray(100, 'a')).hang();
        });
        // 10 bytes every 30 ms: progress all along, but never a step's worth
        // within a stall timeout.
        s_server->route("/drip", [](const test::HttpRequest &, int) {
            test::HttpScript script;
            script.head(200, 4000);
            for (int i = 0; i < 400; ++i)
                script.write(QByteArray(10, 'a')).pause(30);
            return script.close();
        });
    }

    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    static test::ScriptedHttpServer *s_server;
};

test::ScriptedHttpServer *StallWatchServerTest::s_server = nullptr;

TEST_P(StallWatchServerTest, RestartsUntilNoneIsLeft)
{
    const StallRow &row = GetParam();
    const QByteArray path(row.path);
    const int hitsBefore = s_server->hits(path);

    QNetworkAccessManager manager;
    QEventLoop loop;
    QObject receiver;
    QNetworkReply *reply = nullptr;
    int finishedSeen = 0;
    int stalls = 0;
    int taken = 0;
    StallWatch *watch = nullptr;

    const auto send = [&] {
        reply = manager.get(QNetworkRequest(s_server->url(QString::fromLatin1(row.path))));
        QObject::connect(reply, &QNetworkReply::downloadProgress, &receiver,
                         [&](qint64 received, qint64) { watch->progress(received); });
        QObject::connect(reply, &QNetworkReply::finished, &receiver, [&] { ++finishedSeen; });
        watch->beginTry();
    };
    StallWatch owned(rules(row.restarts, row.fromRequest), taken, [&] {
        ++stalls;
        if (watch->takeRestart()) {
            watch->dropReply(reply, &receiver);
            send();
            return;
        }
        watch->dropReply(reply, &receiver);
        reply = nullptr;
        loop.quit();
    });
    watch = &owned;
    send();
    QTimer::singleShot(kGiveUpMs, &loop, &QEventLoop::quit);
    loop.exec();

    EXPECT_EQ(stalls, row.stalls);
    EXPECT_EQ(taken, row.restarts);
    EXPECT_EQ(s_server->hits(path) - hitsBefore, row.restarts + 1);
    // A dropped try tells the receiver nothing, its end included.
    EXPECT_EQ(finishedSeen, 0);
}

const StallRow kStallRows[] = {
    {"SilentServerWatchedFromRequest", "/silent", true, 2, 3},
    {"QuietAfterHeadWatchedFromFirstProgress", "/quiet-after-head", false, 1, 2},
    {"QuietAfterHeadWatchedFromRequest", "/quiet-after-head", true, 0, 1},
    {"DripBelowTheStepStalls", "/drip", false, 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, StallWatchServerTest, ::testing::ValuesIn(kStallRows),
                         [](const ::testing::TestParamInfo<StallRow> &info) { return info.param.name; });

} // namespace
