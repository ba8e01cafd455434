// Builds and frees, round after round, what a large reply takes: many
// blocks of a few hundred kilobytes, each page written. Prints the minor
// page faults of each round after the first, one line each.
//
//   heap_reuse_child keep|leave main|thread
#include "platform/system/heapmemory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRounds = 6;
constexpr int kBlocks = 16;
constexpr std::size_t kBlockBytes = 256 * 1024;

// The tenth field of /proc/self/stat, the eighth after the name.
long minorFaults()
{
    std::ifstream file("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 7; ++i)
        fields >> field;
    long faults = -1;
    fields >> faults;
    return faults;
}

// Kept where the compiler must assume someone reads it, so that no pair
// of malloc and free is left out.
void *volatile g_sink = nullptr;

void rounds(std::vector<long> *faults)
{
    for (int round = 0; round < kRounds; ++round) {
        const long before = minorFaults();
        std::vector<void *> blocks;
        for (int i = 0; i < kBlocks; ++i) {
            void *block = std::malloc(kBlockBytes);
            std::memset(block, i + 1, kBlockBytes);
            g_sink = block;
            blocks.push_back(block);
        }
        for (void *block : blocks)
            std::free(block);
        if (round > 0)
            faults->push_back(minorFaults() - before);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    if (std::strcmp(argv[1], "keep") == 0)
        vrk::platform::keepHeapForReuse(4 << 20, 32 << 20);
    std::vector<long> faults;
    if (std::strcmp(argv[2], "thread") == 0)
        std::thread(rounds, &faults).join();
    else
        rounds(&faults);
    for (long count : faults)
        std::printf("%ld\n", count);
    return 0;
}
