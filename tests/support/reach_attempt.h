#pragma once
// What a process of another account can do to a process the test holds by
// a pidfd: copy one of its descriptors out (pidfd_getfd) and stop it. One
// that can stop it lets it go again. The child uses the test's pidfd, so
// both steps reach that very process; the kernel judges each by the
// child's own account (uid, gid, no other group).
//
//   const test::Reach tried = test::reachAs(65534, 65534, workerPidfd, listener);
//   EXPECT_EQ(tried.copied, EPERM);
//
// Thread safety: forks; call from the test's thread.

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

struct Reach
{
    int copied = -1; // errno of pidfd_getfd, 0 when it got the descriptor
    int stopped = -1; // errno of SIGSTOP, 0 when it stopped the process
};

inline Reach reachAs(uid_t account, gid_t group, int pidfd, int descriptor)
{
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        return Reach();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        Reach tried;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0
            || ::setresuid(account, account, account) != 0)
            ::_exit(1);
        tried.copied = ::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0) >= 0 ? 0 : errno;
        tried.stopped = ::syscall(SYS_pidfd_send_signal, pidfd, SIGSTOP, nullptr, 0) == 0 ? 0 : errno;
        if (tried.stopped == 0)
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0);
        ::_exit(::write(channel[1], &tried, sizeof tried) == ssize_t(sizeof tried) ? 0 : 1);
    }
    ::close(channel[1]);
    Reach tried;
    if (child < 0 || ::read(channel[0], &tried, sizeof tried) != ssize_t(sizeof tried))
        tried = Reach();
    ::close(channel[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return tried;
}

} // namespace test
