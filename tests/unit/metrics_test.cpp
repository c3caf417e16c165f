// Counting without sharing (per-thread blocks summed when read), latency quantiles from
// buckets, the Prometheus text, and the gateway's reading of failures, admin port values
// and targets that may be shown.

#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "admin.hpp"
#include "admin_report.hpp"
#include "platform/http/client.hpp"
#include "platform/metrics.hpp"
#include "platform/text/prometheus_text.hpp"
#include "proxy/metrics.hpp"

namespace {

namespace pm = platform::metrics;
using namespace std::chrono_literals;

// One block per thread: a worker adds to the block that local() hands it, and a reader sums over
// the blocks.
struct CountedByThreads {
  pm::OwnedCounter hits;
};

TEST(PerThreadCountersTest, EveryThreadsCountsAreSummedAlsoAfterItEnded) {
  // Static storage lets the worker lambda use the blocks without capturing anything; kEach needs
  // no capture either, being a constant.
  static pm::PerThread<CountedByThreads> blocks;
  constexpr int kThreads = 8;
  constexpr int kEach = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) blocks.local().hits.add();
    });
  }
  // Joining first means the workers have finished counting before the sum is taken, so the total
  // can be checked exactly. It also means the sum has to include blocks whose threads are gone.
  for (auto& t : threads) t.join();
  blocks.local().hits.add(5);
  std::uint64_t total = 0;
  int seen = 0;
  blocks.forEach([&](const CountedByThreads& b) {
    total += b.hits.get();
    ++seen;
  });
  EXPECT_EQ(total, std::uint64_t{kThreads} * kEach + 5);
  // Eight workers and the main thread, which got its own block by adding 5, make nine blocks; the
  // total is 8 * 100000 + 5 = 800005.
  EXPECT_EQ(seen, kThreads + 1);
}

TEST(PerThreadCountersTest, SlotsExistOnlyOnceTheirChunkWasAskedFor) {
  // There is room for 4 * 3 = 12 slots, so index 12 is past the end and find gives null for it.
  // Asking for slot 5 with at creates its whole chunk: slot 4 then exists with a count of zero,
  // while slot 0, in another chunk, still does not.
  pm::GrowingSlots<pm::OwnedCounter, 4, 3> slots;
  EXPECT_EQ(slots.find(0), nullptr);
  slots.at(5).add(2);
  ASSERT_NE(slots.find(4), nullptr);
  EXPECT_EQ(slots.find(4)->get(), 0u);
  EXPECT_EQ(slots.find(5)->get(), 2u);
  EXPECT_EQ(slots.find(0), nullptr);
  EXPECT_EQ(slots.find(12), nullptr);
}

// Runs the values through a histogram of its own and adds the result to empty counts, so no case
// sees another's observations.
pm::LatencyCounts latencies(const std::vector<std::chrono::nanoseconds>& values) {
  pm::LatencyHistogram histogram;
  for (auto v : values) histogram.observe(v);
  pm::LatencyCounts counts;
  histogram.addTo(counts);
  return counts;
}

TEST(LatencyCountsTest, QuantilesAreInterpolatedWithinTheirBucket) {
  struct Case {
    std::vector<std::chrono::nanoseconds> values;
    double q;
    std::optional<double> seconds;
  };
  // The rank wanted is q times the number of values, rounded up, and the result lies that far up
  // the bucket. For 99 equal values and q 0.99, 98.01 becomes rank 99 of 99, hence the full 100 µs
  // and not 99 µs. Without values there is no rank and so no quantile.
  const std::vector<Case> cases = {
      {{}, 0.5, std::nullopt},
      // Four in (0, 100 µs]: the median is the second of them, half-way up the bucket.
      {{10us, 20us, 30us, 40us}, 0.5, 50e-6},
      {{10us, 20us, 30us, 40us}, 1.0, 100e-6},
      // 99 fast ones and one in (1 s, 2.5 s]: p99 is still fast, the maximum is not.
      {std::vector<std::chrono::nanoseconds>(99, 50us), 0.99, 100e-6},
      {{50us, 2s}, 1.0, 2.5},
      // Above the top bound: the top bound.
      {{5min}, 0.99, 60.0},
      // Zero and negative latencies count in the first bucket.
      {{0ns, -5ns}, 1.0, 100e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.values.size() << " values, q " << c.q);
    auto q = latencies(c.values).quantile(c.q);
    // Ends the test on a mismatch, so that below a present q also means a present expected value.
    ASSERT_EQ(q.has_value(), c.seconds.has_value());
    if (q) {
      EXPECT_NEAR(*q, *c.seconds, 1e-9);
    }
  }
  // q 1.0 asks for rank 100, the one value between 1 s and 2.5 s, so the answer is that bucket's
  // upper bound and not the 2 s observed.
  auto hundred = std::vector<std::chrono::nanoseconds>(99, 50us);
  hundred.push_back(2s);
  EXPECT_NEAR(*latencies(hundred).quantile(1.0), 2.5, 1e-9);
}

