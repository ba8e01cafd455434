#pragma once
// Our work timed beside the reference it is held against, in one Google
// Benchmark run. Both run in every iteration, alternating which goes first,
// so that a busy machine slows both alike; after the run the medians are
// printed side by side with their ratio and the goal.
//
//   vrk::bench::Pairs pairs;
//   void load(benchmark::State &state)
//   {
//       pairs.compare(state, "load / fromJson", 1.5, [&] { ours(); }, [&] { reference(); });
//   }
//   BENCHMARK(load)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(16);
//   ...
//   int main(int argc, char **argv)
//   {
//       return vrk::bench::pairedMain(argc, argv, pairs, [] { return std::string("document: 5 MB"); });
//   }
//
// An iteration in which either side calls state.SkipWithError ends the
// benchmark and is not counted. Single-threaded, as the benchmarks are.

#include "support/smoke.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vrk::bench {

template <class F>
double milliseconds(F &&run)
{
    QElapsedTimer timer;
    timer.start();
    run();
    return double(timer.nsecsElapsed()) / 1e6;
}

inline double median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

class Pairs
{
public:
    // Times ours and reference once per iteration; before runs untimed
    // ahead of both.
    template <class Ours, class Reference, class Before>
    void compare(benchmark::State &state, const std::string &name, double goal, Ours &&ours,
                 Reference &&reference, Before &&before)
    {
        Pair &pair = find(name, goal);
        bool oursFirst = true;
        for (auto _ : state) {
            before();
            double a = 0;
            double b = 0;
            if (oursFirst) {
                a = milliseconds(ours);
                b = milliseconds(reference);
            } else {
                b = milliseconds(reference);
                a = milliseconds(ours);
            }
            oursFirst = !oursFirst;
            if (state.error_occurred())
                break;
            pair.ours.push_back(a);
            pair.reference.push_back(b);
            state.SetIterationTime((a + b) / 1000.0);
        }
        state.counters["ours_ms"] = median(pair.ours);
        state.counters["reference_ms"] = median(pair.reference);
    }

    template <class Ours, class Reference>
    void compare(benchmark::State &state, const std::string &name, double goal, Ours &&ours, Reference &&reference)
    {
        compare(state, name, goal, std::forward<Ours>(ours), std::forward<Reference>(reference), [] {});
    }

    // The heading, then one line per pair that has figures, in the order
    // they were first compared.
    void print(const std::string &heading) const
    {
        std::size_t width = 16;
        for (const Pair &pair : m_pairs)
            width = std::max(width, pair.name.size());
        std::printf("\n%s; medians of the alternating runs\n", heading.c_str());
        printSmokeNote();
        std::printf("%-*s %10s %10s %7s\n", int(width), "ours / reference", "ours", "reference", "ratio");
        for (const Pair &pair : m_pairs) {
            if (pair.ours.empty())
                continue;
            const double ours = median(pair.ours);
            const double reference = median(pair.reference);
            std::printf("%-*s %7.1f ms %7.1f ms %6.2fx  (goal <= %.2fx)\n", int(width), pair.name.c_str(), ours,
                        reference, reference > 0 ? ours / reference : 0.0, pair.goal);
        }
        std::fflush(stdout);
    }

private:
    struct Pair
    {
        std::string name;
        double goal = 0;
        std::vector<double> ours;
        std::vector<double> reference;
    };

    Pair &find(const std::string &name, double goal)
    {
        for (Pair &pair : m_pairs) {
            if (pair.name == name)
                return pair;
        }
        m_pairs.push_back({name, goal, {}, {}});
        return m_pairs.back();
    }

    std::vector<Pair> m_pairs;
};

// Runs the benchmarks benchmark::Initialize selected, prints the pairs under
// the heading after the console report, and shuts the library down; answers
// main's exit code. heading is asked after the run.
inline int runAndPrint(const Pairs &pairs, const std::function<std::string()> &heading)
{
    class Reporter : public benchmark::ConsoleReporter
    {
    public:
        Reporter(const Pairs &pairs, const std::function<std::string()> &heading) : m_pairs(pairs), m_heading(heading)
        {
        }
        void Finalize() override
        {
            ConsoleReporter::Finalize();
            m_pairs.print(m_heading());
        }

    private:
        const Pairs &m_pairs;
        const std::function<std::string()> &m_heading;
    };
    Reporter reporter(pairs, heading);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// The whole of main for a benchmark of pairs: an application object, Google
// Benchmark's flags taken from the command line (an unknown one ends the run
// before anything is built), then runAndPrint. release, when given, frees
// what the benchmarks kept while the application object still exists.
inline int pairedMain(int &argc, char **argv, const Pairs &pairs, const std::function<std::string()> &heading,
                      const std::function<void()> &release = {})
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const int exitCode = runAndPrint(pairs, heading);
    if (release)
        release();
    return exitCode;
}

} // namespace vrk::bench
