// The asynchronous transfer as its drivers see it: what it tells them, what
// it keeps to itself, and that a driver's drop or the engine's end leaves
// nothing running.
#include "common/network/transferengine.h"
#include "support/scripted_http_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using vrk::Transfer;
using vrk::TransferEngine;
using vrk::TransferPolicy;

constexpr int kStallMs = 200;
// Only bounds a broken run; no case depends on it.
constexpr int kGiveUpMs = 20000;

// What one transfer told its driver.
struct Seen
{
    // Cleared on each tryStarting, so it holds only the latest try's bytes.
    QByteArray body;
    int stalls = 0;
    int restartsAnnounced = 0;
    int errors = 0;
    int tries = 0;
    bool finished = false;
    Transfer::Result result;
};

class TransferEngineTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Starts the transfer, records its signals, and waits for its end or
    // until settled() says the case is over.
    Transfer *watch(TransferEngine &engine, const QByteArray &path, const TransferPolicy &policy, Seen &seen)
    {
        Transfer::Request request;
        request.url = server.url(QString::fromLatin1(path));
        Transfer *transfer = engine.start(request, policy);
        QObject::connect(transfer, &Transfer::tryStarting, [&seen] {
            ++seen.tries;
            seen.body.clear();
        });
        QObject::connect(transfer, &Transfer::readyRead, [transfer, &seen] { seen.body += transfer->readAll(); });
        QObject::connect(transfer, &Transfer::stalled, [&seen](bool restarting) {
            ++seen.stalls;
            seen.restartsAnnounced += restarting ? 1 : 0;
        });
        QObject::connect(transfer, &Transfer::errorOccurred, [&seen] { ++seen.errors; });
        QObject::connect(transfer, &Transfer::finished, [transfer, &seen] {
            seen.finished = true;
            seen.result = transfer->result();
        });
        return transfer;
    }

    // Also used with a predicate that is never true, as a plain wait of ms.
    static void spin(const std::function<bool()> &done, int ms = kGiveUpMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    test::ScriptedHttpServer server;
};

TEST_F(TransferEngineTest, OwnAbortsAreNoErrorsAndEveryStallIsAnnounced)
{
    server.route("/drip", [](const test::HttpRequest &, int) {
        // Announces 1000 bytes, sends 300 and then goes silent, so every try stalls.
        return test::HttpScript().head(200, 1000).write(QByteArray(300, 'd')).hang();
    });
    TransferEngine engine;
    TransferPolicy policy;
    policy.stallTimeoutMs = kStallMs;
    // One retry: the first stall restarts (stalled(true)), the second ends the transfer
    // (stalled(false)), giving two stalls, one restart announced and two hits.
    policy.stallRetries = 1;
    Seen seen;
    watch(engine, "/drip", policy, seen);
    spin([&] { return seen.finished; });

    ASSERT_TRUE(seen.finished);
    EXPECT_EQ(seen.result.stop, Transfer::Stalled);
    EXPECT_EQ(seen.result.restarts, 1);
    EXPECT_EQ(seen.stalls, 2);
    EXPECT_EQ(seen.restartsAnnounced, 1);
    EXPECT_EQ(seen.tries, 1);
    // The restart's abort and the last stop's are the transfer's own doing.
    EXPECT_EQ(seen.errors, 0);
    EXPECT_EQ(server.hits("/drip"), 2);
}

TEST_F(TransferEngineTest, ShortBodyIsTriedAgainOnlyWhenThePolicySaysSo)
{
    // Each pass uses its own path, because the hit number the route sees counts per path and only
    // hit 1 is short.
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "restarts" : "takes it as it is");
        const QByteArray path = restart ? "/short-a" : "/short-b";
        server.route(path, [](const test::HttpRequest &, int hit) {
            if (hit == 1)
                return test::HttpScript().head(200, 1000).write(QByteArray(900, 's')).close();
            return test::HttpScript::ok(QByteArray(1000, 'w'));
        });
        TransferEngine engine;
        TransferPolicy policy;
        // A stall timeout as long as the give-up time keeps stalls out; only the short close
        // decides this case.
        policy.stallTimeoutMs = kGiveUpMs;
        policy.stallRetries = 3;
        policy.restartShortBody = restart;
        Seen seen;
        watch(engine, path, policy, seen);
        spin([&] { return seen.finished; });

        ASSERT_TRUE(seen.finished);
        // Taken as it is, a short body is no answer.
        EXPECT_EQ(seen.result.stop, restart ? Transfer::NotStopped : Transfer::Incomplete);
        EXPECT_EQ(seen.result.restarts, restart ? 1 : 0);
        EXPECT_EQ(seen.body, restart ? QByteArray(1000, 'w') : QByteArray(900, 's'));
        EXPECT_EQ(seen.result.received, seen.body.size());
        EXPECT_EQ(server.hits(path), restart ? 2 : 1);
    }
}

