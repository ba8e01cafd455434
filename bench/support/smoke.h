#pragma once
// Smoke runs: with VRK_BENCH_SMOKE set to anything but "" or "0", as the test
// suite sets it, a benchmark still walks each of its roads and prints each
// of its figures, from a few rounds and smaller loads, so that the suite
// stays short. Such figures are noise: they are marked as smoke figures and
// no goal is judged on them. Unset, a benchmark measures as ever.
//
//   const int kRules = vrk::bench::rounds(1900, 190);
//   BENCHMARK(load)->Iterations(vrk::bench::rounds(16, 2));
//   int main(int argc, char **argv)
//   {
//       vrk::bench::shortenMinTime(argc, argv); // first, before anything keeps argv
//       ...
//       vrk::bench::printSmokeNote();          // beside the figures

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vrk::bench {

inline bool smoke()
{
    static const bool on = [] {
        const char *value = std::getenv("VRK_BENCH_SMOKE");
        return value && *value && std::strcmp(value, "0") != 0;
    }();
    return on;
}

// full when measuring, small in a smoke run.
template <class T>
T rounds(T full, T small)
{
    return smoke() ? small : full;
}

// In a smoke run, Google Benchmark's minimum time for the benchmarks that
// set none drops to 50 ms, unless the command line names one. Benchmarks
// with their own MinTime or Iterations pass them through rounds(): those
// win over the flag.
inline void shortenMinTime(int &argc, char **&argv)
{
    if (!smoke())
        return;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_min_time", std::strlen("--benchmark_min_time")) == 0)
            return;
    }
    static char flag[] = "--benchmark_min_time=0.05";
    static std::vector<char *> extended;
    extended.assign(argv, argv + argc);
    extended.push_back(flag);
    extended.push_back(nullptr);
    ++argc;
    argv = extended.data();
}

// In a smoke run, the line that tells the figures printed beside it for what
// they are; nothing otherwise.
inline void printSmokeNote(std::FILE *out = stdout)
{
    if (smoke())
        std::fprintf(out, "smoke run (VRK_BENCH_SMOKE): few rounds, small loads; smoke figures, "
                          "not measurements, and no goal is judged on them\n");
}

} // namespace vrk::bench
