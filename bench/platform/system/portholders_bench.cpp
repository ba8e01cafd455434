// One look for the holders of a listening socket that no other process
// holds, so that every process is read to its end: each distinct
// descriptor table read once (the threads pthread_create makes share one,
// kcmp tells), against every thread's table read, as the look did before
// (goal: at most 1.0x on the machine as it is, at most 0.1x beside an idle
// process of 1,000 threads holding 1,000 descriptors). The tables each
// look read are printed beside the figures.
#include "platform/system/portholders.h"
#include "support/idle_process.h"
#include "support/paired_timing.h"
#include "support/smoke.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

namespace portholders = vrk::platform::portholders;

const int kThreads = vrk::bench::rounds(1000, 100);
const int kDescriptors = vrk::bench::rounds(1000, 100);
const int kIterations = vrk::bench::rounds(8, 2);

vrk::bench::Pairs pairs;
std::string tables;

// The inode of a socket this process listens on at a port of the system's
// choosing; 0 when it cannot be made.
quint64 listeningSocket()
{
    static const quint64 inode = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
            return quint64(0);
        return portholders::socketInode(fd);
    }();
    return inode;
}

void compareLooks(benchmark::State &state, const std::string &name, double goal)
{
    const quint64 inode = listeningSocket();
    if (inode == 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    const QSet<quint64> inodes{inode};
    portholders::LookOptions every;
    every.everyThread = true;
    portholders::Look distinct;
    portholders::Look all;
    pairs.compare(
        state, name, goal, [&] { distinct = portholders::holdersOf(inodes); },
        [&] { all = portholders::holdersOf(inodes, every); });
    if (!distinct.holders.isEmpty() || !all.holders.isEmpty())
        state.SkipWithError("another process holds the socket");
    tables += "; " + std::to_string(distinct.tablesRead) + " tables read against " + std::to_string(all.tablesRead)
        + (tables.empty() ? " as is" : " beside it");
}

void look_as_is(benchmark::State &state)
{
    compareLooks(state, "look, distinct tables / every thread's, as is", 1.0);
}

void look_beside_idle_process(benchmark::State &state)
{
    vrk::bench::IdleProcess idle;
    if (!idle.start(kThreads, kDescriptors)) {
        state.SkipWithError("the idle process did not start");
        return;
    }
    compareLooks(state, "look, distinct tables / every thread's, beside it", 0.1);
}

BENCHMARK(look_as_is)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);
BENCHMARK(look_beside_idle_process)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kIterations);

} // namespace

int main(int argc, char **argv)
{
    return vrk::bench::pairedMain(argc, argv, pairs, [] {
        return "one look into every process's descriptor tables, beside an idle process of " + std::to_string(kThreads)
            + " threads and " + std::to_string(kDescriptors) + " descriptors or as is" + tables;
    });
}