TEST_F(TransferEngineTest, StallWatchStartsWhereThePolicySays)
{
    // Silent for two stall intervals before it answers at all.
    server.route("/late", [](const test::HttpRequest &, int) {
        // Quiet for 400 ms before the head, two stall intervals: counted from the request it
        // stalls, and counted from the first progress it never does.
        return test::HttpScript().pause(2 * kStallMs).head(200, 4).write("late");
    });
    for (const bool fromRequest : {true, false}) {
        SCOPED_TRACE(fromRequest ? "from the request" : "from the first progress");
        TransferEngine engine;
        TransferPolicy policy;
        policy.stallTimeoutMs = kStallMs;
        policy.stallFromRequest = fromRequest;
        Seen seen;
        watch(engine, "/late", policy, seen);
        spin([&] { return seen.finished; });

        ASSERT_TRUE(seen.finished);
        EXPECT_EQ(seen.result.stop, fromRequest ? Transfer::Stalled : Transfer::NotStopped);
        EXPECT_EQ(seen.body, fromRequest ? QByteArray() : QByteArray("late"));
    }
}

TEST_F(TransferEngineTest, DropBeforeTheNextTrySendsNothingMore)
{
    server.route("/hop", [](const test::HttpRequest &, int) { return test::HttpScript::redirect("/file"); });
    server.route("/file", [](const test::HttpRequest &, int) { return test::HttpScript::ok("file"); });
    TransferEngine engine;
    TransferPolicy policy;
    policy.maxRedirects = 4;
    Seen seen;
    Transfer *transfer = watch(engine, "/hop", policy, seen);
    // Dropped inside tryStarting; the test then waits 300 ms and expects no finish, nothing
    // running and /file never asked for.
    QObject::connect(transfer, &Transfer::tryStarting, [transfer] { transfer->drop(); });
    spin([&] { return seen.tries > 0; });
    // Long enough for a request that was sent anyway to arrive.
    spin([] { return false; }, 300);

    EXPECT_EQ(seen.tries, 1);
    EXPECT_FALSE(seen.finished);
    EXPECT_EQ(engine.running(), 0);
    EXPECT_EQ(server.hits("/file"), 0);
}

TEST_F(TransferEngineTest, EngineThatGoesDropsWhatRunsWithoutAWord)
{
    // Announces 10 bytes, sends none and hangs, so the transfer is still running when the engine's
    // scope ends.
    server.route("/hang", [](const test::HttpRequest &, int) { return test::HttpScript().head(200, 10).hang(); });
    Seen seen;
    {
        TransferEngine engine;
        watch(engine, "/hang", TransferPolicy(), seen);
        spin([&] { return server.hits("/hang") > 0; });
        // Proves the transfer was live when the engine was destroyed at the closing brace.
        ASSERT_EQ(engine.running(), 1);
    }
    spin([] { return false; }, 100);
    // Destroying the engine ends its transfers without finished or errorOccurred reaching the
    // driver.
    EXPECT_FALSE(seen.finished);
    EXPECT_EQ(seen.errors, 0);
}

TEST_F(TransferEngineTest, RefusedSchemeFinishesFromTheLoopNotInsideStart)
{
    TransferEngine engine;
    Transfer::Request request;
    // ftp is refused before anything is sent, yet finished must come later from the loop, or the
    // connection below would miss it.
    request.url = QUrl(QStringLiteral("ftp://127.0.0.1/file"));
    Transfer *transfer = engine.start(request, TransferPolicy());
    bool finished = false;
    Transfer::Stop stop = Transfer::NotStopped;
    // Connected after start(): nothing was missed.
    QObject::connect(transfer, &Transfer::finished, [&] {
        finished = true;
        stop = transfer->result().stop;
    });
    spin([&] { return finished; });
    EXPECT_TRUE(finished);
    EXPECT_EQ(stop, Transfer::SchemeRefused);
}

} // namespace
