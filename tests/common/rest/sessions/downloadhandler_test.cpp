// One-time download ids: bound to the user and the client address, served
// once, dropped after 10 s, with the clean-up timer running only while ids
// are pending.
#include "common/rest/sessions/downloadhandler.h"
#include "support/log_capture.h"
#include "support/owner_thread.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace {

using vrk::rest::DownloadHandler;

// Fake clock reading in milliseconds that each test starts from; tests age ids by moving now
// relative to it.
constexpr qint64 kStart = 1700000000000;

// Runs fn on a new QThread while this thread's event loop serves the handler.
void onWorker(const std::function<void()> &fn)
{
    // The worker runs fn while the local loop serves this thread, where the handler lives, until
    // the worker finishes or 10 s pass; wait then asserts that it ended.
    std::unique_ptr<QThread> worker(QThread::create(fn));
    QEventLoop loop;
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    ASSERT_TRUE(worker->wait(10000));
}

// The helpers start each out-parameter from a value the handler must overwrite: false for add and
// remove, and 99 for take, so an untouched result from take shows up as 99.
class DownloadHandlerTest : public ::testing::Test
{
protected:
    bool add(quint64 user, const QString &id, const QString &address)
    {
        bool result = false;
        handler.addDownloadId(user, id, address, &result);
        return result;
    }
    quint64 take(const QString &id, const QString &address)
    {
        quint64 user = 99;
        handler.getUserIdForDownload(id, address, &user);
        return user;
    }
    bool remove(quint64 user)
    {
        bool result = false;
        handler.removeDownloadId(user, &result);
        return result;
    }
    // The first line of that id, its level, category and message checked;
    // empty when there is none.
    std::optional<test::LogEntry> checkedLine(quint64 id, int level, const char *message) const
    {
        // Only the first entry with that id is checked; count() covers repeats.
        const auto entry = log.find(id);
        if (entry) {
            EXPECT_EQ(entry->level, level) << id;
            EXPECT_EQ(entry->category, "common.rest") << id;
            EXPECT_EQ(entry->message, message) << id;
        }
        return entry;
    }
    // Number of captured lines with that id, for messages that must appear a set number of times.
    int count(quint64 id) const
    {
        int n = 0;
        for (const test::LogEntry &entry : log.entries())
            n += entry.id == id ? 1 : 0;
        return n;
    }

    // log is declared before handler, so capture is already on when the handler is built and is
    // still on when the handler is destroyed.
    test::LogCapture log;
    std::atomic<qint64> now{kStart};
    // The handler reads time only through this lambda, so changing now ages the pending ids.
    DownloadHandler handler{[this] { return now.load(); }};
};

TEST_F(DownloadHandlerTest, AddressesMatchAsTextOrAsLoopback)
{
    struct Case
    {
        const char *addedFrom;
        const char *askedFrom;
        bool matches;
    };
    const Case cases[] = {
        {"::1", "127.0.0.1", true},
        {"127.0.0.1", "::1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.6", false},
        {"127.0.0.1", "10.0.0.5", false},
        {"10.0.0.5", "::1", false},
    };
    // A match uses up "d-1", so the next case can add it again; after a refusal, the take from the
    // adding address uses it up instead.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.addedFrom) + " asked from " + c.askedFrom);
        ASSERT_TRUE(add(7, "d-1", c.addedFrom));
        EXPECT_EQ(take("d-1", c.askedFrom), c.matches ? 7u : 0u);
        if (!c.matches) {
            // A refused request leaves the id pending for its own client.
            EXPECT_EQ(take("d-1", c.addedFrom), 7u);
        }
    }
}

TEST_F(DownloadHandlerTest, AnIdServesOnceAndOnlyItsOwnUser)
{
    ASSERT_TRUE(add(3, "d-3", "10.0.0.5"));
    ASSERT_TRUE(add(8, "d-8", "10.0.0.5"));
    EXPECT_EQ(take("d-8", "10.0.0.5"), 8u);
    EXPECT_EQ(take("d-8", "10.0.0.5"), 0u);
    EXPECT_EQ(take("d-9", "10.0.0.5"), 0u);
    // A prefix of a pending id matches nothing.
    EXPECT_EQ(take("d-", "10.0.0.5"), 0u);
    EXPECT_EQ(take("d-3", "10.0.0.5"), 3u);
}

