// A process held by a handle is the one found, however long the holder
// waits: what the handle reads is that process's, and once it has ended a
// signal through the handle reaches nobody, not even a process that took
// its pid since.
#include "support/own_pid_namespace.h"
#include "support/process_handle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>

namespace {

// Generous limits, so that a slow CI machine does not fail a test that would pass.
constexpr int kStartMs = 30000;
constexpr int kEndMs = 60000;

// Ended by SIGUSR1 from the test: no other signal reached it first.
::testing::AssertionResult endsOnlyNow(QProcess &process)
{
    // A successor that no longer runs here means some other signal already ended it.
    if (process.state() != QProcess::Running)
        return ::testing::AssertionFailure() << "it no longer runs";
    ::kill(pid_t(process.processId()), SIGUSR1);
    if (!process.waitForFinished(kEndMs))
        return ::testing::AssertionFailure() << "it does not end";
    // The check relies on QProcess reporting a death by signal as CrashExit, with exitCode holding
    // the signal number.
    if (process.exitStatus() != QProcess::CrashExit || process.exitCode() != SIGUSR1)
        return ::testing::AssertionFailure() << "it ended by signal " << process.exitCode() << " before";
    return ::testing::AssertionSuccess();
}

TEST(ProcessHandle, ReadsTheProcessItHolds)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess child;
    child.setWorkingDirectory(folder.path());
    child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(child.waitForStarted(kStartMs));

    const test::ProcessHandle handle = test::ProcessHandle::open(child.processId());
    ASSERT_TRUE(handle.isValid());
    EXPECT_EQ(handle.pid(), child.processId());
    // QProcess started the child directly, so its parent is this test process.
    EXPECT_EQ(handle.parent(), QCoreApplication::applicationPid());
    // The program is the link as the kernel resolves it, so /bin/sleep is compared by its
    // canonical path.
    EXPECT_EQ(handle.program(), QFileInfo(QStringLiteral("/bin/sleep")).canonicalFilePath());
    EXPECT_EQ(handle.folder(), QFileInfo(folder.path()).canonicalFilePath());
    // The arguments begin with the program as it was given to exec.
    EXPECT_EQ(handle.arguments(), (QList<QByteArray>{"/bin/sleep", "600"}));
    EXPECT_FALSE(handle.hasEnded());

    const QList<test::ProcessHandle> children =
        test::ProcessHandle::open(QCoreApplication::applicationPid()).children();
    // The sleep is this process's only running child, so exactly one handle is expected.
    ASSERT_EQ(children.size(), 1);
    EXPECT_EQ(children.first().pid(), child.processId());

    EXPECT_TRUE(handle.signal(SIGTERM));
    EXPECT_TRUE(test::ProcessHandle::waitUntilEnded({handle}, kEndMs));
    EXPECT_TRUE(child.waitForFinished(kEndMs));
    // waitForFinished has reaped the child, so nothing runs at that pid any more.
    EXPECT_FALSE(test::ProcessHandle::open(child.processId()).isValid());
}

TEST(ProcessHandle, SignalsNobodyOnceItsProcessHasEndedAndItsPidIsTaken)
{
    // Only a pid namespace of its own lets a test hand one pid to a successor; outside one, the
    // test reruns itself inside one and returns.
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();

    QProcess first;
    first.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(first.waitForStarted(kStartMs));
    const qint64 pid = first.processId();
    const test::ProcessHandle handle = test::ProcessHandle::open(pid);
    ASSERT_TRUE(handle.isValid());

    // The first process is killed and reaped so that its pid is free for startAt to give out.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(kEndMs));
    QProcess successor;
    ASSERT_TRUE(test::OwnPidNamespace::startAt(successor, pid, QStringLiteral("/bin/sleep"), {QStringLiteral("601")}));

    EXPECT_TRUE(handle.hasEnded());
    EXPECT_FALSE(handle.signal(SIGKILL));
    // A wait of zero still succeeds, because the held process has already ended.
    EXPECT_TRUE(test::ProcessHandle::waitUntilEnded({handle}, 0));
    // Had the SIGKILL on the line above reached the successor, it would have died by that signal,
    // not by SIGUSR1.
    EXPECT_TRUE(endsOnlyNow(successor));
}

} // namespace
