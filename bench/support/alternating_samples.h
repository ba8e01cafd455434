#pragma once
// Our work and the reference it is held against, both timed in microseconds
// in every iteration of one Google Benchmark run, alternating which goes
// first so that a busy machine slows both alike; for benchmarks that print
// the percentiles of both sides themselves.
//
//   vrk::bench::Samples reads;
//   void BM_Read(benchmark::State &state)
//   {
//       vrk::bench::alternate(state, reads, [](long) { return ours(); }, [](long i) { return reference(i); });
//   }
//   ... percentiles(reads.ours), percentiles(reads.reference)
//
// Each side answers whether it did its work; the first failure skips the
// benchmark with "ours failed" or "reference failed", and that iteration is
// not counted.

#include "support/paired_timing.h"
#include "support/percentiles.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace vrk::bench {

template <class F>
double microseconds(F &&run)
{
    return milliseconds(std::forward<F>(run)) * 1e3;
}

struct Samples
{
    std::vector<double> ours;
    std::vector<double> reference;
};

// Both sides are called with the iteration's index, counted from 0. before
// and after run untimed around each iteration: before sets up what both
// sides start from, after checks what they left; each answers null when all
// is well, else the message the benchmark is skipped with.
template <class Ours, class Reference, class Before, class After>
void alternate(benchmark::State &state, Samples &samples, Ours &&ours, Reference &&reference, Before &&before,
               After &&after)
{
    samples.ours.clear();
    samples.reference.clear();
    samples.ours.reserve(std::size_t(state.max_iterations));
    samples.reference.reserve(std::size_t(state.max_iterations));
    bool oursFirst = true;
    long index = 0;
    for (auto _ : state) {
        if (const char *failure = before(index)) {
            state.SkipWithError(failure);
            break;
        }
        bool oursOk = true;
        bool referenceOk = true;
        double a = 0;
        double b = 0;
        if (oursFirst) {
            a = microseconds([&] { oursOk = ours(index); });
            b = microseconds([&] { referenceOk = reference(index); });
        } else {
            b = microseconds([&] { referenceOk = reference(index); });
            a = microseconds([&] { oursOk = ours(index); });
        }
        oursFirst = !oursFirst;
        const long done = index++;
        if (!oursOk || !referenceOk) {
            state.SkipWithError(oursOk ? "reference failed" : "ours failed");
            break;
        }
        if (const char *failure = after(done)) {
            state.SkipWithError(failure);
            break;
        }
        samples.ours.push_back(a);
        samples.reference.push_back(b);
        state.SetIterationTime((a + b) / 1e6);
    }
    state.counters["ours_p50_us"] = percentiles(samples.ours).p50;
    state.counters["reference_p50_us"] = percentiles(samples.reference).p50;
}

template <class Ours, class Reference>
void alternate(benchmark::State &state, Samples &samples, Ours &&ours, Reference &&reference)
{
    const auto nothing = [](long) -> const char * { return nullptr; };
    alternate(state, samples, std::forward<Ours>(ours), std::forward<Reference>(reference), nothing, nothing);
}

} // namespace vrk::bench
