// An idle process of many threads holding many descriptors, as a busy
// server beside the core may be: what a look into every process's
// descriptor tables meets at its worst. The threads share one table, as
// pthread_create makes them. Says "ready" on standard output once all of
// them run, and ends when its standard input closes or its parent ends.
//
//   idle_process <threads> <descriptors>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

int g_gate[2];

void *waitAtGate(void *)
{
    char byte = 0;
    while (::read(g_gate[0], &byte, 1) > 0) {
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int threads = std::atoi(argv[1]);
    const int descriptors = std::atoi(argv[2]);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(descriptors + 64)) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(descriptors + 64));
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (::pipe(g_gate) != 0)
        return 3;
    // Sockets, as a server holds them: each entry is a link a look follows.
    for (int made = 2; made < descriptors; made += 2) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            return 4;
    }
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, 64 * 1024);
    for (int i = 0; i < threads - 1; ++i) {
        pthread_t thread;
        if (::pthread_create(&thread, &attributes, waitAtGate, nullptr) != 0)
            return 5;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
