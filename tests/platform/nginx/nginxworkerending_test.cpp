// Ending every process of nginx's workers' account: what holds the account
// past kill(-1) (one thread, the effective uid) is ended too, what cannot
// be ended is a failure naming it, and what ended already, or runs where
// this process cannot reach, is told as that and holds nothing up. What the
// kernel ends and no look named is counted, and nothing is said to be ended
// that was not.

#include "platform/nginx/nginxworkeraccount.h"
#include "support/account_holder.h"
#include "support/made_account.h"
#include "support/own_pid_namespace.h"
#include "support/without_capability.h"
#include "support/workers_stray.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using vrk::platform::NginxWorkerAccount;

constexpr uid_t kNobody = 65534;
constexpr int kWaitMs = 10000;
// The account a test made outside its PID namespace, for its run inside.
const char kAccountVariable[] = "VRK_TEST_ENDING_ACCOUNT";
// A stray of that account that runs outside the namespace.
const char kStrayVariable[] = "VRK_TEST_ENDING_STRAY";

// An account of the test's own, as the workers' would be, and resolved.
class Account
{
public:
    Account() : m_made(QStringLiteral("qvx-ending")) {}

    ::testing::AssertionResult make()
    {
        if (!m_made.make({QStringLiteral("--system")}))
            return ::testing::AssertionFailure() << "harness: " << m_made.why().toStdString();
        return resolve(m_made.name);
    }
    ::testing::AssertionResult resolve(const QString &name)
    {
        m_name = name;
        workers = NginxWorkerAccount::named(name, NginxWorkerAccount::Resolve);
        if (!workers.isValid())
            return ::testing::AssertionFailure() << "harness: " << workers.error().toStdString();
        return ::testing::AssertionSuccess();
    }
    QString name() const { return m_name; }

    NginxWorkerAccount workers;

private:
    test::MadeAccount m_made;
    QString m_name;
};