TEST_F(DownloadHandlerTest, ASecondIdForAPendingUserIsRefusedAndTheFirstStillWorks)
{
    ASSERT_TRUE(add(42, "first", "10.0.0.5"));
    EXPECT_FALSE(add(42, "second", "10.0.0.5"));

    const auto warning = checkedLine(3809, Log::LevelWarning, "DownloadHandler: Re-generate download ID");
    ASSERT_TRUE(warning.has_value());
    // The 3809 warning names the user in a field, not the id.
    EXPECT_EQ(warning->field("userId"), "42");

    EXPECT_EQ(take("second", "10.0.0.5"), 0u);
    EXPECT_EQ(take("first", "10.0.0.5"), 42u);
    // The user may have a new id once the first is gone.
    EXPECT_TRUE(add(42, "second", "10.0.0.5"));
}

TEST_F(DownloadHandlerTest, RefusesWhatWouldMakeAnIdAmbiguousOrUnbound)
{
    ASSERT_TRUE(add(1, "taken", "10.0.0.5"));
    struct Case
    {
        const char *name;
        quint64 user;
        QString id;
        QString address;
    };
    const Case cases[] = {
        {"empty id", 2, "", "10.0.0.5"},
        {"empty address", 2, "fresh", ""},
        {"id pending for another user", 2, "taken", "10.0.0.6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(add(c.user, c.id, c.address));
    }
    // User 2 never got an id, so remove reports false.
    EXPECT_FALSE(remove(2));
    EXPECT_EQ(take("", "10.0.0.5"), 0u);
    EXPECT_EQ(take("taken", "10.0.0.6"), 0u);
    EXPECT_EQ(take("taken", "10.0.0.5"), 1u);
    // These refusals log no 3809 line; that line is only for a second id of a user who already has
    // one pending.
    EXPECT_FALSE(log.contains(3809));
}

TEST_F(DownloadHandlerTest, CleanUpDropsIdsTenSecondsOld)
{
    ASSERT_TRUE(add(1, "old", "10.0.0.5"));
    now += 1;
    ASSERT_TRUE(add(2, "young", "10.0.0.5"));
    // With kStart 1700000000000, "old" is now 10000 ms old and expired, while "young" at 9999 ms
    // is not.
    now = kStart + DownloadHandler::kMaxAgeMs;   // "old" 10000 ms, "young" 9999 ms

    handler.cleanUpDownloadId_slot();
    const auto cleanUp = checkedLine(3811, Log::LevelWarning, "DownloadHandler: Clean up outdated download IDs");
    ASSERT_TRUE(cleanUp.has_value());
    // Two ids were stored when the pass began, although it drops only one.
    EXPECT_EQ(cleanUp->field("Download IDs stored"), "2");
    EXPECT_TRUE(handler.timerActive());
    // "young" is still pending, so the timer keeps running and the stop message 3812 is absent.
    EXPECT_FALSE(log.contains(3812));

    EXPECT_EQ(take("old", "10.0.0.5"), 0u);
    // "young" is now 10000 ms old: the pass drops it, leaves the list empty and stops the timer.
    now += 1;
    handler.cleanUpDownloadId_slot();
    EXPECT_EQ(take("young", "10.0.0.5"), 0u);
    EXPECT_FALSE(handler.timerActive());
}

// The clean-up runs once a second: between its passes an expired id must
// neither serve a download nor block the user's next one.
TEST_F(DownloadHandlerTest, AnExpiredIdIsRefusedBeforeTheCleanUpRuns)
{
    struct Case
    {
        const char *name;
        qint64 ageMs;
        bool served;
    };
    const Case cases[] = {
        {"just added", 0, true},
        {"one ms short of expiry", DownloadHandler::kMaxAgeMs - 1, true},
        {"at expiry", DownloadHandler::kMaxAgeMs, false},
        {"long expired", 3 * DownloadHandler::kMaxAgeMs, false},
    };
    quint64 user = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++user;
        const QString id = QStringLiteral("d-%1").arg(user);
        ASSERT_TRUE(add(user, id, "10.0.0.5"));
        // now is never reset, but each id is added at the current time, so its age is exactly
        // ageMs; for example, the "at expiry" id ends up 10000 ms old.
        now += c.ageMs;
        // An expired id is no pending one: its user gets a new id at once,
        // and its text may go to another user.
        EXPECT_EQ(add(user, QStringLiteral("next-%1").arg(user), "10.0.0.5"), !c.served);
        EXPECT_EQ(add(user + 100, id, "10.0.0.6"), !c.served);
        EXPECT_EQ(take(id, "10.0.0.5"), c.served ? user : 0u);
        // The results are ignored; clearing both users keeps one case from blocking the next.
        remove(user);
        remove(user + 100);
    }
    // Only the two ids still pending refused their user a second one.
    EXPECT_EQ(count(3809), 2);
    // No event loop runs and no pass is called, so both refusals come from the checks made at add
    // and take time alone.
    EXPECT_FALSE(log.contains(3811));
}

