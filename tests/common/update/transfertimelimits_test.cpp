// The time a package transfer of the update chain may take: a start
// allowance plus its size at the floor rate, never wrapping.
#include "common/update/updatedownloader.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using vrk::update::TransferTimeLimits;

// Limits are capped at the largest int number of milliseconds instead of wrapping.
constexpr int kMax = std::numeric_limits<int>::max();

TEST(TransferTimeLimitsTest, DefaultsHoldTheMetadescriptorToTwoMinutes)
{
    const TransferTimeLimits limits;
    EXPECT_LE(limits.descriptorMs, 120000);
    EXPECT_GT(limits.descriptorMs, 0);
}

TEST(TransferTimeLimitsTest, PackageLimitFollowsItsSize)
{
    // A limit is the start allowance plus bytes / rate seconds, counted in milliseconds. Worked
    // examples: 16 MiB at 65536 B/s is 256 s, which gives 120000 + 256000 = 376000; 1500 bytes at
    // 1000 B/s is 1500 ms, which gives 1800 with a 300 ms allowance. At 65536 B/s, 200 GiB takes
    // 3276800 s, which is past the int range and is capped there. A zero rate is treated as 1 B/s,
    // so 10 bytes gives 10000.
    const struct
    {
        const char *name;
        int startMs;
        qint64 rate;
        qint64 bytes;
        int expectedMs;
    } rows[] = {
        {"EmptyGetsTheAllowance", 120000, 65536, 0, 120000},
        {"NegativeSizeCountsAsNone", 120000, 65536, -5, 120000},
        {"OneSecondAtTheFloorRate", 120000, 65536, 65536, 121000},
        {"SixteenMebibytes", 120000, 65536, 16 * 1024 * 1024, 376000},
        {"OneGibibyte", 120000, 65536, qint64(1) << 30, 16504000},
        {"PartOfASecondCounts", 300, 1000, 1500, 1800},
        {"PastInt32IsCappedThere", 120000, 65536, qint64(200) << 30, kMax},
        {"LargestSizeDoesNotWrap", 120000, 65536, std::numeric_limits<qint64>::max(), kMax},
        {"ZeroRateCountsAsOneBytePerSecond", 0, 0, 10, 10000},
        {"NegativeAllowanceCountsAsNone", -500, 1000, 1000, 1000},
    };
    for (const auto &row : rows) {
        TransferTimeLimits limits;
        limits.packageStartMs = row.startMs;
        limits.floorBytesPerSecond = row.rate;
        // Each row sets both fields on a fresh default instance, so the rows do not affect one
        // another.
        EXPECT_EQ(limits.forPackage(row.bytes), row.expectedMs) << row.name;
    }
}

} // namespace
