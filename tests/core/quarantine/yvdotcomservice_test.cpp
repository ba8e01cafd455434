// The lookup guard: more than 20 time-outs between two checks switch
// lookups off for 30 minutes, and the count starts again at every check
// without losing time-outs counted while a check runs.
#include "core/quarantine/yvdotcomservice.h"

#include "support/log_capture.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using vrk::core::YVDotComService;

// Nothing listens there: no test here sends a lookup.
const QUrl kBase(QStringLiteral("http://127.0.0.1:9"));

// Cases of 0, 20 and 21 time-outs: only a count strictly above 20 switches lookups off.
TEST(YVDotComGuardTest, CheckSwitchesOffAboveTwentyTimeouts)
{
    struct Case
    {
        int timeouts;
        bool switchedOff;
    };
    const Case cases[] = {{0, false}, {20, false}, {21, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeouts);
        // A fresh service for each case, so no count or switch-off carries over.
        YVDotComService service(kBase, 60000);
        for (int i = 0; i < c.timeouts; ++i)
            service.countTimeout();

        test::LogCapture capture;
        // The clock readings before and after bracket the check, so the deadline can be tested
        // within a window and not against one exact time.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        service.checkForTimeoutErrors_slot();
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        const auto entries = capture.entries();
        ASSERT_FALSE(entries.isEmpty());
        // Every check first logs 1018 at dump level, with the count it collected.
        EXPECT_EQ(entries[0].id, 1018u);
        EXPECT_EQ(entries[0].level, Log::LevelDump);
        EXPECT_EQ(entries[0].category, QStringLiteral("core.tessarine"));
        EXPECT_EQ(entries[0].message, QStringLiteral("Check for timed out requests"));
        EXPECT_EQ(entries[0].field(QStringLiteral("count")), QString::number(c.timeouts));
        // The check resets the count to zero whether or not it switches lookups off.
        EXPECT_EQ(service.timedOutCount(), 0);

        if (!c.switchedOff) {
            EXPECT_EQ(entries.size(), 1);
            // A deadline of 0 means lookups were never switched off.
            EXPECT_EQ(service.disabledUntil(), 0);
            EXPECT_TRUE(service.requestsAllowed());
            continue;
        }
        // When switched off, the check logs three entries in this order: 1018, then 1019 with the
        // count, then 1017 with the deadline.
        ASSERT_EQ(entries.size(), 3);
        EXPECT_EQ(entries[1].id, 1019u);
        EXPECT_EQ(entries[1].level, Log::LevelWarning);
        EXPECT_EQ(entries[1].message, QStringLiteral("Timed out request count reached maximum"));
        EXPECT_EQ(entries[1].field(QStringLiteral("count")), QStringLiteral("21"));
        EXPECT_EQ(entries[2].id, 1017u);
        EXPECT_EQ(entries[2].level, Log::LevelWarning);
        EXPECT_EQ(entries[2].message, QStringLiteral("Disabling all request to VA.vad"));
        EXPECT_EQ(entries[2].field(QStringLiteral("until")),
                  Log::debugText(QDateTime::fromMSecsSinceEpoch(service.disabledUntil())));
        // 1,800,000 ms is 30 minutes after the moment of the check.
        EXPECT_GE(service.disabledUntil(), before + 1'800'000);
        EXPECT_LE(service.disabledUntil(), after + 1'800'000);
        EXPECT_FALSE(service.requestsAllowed());
    }
}

// 20 time-outs before each of two checks make 40 in all, but each check sees only 20, which is not
// above 20.
TEST(YVDotComGuardTest, CountsDoNotAddUpAcrossChecks)
{
    YVDotComService service(kBase, 60000);
    for (int i = 0; i < 20; ++i)
        service.countTimeout();
    service.checkForTimeoutErrors_slot();
    for (int i = 0; i < 20; ++i)
        service.countTimeout();
    service.checkForTimeoutErrors_slot();
    EXPECT_TRUE(service.requestsAllowed());
}

// Checks run while eight threads count; every time-out shows up in exactly
// one check's logged count.
TEST(YVDotComGuardTest, NoTimeoutIsLostToAConcurrentCheck)
{
    // 8 × 10,000 = 80,000 time-outs to account for.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10'000;
    YVDotComService service(kBase, 60000);
    test::LogCapture capture;

    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                service.countTimeout();
            ++finished;
        });
    }
    int checks = 0;
    // Checks run as fast as they can until every thread is done; the cap of 100,000 checks ends
    // the loop even if the threads stall.
    for (; checks < 100'000 && finished.load() < kThreads; ++checks)
        service.checkForTimeoutErrors_slot();
    for (auto &thread : threads)
        thread.join();
    // A final check after the join collects whatever was counted after the last check in the loop.
    service.checkForTimeoutErrors_slot();

    qint64 logged = 0;
    for (const test::LogEntry &entry : capture.entries()) {
        // The counts logged in the 1018 entries must add up to 80,000, so a time-out that was lost
        // or counted twice changes the sum.
        if (entry.id == 1018)
            logged += entry.field(QStringLiteral("count")).toLongLong();
    }
    EXPECT_EQ(logged, qint64(kThreads) * kPerThread);
    EXPECT_EQ(service.timedOutCount(), 0);
}

TEST(YVDotComGuardTest, CheckIntervalIsHeldAtOneSecond)
{
    // An interval of 0 is raised to 1000 ms; 90000 is kept as given.
    EXPECT_EQ(YVDotComService(kBase, 0).checkInterval(), 1000);
    EXPECT_EQ(YVDotComService(kBase, 90000).checkInterval(), 90000);
}

} // namespace
