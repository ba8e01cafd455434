// Ending an account's processes as the account: every one ends, whatever
// way it found past a look at /proc, and nothing of another account does.

#include "platform/system/accountprocesses.h"
#include "support/made_account.h"
#include "support/workers_stray.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace {

namespace accountprocesses = vrk::platform::accountprocesses;

struct Made
{
    uid_t uid = 0;
    gid_t gid = 0;
};

::testing::AssertionResult make(test::MadeAccount &account, Made *made)
{
    if (!account.make({QStringLiteral("--system")}))
        return ::testing::AssertionFailure() << "harness: " << account.why().toStdString();
    const passwd *entry = ::getpwnam(account.name.toLocal8Bit().constData());
    if (!entry)
        return ::testing::AssertionFailure() << "harness: the account made is not there";
    *made = Made{entry->pw_uid, entry->pw_gid};
    return ::testing::AssertionSuccess();
}

// One process in each way a stray may run, of the account, and a plain one
// of another account beside it: the end takes the first and never the
// second, and the kernel counts nothing of the account after it.
TEST(AccountProcessesTest, EveryProcessOfTheAccountEndsAndNoOtherAccountsDoes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    test::MadeAccount account(QStringLiteral("qvx-ended"));
    test::MadeAccount other(QStringLiteral("qvx-kept"));
    Made ended;
    Made kept;
    ASSERT_TRUE(make(account, &ended));
    ASSERT_TRUE(make(other, &kept));
    test::WorkersStray bystander(WORKERS_STRAY, kept.uid, kept.gid, "plain");
    ASSERT_TRUE(bystander.start()) << bystander.why();
    for (const char *way : {"plain", "leader", "chain"}) {
        SCOPED_TRACE(way);
        test::WorkersStray stray(WORKERS_STRAY, ended.uid, ended.gid, way);
        ASSERT_TRUE(stray.start()) << stray.why();
        const accountprocesses::Ending ending = accountprocesses::endAll(ended.uid, ended.gid, 10000);
        EXPECT_TRUE(ending.allEnded) << ending.error.toStdString();
        EXPECT_TRUE(ending.foundOthers);
        EXPECT_TRUE(stray.endedWithin(10000)) << "a process of the account outlived its end";
        EXPECT_TRUE(test::accountHasNoProcess(ended.uid, ended.gid, 10000));
        EXPECT_FALSE(bystander.endedWithin(0)) << "another account's process was ended";
    }
    // Nothing to end: said at once, by the same count.
    const accountprocesses::Ending none = accountprocesses::endAll(ended.uid, ended.gid, 10000);
    EXPECT_TRUE(none.allEnded) << none.error.toStdString();
    EXPECT_FALSE(none.foundOthers);
}

TEST(AccountProcessesTest, RootIsNeverEndedAsAnAccount)
{
    const accountprocesses::Ending ending = accountprocesses::endAll(0, 0, 1000);
    EXPECT_FALSE(ending.allEnded);
    EXPECT_EQ(ending.passes, 0);
    EXPECT_FALSE(ending.error.isEmpty());
}

} // namespace