TEST_F(DownloadHandlerTest, TheCleanUpWarnsOnlyWhenItDropsIds)
{
    ASSERT_TRUE(add(1, "first", "10.0.0.5"));
    now += 5000;
    ASSERT_TRUE(add(2, "second", "10.0.0.5"));
    // Passes while both wait: no warning however many.
    for (int pass = 0; pass < 5; ++pass)
        handler.cleanUpDownloadId_slot();
    EXPECT_EQ(count(3811), 0);

    // "first" is now 10000 ms old and "second" 5000 ms. The first pass drops "first" and warns,
    // and later passes drop nothing and stay silent.
    now = kStart + DownloadHandler::kMaxAgeMs;   // "first" expires
    for (int pass = 0; pass < 5; ++pass)
        handler.cleanUpDownloadId_slot();
    EXPECT_EQ(count(3811), 1);
    const auto warning = checkedLine(3811, Log::LevelWarning, "DownloadHandler: Clean up outdated download IDs");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->field("Download IDs stored"), "2");
    EXPECT_TRUE(handler.timerActive());

    // "second" reaches 10000 ms: the first pass drops it and warns, and the second finds the list
    // empty.
    now += 5000;   // "second" expires
    handler.cleanUpDownloadId_slot();
    handler.cleanUpDownloadId_slot();
    EXPECT_EQ(count(3811), 2);
    EXPECT_FALSE(handler.timerActive());
}

TEST_F(DownloadHandlerTest, TimerRunsOnlyWhileIdsArePending)
{
    EXPECT_FALSE(handler.timerActive());
    ASSERT_TRUE(add(1, "a", "::1"));
    EXPECT_TRUE(handler.timerActive());
    ASSERT_EQ(count(3810), 1);
    ASSERT_TRUE(add(2, "b", "::1"));
    // 3810 is logged only when the timer goes from stopped to running, not on every add.
    EXPECT_EQ(count(3810), 1);

    // Taking "a" leaves "b" pending, so the timer keeps running until "b" is removed.
    EXPECT_EQ(take("a", "::1"), 1u);
    EXPECT_TRUE(handler.timerActive());
    EXPECT_EQ(count(3812), 0);
    EXPECT_TRUE(remove(2));
    EXPECT_FALSE(handler.timerActive());
    const char stoppedMessage[] = "DownloadHandler: Timer has stopped because of empty download id list";
    ASSERT_TRUE(checkedLine(3812, Log::LevelDebug, stoppedMessage).has_value());

    // Every stop check that finds nothing logs again, running timer or not.
    EXPECT_FALSE(remove(2));
    EXPECT_EQ(count(3812), 2);

    ASSERT_TRUE(add(3, "c", "::1"));
    EXPECT_TRUE(handler.timerActive());
    EXPECT_EQ(count(3810), 2);
    const auto started = checkedLine(3810, Log::LevelDebug, "DownloadHandler: Timer started");
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->fields.isEmpty());
}

