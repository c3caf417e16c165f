// What the admin port serves, made from one reading of the gateway: the Prometheus text
// of /metrics and the JSON document of /status. Pure functions of an AdminView, which
// admin.cpp fills.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin.hpp"
#include "platform/http/server.hpp"
#include "platform/metrics.hpp"
#include "proxy/cookie_store.hpp"
#include "proxy/metrics.hpp"

namespace gateway {

struct AdminView {
  const AdminSources* sources = nullptr;
  unsigned short adminPort = 0;
  std::chrono::system_clock::time_point now;
  std::chrono::steady_clock::time_point steadyNow;

  proxy::metrics::Reading reading;
  // By label, beside reading.routes: the targets the tables hold for the key (empty for
  // the shared labels), and what the route did over the last five minutes.
  struct RouteExtra {
    std::string httpTarget;
    std::string wsTarget;
    platform::metrics::LatencyCounts recentLatency;
    std::uint64_t recentErrors = 0;
  };
  std::vector<RouteExtra> extras;

  platform::http::ServerStats connections;
  proxy::CookieDomains jar;
  std::uint64_t cookieSaves = 0;
  std::uint64_t cookieSaveFailures = 0;
  // Console lines (standard output and error) dropped while the console took nothing.
  std::uint64_t consoleLinesDropped = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t openDescriptors = 0;
  std::size_t loops = 0;

  // One point per second over the last five minutes, oldest first: requests per second
  // and the p99 latency in milliseconds of the requests that ended in that second.
  std::vector<double> chartRequestsPerSecond;
  std::vector<std::optional<double>> chartP99Milliseconds;
};

std::string metricsText(const AdminView& view);
std::string statusJson(const AdminView& view);

// A target URL as the admin port may show it: without user information, query or
// fragment.
std::string shownTarget(std::string_view url);

}  // namespace gateway
