// Runs GoogleTest inside the application object the programs use, so that
// tests see the same event delivery and failure handling.
//
// A run whose cases all skipped, and none failed, ends with 77, which ctest
// takes for a skip (SKIP_RETURN_CODE, cmake/VrkHelpers.cmake): the exit code
// says it, never the words a case printed, which may be another run's.
#include "common/base/coreapplication.h"
#include "platform/system/cryptoatexit.h"

#include <gtest/gtest.h>

namespace {

constexpr int kSkipped = 77;

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    ::testing::InitGoogleTest(&argc, argv);
    vrk::CoreApplication app(argc, argv);
    const int failed = RUN_ALL_TESTS();
    const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
    if (failed == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0)
        return kSkipped;
    return failed;
}
