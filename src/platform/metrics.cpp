/*
 * Turns bucketed latencies into totals, differences and quantiles. Histograms are added into one
 * LatencyCounts through addTo(), since() can take an older reading off it, and quantile()
 * estimates from the counts.
 */
#include "platform/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace platform::metrics {

std::uint64_t LatencyCounts::total() const {
  std::uint64_t n = 0;
  for (auto c : counts) n += c;
  return n;
}

LatencyCounts& LatencyCounts::operator+=(const LatencyCounts& other) {
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) counts[i] += other.counts[i];
  sumNanoseconds += other.sumNanoseconds;
  return *this;
}

LatencyCounts LatencyCounts::since(const LatencyCounts& earlier) const {
  // Readings of other threads' counters may trail by a moment: never below zero.
  auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  LatencyCounts out;
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) out.counts[i] = minus(counts[i], earlier.counts[i]);
  out.sumNanoseconds = minus(sumNanoseconds, earlier.sumNanoseconds);
  return out;
}

std::optional<double> LatencyCounts::quantile(double q) const {
  const std::uint64_t n = total();
  if (n == 0) return std::nullopt;
  // The rank of the quantile, 1-based: the latency that at least q of all reach.
  const double rank = std::max(1.0, std::ceil(q * static_cast<double>(n)));
  double below = 0;
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) {
    const double here = static_cast<double>(counts[i]);
    if (here == 0 || below + here < rank) {
      below += here;
      continue;
    }
    // The last bucket has no entry in kLatencyBounds, so it must return before the index below.
    if (i == kLatencyBounds.size()) return static_cast<double>(kLatencyBounds.back()) / 1e9;
    const double lower = i == 0 ? 0.0 : static_cast<double>(kLatencyBounds[i - 1]);
    const double upper = static_cast<double>(kLatencyBounds[i]);
    // The rank lies above below and at most at below + here, so the result stays within the
    // bucket. With 4 latencies, all in bucket 1, q = 0.5 gives rank 2: 100'000 + 150'000 * 2 / 4 =
    // 175'000 ns, returned as 0.000175.
    return (lower + (upper - lower) * (rank - below) / here) / 1e9;
  }
  return static_cast<double>(kLatencyBounds.back()) / 1e9;
}

void LatencyHistogram::addTo(LatencyCounts& out) const {
  // Adds to what out already holds, so repeated calls sum several threads' histograms.
  for (std::size_t i = 0; i < kLatencyBuckets; ++i) out.counts[i] += counts_[i].get();
  out.sumNanoseconds += sum_.get();
}

}  // namespace platform::metrics
