// What a set-id program of the workers' account, left by a compromised
// worker and run later by another account, can do to a worker: copy a
// descriptor out of it (pidfd_getfd) and stop it. Says the account it runs
// as and each outcome (0 or the errno) on one line, and lets a stopped
// worker go on again.
//
//   setid_reach <worker pid> <descriptor>
//   -> "euid 1879048193 copied 1 stopped 1"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <pid> <descriptor>\n", argv[0]);
        return 2;
    }
    const pid_t pid = pid_t(std::strtol(argv[1], nullptr, 10));
    const int descriptor = int(std::strtol(argv[2], nullptr, 10));
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    int copied = pidfd < 0 ? errno : 0;
    if (pidfd >= 0 && ::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0) < 0)
        copied = errno;
    int stopped = 0;
    if (::kill(pid, SIGSTOP) != 0)
        stopped = errno;
    else
        ::kill(pid, SIGCONT);
    std::printf("euid %u copied %d stopped %d\n", unsigned(::geteuid()), copied, stopped);
    return 0;
}
