// Cases that end each way a case can, for ctest_outcomes_test.py, which runs
// them as the suite runs its cases (vrk_gtest_cases) and reads what ctest
// makes of each. Not a test of the suite itself: two of them fail.

#include <gtest/gtest.h>

#include <iostream>

namespace {

// What gtest prints for a skip, as a case that relays another run's output
// prints it.
const char kSkipsWords[] = "[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] Other.Case\n";

TEST(Outcome, Passes)
{
    SUCCEED();
}

TEST(Outcome, PassesRelayingASkip)
{
    std::cout << kSkipsWords;
    SUCCEED();
}

TEST(Outcome, Skips)
{
    GTEST_SKIP() << "the reason given";
}

TEST(Outcome, Fails)
{
    ADD_FAILURE() << "failed on purpose";
}

TEST(Outcome, FailsRelayingASkip)
{
    std::cout << kSkipsWords;
    ADD_FAILURE() << "failed on purpose, after another run's skip";
}

} // namespace
