// The injector that tests use to play a process taken over: a call it runs
// is made by that process and answered as the kernel answered it, memory it
// places is read by the process's calls, and the process goes on as it
// would have, its read restarted and given what comes after.

#include "support/syscall_injector.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The number of the call pid waits in, as /proc shows it; -1 when it runs.
long waitingIn(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long number = file.readAll().split(' ').value(0).trimmed().toLong(&ok);
    return ok ? number : -1;
}

TEST(SyscallInjectorTest, RunsCallsAsTheProcessAndLeavesItAsItWas)
{
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(input[1]);
        char got[3];
        const ssize_t n = ::read(input[0], got, sizeof got);
        ::_exit(n == 3 && std::memcmp(got, "go!", 3) == 0 ? 0 : n < 0 ? 10 : 11);
    }
    ::close(input[0]);
    struct Reaper
    {
        pid_t pid;
        int fd;
        ~Reaper()
        {
            ::close(fd);
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{child, input[1]};
    QElapsedTimer waited;
    waited.start();
    while (waitingIn(child) != SYS_read && !waited.hasExpired(20000))
        QThread::msleep(10);
    ASSERT_EQ(waitingIn(child), SYS_read) << "harness: the child never waited in its read";

    {
        test::SyscallInjector inside(child);
        ASSERT_TRUE(inside.attach()) << inside.why().toStdString();
        EXPECT_EQ(inside.call(SYS_getpid), long(child));
        EXPECT_EQ(inside.call(SYS_close, -1), long(-EBADF));
        const long present = long(inside.place("/"));
        const long missing = long(inside.place("/nonexistent-qvx"));
        ASSERT_NE(present, 0);
        ASSERT_NE(missing, 0);
        EXPECT_EQ(inside.call(SYS_access, present, F_OK), 0);
        EXPECT_EQ(inside.call(SYS_access, missing, F_OK), long(-ENOENT));
        ASSERT_TRUE(inside.detach()) << inside.why().toStdString();
    }
    ASSERT_EQ(::write(input[1], "go!", 3), 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.pid = 0;
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    // 10: its read failed (not restarted); 11: it read something else.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