TEST(LatencyCountsTest, SinceIsWhatCameAfterAnEarlierReading) {
  pm::LatencyHistogram histogram;
  histogram.observe(1ms);
  pm::LatencyCounts earlier;
  histogram.addTo(earlier);
  histogram.observe(3s);
  pm::LatencyCounts later;
  histogram.addTo(later);
  // The 1 ms value is in both readings and cancels out, in the buckets and in the sum. The 3 s
  // value left over has rank 1 of 1, so even the median is the upper bound of its bucket, 5 s.
  const pm::LatencyCounts recent = later.since(earlier);
  EXPECT_EQ(recent.total(), 1u);
  EXPECT_EQ(recent.sumNanoseconds, 3'000'000'000u);
  EXPECT_NEAR(*recent.quantile(0.5), 5.0, 1e-9);
  // A reading that trails the other never makes a count below zero.
  EXPECT_EQ(earlier.since(later).total(), 0u);
}

TEST(PrometheusTextTest, FamiliesSamplesAndHistogramsInTheTextFormat) {
  pm::PrometheusText out;
  out.family("x_total", "counter", "Help with a \\ and a\nline break.");
  // The first label value holds a quote, a backslash and a line break, each of which must be
  // escaped to keep the sample on one parsable line. The sample after it has no labels and must
  // come out without braces.
  out.sample("x_total", {{"route", "a\"b\\c\nd"}, {"kind", "k"}}, std::uint64_t{7});
  out.sample("x_total", {}, std::uint64_t{0});
  out.family("x_seconds", "gauge", "A gauge.");
  out.sample("x_seconds", {}, 1.5);
  out.family("x_duration_seconds", "histogram", "Latencies.");
  out.histogram("x_duration_seconds", {{"route", "r"}}, latencies({50us, 2s}));
  const std::string text = std::move(out).take();
  EXPECT_NE(text.find("# HELP x_total Help with a \\\\ and a\\nline break.\n# TYPE x_total counter\n"),
            std::string::npos);
  EXPECT_NE(text.find("x_total{route=\"a\\\"b\\\\c\\nd\",kind=\"k\"} 7\nx_total 0\n"), std::string::npos);
  EXPECT_NE(text.find("x_seconds 1.5\n"), std::string::npos);
  // Bucket lines are cumulative: 50 µs counts from le 0.0001 upwards, so le 1 still says 1, and 2
  // s raises it to 2 from le 2.5 on. The +Inf bucket equals the count, and the sum is in seconds:
  // 0.00005 + 2.
  for (const char* line :
       {"x_duration_seconds_bucket{route=\"r\",le=\"0.0001\"} 1\n",
        "x_duration_seconds_bucket{route=\"r\",le=\"1\"} 1\n",
        "x_duration_seconds_bucket{route=\"r\",le=\"2.5\"} 2\n",
        "x_duration_seconds_bucket{route=\"r\",le=\"+Inf\"} 2\n",
        "x_duration_seconds_sum{route=\"r\"} 2.00005\n", "x_duration_seconds_count{route=\"r\"} 2\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(GatewayMetricsTest, FailuresAreSortedByKind) {
  namespace metrics = gateway::proxy::metrics;
  namespace net = platform::net;
  namespace error = boost::asio::error;
  using Kind = metrics::FailureKind;
  struct Case {
    net::Failure failure;
    // Empty when the failure is not to be held against the target.
    std::optional<Kind> kind;
  };
  // The error code decides the kind, not the operation: "connect" appears here with refused,
  // timeout and other. Boost.Asio's codes and the platform's own errors for the same trouble share
  // a kind, as timed_out and ioTimeout do.
  const std::vector<Case> cases = {
      {net::Failure{error::connection_refused, "dial tcp 127.0.0.1:1", "connect"}, Kind::refused},
      {net::Failure{error::connection_reset, "read", "read"}, Kind::reset},
      {net::Failure{net::Error::unexpectedEof}, Kind::reset},
      {net::Failure{net::Error::ioTimeout}, Kind::timeout},
      {net::Failure{error::timed_out, "dial", "connect"}, Kind::timeout},
      {net::Failure{net::Error::noSuchHost, "dial tcp: lookup x"}, Kind::nameResolution},
      {net::Failure{error::host_not_found, "dial tcp: lookup x"}, Kind::nameResolution},
      {net::Failure{net::Error::tlsUnverified, {}, nullptr, "unknown authority"}, Kind::tls},
      {net::Failure{platform::http::ClientError::unsupportedScheme, {}, nullptr, "ftp"}, Kind::url},
      {net::Failure{error::network_unreachable, "dial", "connect"}, Kind::other},
      // The client left: no failure of the target.
      {net::Failure{error::operation_aborted}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.text());
    EXPECT_EQ(metrics::failureKind(c.failure), c.kind);
  }
}

TEST(AdminValuesTest, PortValuesAndShownTargets) {
  // Accepted are plain digits from 1 to 65535. The last row is refused although its value would be
  // 80, whereas gateway::isValidPort takes leading zeros.
  for (const auto& [text, port] :
       std::vector<std::pair<std::string, std::optional<unsigned short>>>{{"8004", 8004},
                                                                          {"1", 1},
                                                                          {"65535", 65535},
                                                                          {"0", {}},
                                                                          {"65536", {}},
                                                                          {"", {}},
                                                                          {"80a", {}},
                                                                          {" 80", {}},
                                                                          {"-1", {}},
                                                                          {"000080", {}}}) {
    EXPECT_EQ(gateway::adminPortNumber(text), port) << text;
  }
  // User info, query and fragment are dropped; scheme, host, port and path stay. A password may
  // itself contain an @, so the cut comes after the last one before the host, or "ss@" would be
  // shown. User info also goes when there is no scheme.
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:9100", "http://127.0.0.1:9100"},
           {"https://user:p@ss@backend:443/base?token=1#x", "https://backend:443/base"},
           {"ws://h:1?x=y", "ws://h:1"},
           {"user:secret@zov-server:32680", "zov-server:32680"}}) {
    EXPECT_EQ(gateway::shownTarget(url), shown) << url;
  }
}

}  // namespace
