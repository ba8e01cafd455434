#pragma once
// The 50th and 99th percentile of a run's samples, for benchmarks that print
// both sides of a comparison themselves.
//
//   const vrk::bench::Percentiles p = vrk::bench::percentiles(samples);
//   std::printf("%9.1f %9.1f\n", p.p50, p.p99);

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vrk::bench {

struct Percentiles
{
    double p50 = 0;
    double p99 = 0;
};

// Zeros when there are no samples.
inline Percentiles percentiles(std::vector<double> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))];
    };
    return {at(0.50), at(0.99)};
}

} // namespace vrk::bench