// The real uid of pid, from its status; -1 when it cannot be read.
qint64 realUidOfProcess(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool hasPid(const QList<NginxWorkerAccount::Process> &processes, qint64 pid)
{
    for (const NginxWorkerAccount::Process &process : processes) {
        if (process.pid == pid)
            return true;
    }
    return false;
}

QString howOf(const QList<NginxWorkerAccount::Process> &processes, qint64 pid)
{
    for (const NginxWorkerAccount::Process &process : processes) {
        if (process.pid == pid)
            return process.how;
    }
    return QString();
}

struct HeldWay
{
    const char *way;
    // What the ending says of how it held the account.
    const char *how;
};

void PrintTo(const HeldWay &held, std::ostream *out)
{
    *out << held.way;
}

class HeldPastKillTest : public ::testing::TestWithParam<HeldWay>
{
};

// A process whose leader is another account's but one of whose threads took
// the account, and one that holds it only as its effective uid: kill(-1)
// made as the account reaches neither, and the kernel counts only the
// first. Both end, named with how they held it, and nothing of the account
// is counted after.
TEST_P(HeldPastKillTest, EndsNamedWithHowItHeldTheAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    Account account;
    ASSERT_TRUE(account.make());
    const uid_t uid = account.workers.uid();
    const gid_t gid = account.workers.gid();
    test::AccountHolder holder(ACCOUNT_HOLDER, GetParam().way, uid, gid, kNobody);
    ASSERT_TRUE(holder.start()) << holder.why();
    ASSERT_TRUE(holder.runs()) << "harness: the holder ended by itself";

    const NginxWorkerAccount::Ending ending = account.workers.endOthers(kWaitMs);
    EXPECT_TRUE(ending.error.isEmpty()) << ending.error.toStdString();
    EXPECT_TRUE(hasPid(ending.ended, holder.pid()));
    EXPECT_TRUE(howOf(ending.ended, holder.pid()).contains(QLatin1String(GetParam().how)))
        << howOf(ending.ended, holder.pid()).toStdString();
    EXPECT_TRUE(ending.left.isEmpty());
    EXPECT_FALSE(holder.runs()) << "it outlived the ending";
    EXPECT_TRUE(test::accountHasNoProcess(uid, gid, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(NginxWorkerEndingTest, HeldPastKillTest,
                         ::testing::Values(HeldWay{"thread", "in its thread"}, HeldWay{"effective", "effective uid"}),
                         [](const ::testing::TestParamInfo<HeldWay> &info) { return std::string(info.param.way); });

// The ordinary strays of a compromised worker: one process, a leader that
// ended while its thread runs on, a chain that forks on and on. All end,
// and those the look saw are named.
TEST(NginxWorkerEndingTest, WhatAWorkerLeftEndsAndTheKernelCountsNothingAfter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    Account account;
    ASSERT_TRUE(account.make());
    const uid_t uid = account.workers.uid();
    const gid_t gid = account.workers.gid();
    for (const char *way : {"plain", "leader", "chain"}) {
        SCOPED_TRACE(way);
        test::WorkersStray stray(WORKERS_STRAY, uid, gid, way);
        ASSERT_TRUE(stray.start()) << stray.why();
        const NginxWorkerAccount::Ending ending = account.workers.endOthers(kWaitMs);
        EXPECT_TRUE(ending.error.isEmpty()) << ending.error.toStdString();
        if (qstrcmp(way, "chain") != 0)
            EXPECT_TRUE(hasPid(ending.ended, stray.pid()));
        EXPECT_TRUE(stray.endedWithin(kWaitMs));
        EXPECT_TRUE(test::accountHasNoProcess(uid, gid, kWaitMs));
    }
}

// Root without CAP_KILL may not signal a process of another real uid: one
// that holds the account only as its effective uid is left, which is a
// failure naming it and the capability, at once rather than at the bound.
TEST(NginxWorkerEndingTest, WhatThisProcessMayNotEndIsAFailureNamingIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    Account account;
    ASSERT_TRUE(account.make());
    test::AccountHolder holder(ACCOUNT_HOLDER, "effective", account.workers.uid(), account.workers.gid(), kNobody);
    ASSERT_TRUE(holder.start()) << holder.why();
    NginxWorkerAccount::Ending ending;
    {
        const test::WithoutCapability noKill(CAP_KILL);
        ending = account.workers.endOthers(kWaitMs);
    }
    EXPECT_TRUE(ending.error.contains(QLatin1String("CAP_KILL"))) << ending.error.toStdString();
    EXPECT_TRUE(ending.error.contains(QString::number(holder.pid()))) << ending.error.toStdString();
    EXPECT_TRUE(hasPid(ending.left, holder.pid()));
    EXPECT_FALSE(hasPid(ending.ended, holder.pid()));
    EXPECT_TRUE(holder.runs()) << "harness: the holder ended though it could not be signalled";
}

// A zombie of the account whose parent never takes its end: it runs and
// holds nothing, so it is told as that, is no failure and is not said to be
// ended.
TEST(NginxWorkerEndingTest, AZombieNoParentTakesIsToldAndHoldsNothingUp)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    Account account;
    ASSERT_TRUE(account.make());
    test::AccountHolder holder(ACCOUNT_HOLDER, "zombie", account.workers.uid(), account.workers.gid(), kNobody);
    ASSERT_TRUE(holder.start()) << holder.why();
    const NginxWorkerAccount::Ending ending = account.workers.endOthers(kWaitMs);
    EXPECT_TRUE(ending.error.isEmpty()) << ending.error.toStdString();
    EXPECT_TRUE(hasPid(ending.unreaped, holder.child()));
    EXPECT_FALSE(hasPid(ending.ended, holder.child()));
    EXPECT_EQ(ending.unnamedEnded, 0);
    EXPECT_EQ(ending.beyond, 0);
    for (const NginxWorkerAccount::Process &process : ending.unreaped) {
        if (process.pid == holder.child())
            EXPECT_EQ(process.parent, holder.pid());
    }
    EXPECT_TRUE(holder.runs()) << "the zombie's parent, another account's, was ended";
}

// A process of the account that no look can see (its /proc entry covered)
// is still ended by the kernel, and counted as ended unnamed: the count fell
// by one more than the look named.
TEST(NginxWorkerEndingTest, WhatTheKernelEndedAndNoLookNamedIsCounted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    if (!test::OwnPidNamespace::inside()) {
        Account account;
        ASSERT_TRUE(account.make());
        qputenv(kAccountVariable, account.name().toLocal8Bit());
        test::OwnPidNamespace::runCurrentTest();
        qunsetenv(kAccountVariable);
        return;
    }
    Account account;
    ASSERT_TRUE(account.resolve(qEnvironmentVariable(kAccountVariable)));
    // A shell of root's that takes the sleeper's end at once, and then ends:
    // its end is the kernel's word that the sleeper's was taken.
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("setpriv --reuid=%1 --regid=%2 --clear-groups -- sleep 600 & echo $!; wait")
                     .arg(account.workers.uid())
                     .arg(account.workers.gid())});
    ASSERT_TRUE(shell.waitForReadyRead(30000)) << "harness: the shell did not start the sleeper";
    const qint64 sleeper = shell.readLine().trimmed().toLongLong();
    ASSERT_GT(sleeper, 0);
    // It is the account's once setpriv has changed its ids.
    for (int tries = 0; tries < 500 && realUidOfProcess(sleeper) != account.workers.uid(); ++tries)
        ::usleep(10000);
    ASSERT_EQ(realUidOfProcess(sleeper), account.workers.uid()) << "harness: the sleeper did not take the account";
    const QByteArray entry = "/proc/" + QByteArray::number(sleeper);
    ASSERT_EQ(::mount("none", entry.constData(), "tmpfs", 0, "size=4k"), 0) << "harness: cannot cover " << entry.constData();
    ASSERT_FALSE(QFile::exists(QString::fromLatin1(entry + "/status"))) << "harness: the look could still see it";

    const NginxWorkerAccount::Ending ending = account.workers.endOthers(kWaitMs);
    ::umount(entry.constData());
    EXPECT_TRUE(ending.error.isEmpty()) << ending.error.toStdString();
    EXPECT_TRUE(ending.ended.isEmpty());
    EXPECT_EQ(ending.unnamedEnded, 1);
    EXPECT_TRUE(shell.waitForFinished(kWaitMs)) << "the sleeper outlived the ending";
}

// A process of the account in another PID namespace (the parent one here,
// as another container's or the host's would be): this one's kill(-1)
// cannot reach it nor it this one's processes. The kernel counts it, a
// complete look finds it in no process here, so it is told as beyond, is no
// failure, and is left running.
TEST(NginxWorkerEndingTest, TheAccountsProcessesOutsideThisPidNamespaceAreToldAndLeft)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another account is root's";
    if (!test::OwnPidNamespace::inside()) {
        Account account;
        ASSERT_TRUE(account.make());
        test::WorkersStray stray(WORKERS_STRAY, account.workers.uid(), account.workers.gid(), "plain");
        ASSERT_TRUE(stray.start()) << stray.why();
        qputenv(kAccountVariable, account.name().toLocal8Bit());
        qputenv(kStrayVariable, QByteArray::number(stray.pid()));
        test::OwnPidNamespace::runCurrentTest();
        qunsetenv(kAccountVariable);
        qunsetenv(kStrayVariable);
        EXPECT_FALSE(stray.endedWithin(0)) << "a process outside the namespace was ended";
        return;
    }
    Account account;
    ASSERT_TRUE(account.resolve(qEnvironmentVariable(kAccountVariable)));
    const NginxWorkerAccount::Ending ending = account.workers.endOthers(kWaitMs);
    EXPECT_TRUE(ending.error.isEmpty()) << ending.error.toStdString();
    EXPECT_EQ(ending.beyond, 1);
    EXPECT_TRUE(ending.ended.isEmpty());
    EXPECT_EQ(ending.unnamedEnded, 0);
}

} // namespace
