// The Prometheus text exposition format (version 0.0.4), written family by family.
//
//   platform::metrics::PrometheusText out;
//   out.family("app_requests_total", "counter", "Requests served.");
//   out.sample("app_requests_total", {{"code", "2xx"}}, 12);
//   std::string body = std::move(out).take();
//
// Every sample of a family must follow its family() call before the next family starts.
// Names are the caller's (they are not checked); label values and help texts are
// escaped as the format asks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/metrics.hpp"

namespace platform::metrics {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

class PrometheusText {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // The "# HELP" and "# TYPE" lines; `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, double value);
  // The `name`_bucket (cumulative, with "le"), `name`_sum (seconds) and `name`_count
  // lines of a latency histogram.
  void histogram(std::string_view name, Labels labels, const LatencyCounts& latencies);

  std::string take() && { return std::move(out_); }

 private:
  void head(std::string_view name, Labels labels, std::string_view extraName = {},
            std::string_view extraValue = {});
  void appendLabelValue(std::string_view value);

  std::string out_;
};

}  // namespace platform::metrics