TEST_F(DownloadHandlerTest, TheRunningTimerDropsExpiredIds)
{
    ASSERT_TRUE(add(5, "late", "10.0.0.5"));
    now += DownloadHandler::kMaxAgeMs;
    QEventLoop loop;
    QTimer poll;
    // Polls every 20 ms until the timer has stopped itself after dropping the expired id, with a 5
    // s bound in case it never does.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!handler.timerActive())
            loop.quit();
    });
    poll.start(20);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(log.contains(3811));
    EXPECT_FALSE(handler.timerActive());
    EXPECT_EQ(take("late", "10.0.0.5"), 0u);
}

TEST_F(DownloadHandlerTest, WorkerThreadsGetTheOwnerThreadsResults)
{
    // Each result starts opposite to its expected value, so one that is never written does not
    // pass.
    bool added = false;
    bool refused = true;
    quint64 user = 0;
    quint64 again = 99;
    bool removed = true;
    onWorker([&] {
        handler.addDownloadId(11, "w", "127.0.0.1", &added);
        handler.addDownloadId(11, "w2", "127.0.0.1", &refused);
        handler.getUserIdForDownload("w", "::1", &user);
        handler.getUserIdForDownload("w", "::1", &again);
        handler.removeDownloadId(11, &removed);
    });
    EXPECT_TRUE(added);
    EXPECT_FALSE(refused);
    EXPECT_EQ(user, 11u);
    EXPECT_EQ(again, 0u);
    EXPECT_FALSE(removed);
    EXPECT_FALSE(handler.timerActive());
    EXPECT_EQ(count(3810), 1);
}

// Shutdown order or a failed start can leave the handler's thread stopped
// while others still call it: each call answers "no" at once, even to a
// caller that handed in a user, and the pending id stays as it was.
TEST(DownloadHandlerStoppedOwner, CallsFromAnotherThreadAnswerNoAtOnce)
{
    test::OwnerThread owner;
    std::unique_ptr<DownloadHandler> handler;
    // Built on the owner thread, which makes that thread the handler's home; the add runs while
    // the owner is still running.
    owner.run([&] { handler = std::make_unique<DownloadHandler>([] { return kStart; }); });
    bool added = false;
    handler->addDownloadId(7, "id-1", "10.0.0.5", &added);
    ASSERT_TRUE(added);
    owner.stop();

    // Each result starts opposite to the answer expected, so it passes only if the call wrote it.
    quint64 user = 99;
    bool secondAdded = true;
    bool removed = true;
    ASSERT_TRUE(test::answersAtOnce(owner.thread(), [&] {
        handler->getUserIdForDownload("id-1", "10.0.0.5", &user);
        handler->addDownloadId(8, "id-2", "10.0.0.5", &secondAdded);
        handler->removeDownloadId(7, &removed);
    })) << "a call waited for the stopped owner thread";
    EXPECT_EQ(user, 0u);
    EXPECT_FALSE(secondAdded);
    EXPECT_FALSE(removed);

    // Once the owner runs again, id-1 is still served, which shows that the refused take left it
    // pending.
    owner.start();
    quint64 found = 0;
    handler->getUserIdForDownload("id-1", "10.0.0.5", &found);
    EXPECT_EQ(found, 7u);
    // Destroyed on its owner thread.
    owner.run([&] { handler.reset(); });
}

TEST_F(DownloadHandlerTest, IdsNeverReachTheLog)
{
    ASSERT_TRUE(add(1, "secret-download-id", "10.0.0.5"));
    EXPECT_FALSE(add(1, "other-secret-id", "10.0.0.5"));
    handler.cleanUpDownloadId_slot();
    EXPECT_EQ(take("secret-download-id", "10.0.0.5"), 1u);
    const QString all = log.joined();
    // Both ids contain "secret", so any id in any line shows up here, including the refused one
    // and anything logged by the clean-up pass.
    EXPECT_FALSE(all.contains("secret")) << all.toStdString();
}

} // namespace
