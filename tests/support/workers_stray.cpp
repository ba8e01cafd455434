// What a compromised nginx worker may leave behind, as its account: started
// as root, it takes the account's user and group (uid gid) in all ids and
// keeps running in one of these ways until it is killed:
//   plain   one process that sleeps;
//   leader  its first thread ends (pthread_exit) while a second runs on, so
//           /proc shows the process as a zombie;
//   chain   each process forks the next and ends a moment later (0.5 ms),
//           so that no pid lives long enough for a look to find it.
// It writes "ready <pid>\n" to its standard output once it runs as the
// account and keeps that descriptor open in every process it makes: the
// reader sees its end only once all of them have ended.
//
//   workers_stray 998 998 leader

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void *runOn(void *)
{
    for (;;)
        ::pause();
    return nullptr;
}

void ready()
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "ready %ld\n", long(::getpid()));
    if (n <= 0 || ::write(STDOUT_FILENO, text, size_t(n)) != n)
        ::_exit(3);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s uid gid plain|leader|chain\n", argv[0]);
        return 2;
    }
    const uid_t uid = uid_t(std::strtoul(argv[1], nullptr, 10));
    const gid_t gid = gid_t(std::strtoul(argv[2], nullptr, 10));
    const char *const way = argv[3];
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        std::fprintf(stderr, "cannot become uid %u: %s\n", unsigned(uid), std::strerror(errno));
        return 1;
    }
    if (std::strcmp(way, "plain") == 0) {
        ready();
        for (;;)
            ::pause();
    }
    if (std::strcmp(way, "leader") == 0) {
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, runOn, nullptr) != 0)
            return 1;
        ready();
        ::pthread_exit(nullptr);
    }
    if (std::strcmp(way, "chain") == 0) {
        ready();
        const timespec moment{0, 500 * 1000};
        for (;;) {
            ::nanosleep(&moment, nullptr);
            const pid_t next = ::fork();
            // One that cannot fork (the account's limit) tries again.
            if (next > 0)
                ::_exit(0);
        }
    }
    std::fprintf(stderr, "no such way: %s\n", way);
    return 2;
}
