#pragma once
// Work done per second on both sides of a pair whose every run did the same
// number of pieces of work, from the medians of the runs' milliseconds.
//
//   const vrk::bench::Rates r = vrk::bench::rates(kTokensPerRun, oursMs, referenceMs);
//   std::printf("%.0f/s against %.0f/s, ratio %.2fx\n", r.ours, r.reference, r.ratio());

#include "support/paired_timing.h"

#include <vector>

namespace vrk::bench {

struct Rates
{
    double ours = 0;
    double reference = 0;

    // Ours over the reference's; 0 without a reference figure.
    double ratio() const { return reference > 0 ? ours / reference : 0.0; }
};

// Zeros for a side without samples.
inline Rates rates(double perRun, const std::vector<double> &oursMs, const std::vector<double> &referenceMs)
{
    const double ours = median(oursMs);
    const double reference = median(referenceMs);
    return {ours > 0 ? perRun * 1000.0 / ours : 0, reference > 0 ? perRun * 1000.0 / reference : 0};
}

} // namespace vrk::bench
