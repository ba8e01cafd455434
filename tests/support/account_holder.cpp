// Holds an account in the ways that a look at each process's leader, or a
// kill(-1) made as the account, does not reach; what a compromised nginx
// worker could leave with the help of a set-id file. Started as root:
//   thread    <uid> <gid> <other>  its leader runs as other, while a second
//                                   thread took uid and gid in all its ids
//                                   (a raw setresuid changes one thread only);
//   effective <uid> <gid> <other>  real and saved ids other's, effective uid;
//   zombie    <uid> <gid> <other>  runs as other, with a child that ran as
//                                   uid and ended: never taken (reaped).
// Writes "ready <pid> <child>\n" (child 0 but for zombie) to its standard
// output once set up, then sleeps until it is killed.
//
//   account_holder thread 998 998 65534

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

uid_t uid;
gid_t gid;
uid_t other;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    ::_exit(1);
}

// Through syscall(2): glibc's wrappers change every thread's ids.
bool becomeThisThread(uid_t user, gid_t group)
{
    return ::syscall(SYS_setgroups, 1, &group) == 0 && ::syscall(SYS_setresgid, group, group, group) == 0
           && ::syscall(SYS_setresuid, user, user, user) == 0;
}

int ready[2];

void *takeAccount(void *)
{
    char done = becomeThisThread(uid, gid) ? 'y' : 'n';
    if (::write(ready[1], &done, 1) != 1)
        ::_exit(1);
    for (;;)
        ::pause();
    return nullptr;
}

void say(long pid, long child)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "ready %ld %ld\n", pid, child);
    if (n <= 0 || ::write(STDOUT_FILENO, text, size_t(n)) != n)
        ::_exit(3);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s thread|effective|zombie uid gid other\n", argv[0]);
        return 2;
    }
    const char *const way = argv[1];
    uid = uid_t(std::strtoul(argv[2], nullptr, 10));
    gid = gid_t(std::strtoul(argv[3], nullptr, 10));
    other = uid_t(std::strtoul(argv[4], nullptr, 10));
    long child = 0;
    if (std::strcmp(way, "thread") == 0) {
        if (::pipe(ready) != 0)
            fail("pipe");
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, takeAccount, nullptr) != 0)
            fail("pthread_create");
        char done = 0;
        if (::read(ready[0], &done, 1) != 1 || done != 'y')
            fail("the thread could not take the account");
        if (!becomeThisThread(other, gid_t(other)))
            fail("the leader could not become the other account");
    } else if (std::strcmp(way, "effective") == 0) {
        const gid_t otherGroup = gid_t(other);
        if (::setgroups(1, &otherGroup) != 0 || ::setresgid(otherGroup, otherGroup, otherGroup) != 0
            || ::setresuid(other, uid, other) != 0)
            fail("setresuid");
    } else if (std::strcmp(way, "zombie") == 0) {
        const pid_t pid = ::fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0)
            ::_exit(becomeThisThread(uid, gid) ? 0 : 1);
        // Waited for without being taken: it stays a zombie.
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 || info.si_status != 0)
            fail("the child could not take the account");
        child = pid;
        const gid_t otherGroup = gid_t(other);
        if (::setgroups(1, &otherGroup) != 0 || ::setresgid(otherGroup, otherGroup, otherGroup) != 0
            || ::setresuid(other, other, other) != 0)
            fail("setresuid");
    } else {
        std::fprintf(stderr, "no such way: %s\n", way);
        return 2;
    }
    say(long(::getpid()), child);
    for (;;)
        ::pause();
}
