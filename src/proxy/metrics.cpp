#include "proxy/metrics.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/error.hpp>

#include "platform/http/client.hpp"
#include "platform/read_mostly.hpp"
#include "platform/websocket/connection.hpp"

namespace gateway::proxy::metrics {
namespace {

namespace pm = platform::metrics;
using pm::OwnedCounter;
using Clock = std::chrono::steady_clock;

// What one thread counted for one route.
struct RouteCounters {
  std::array<OwnedCounter, kMethodClasses * kStatusClasses> requests;
  OwnedCounter errors;
  pm::LatencyHistogram latency;
  // The latest exchange in one word, so that a reader never pairs a status with another
  // exchange's time: milliseconds since the counters' epoch above 10 bits of status.
  OwnedCounter last;
  OwnedCounter sessionsOpened;
  OwnedCounter sessionsEnded;
  std::array<OwnedCounter, 2> messages;
  std::array<OwnedCounter, 2> bytes;
};

constexpr std::size_t kRouteChunk = 16;

struct ThreadCounters {
  pm::GrowingSlots<RouteCounters, kRouteChunk, (kMaxRouteLabels + kRouteChunk - 1) / kRouteChunk> routes;
  pm::LatencyHistogram latency;
  std::array<OwnedCounter, 2> attempts;
  std::array<OwnedCounter, 2> retries;
  std::array<OwnedCounter, kFailureKinds> failures;
  OwnedCounter cookieCaptures;
  std::array<OwnedCounter, 2> logLines;
  std::array<OwnedCounter, 2> logBytes;
  OwnedCounter logFailures;
  std::array<OwnedCounter, kRegistrationOutcomes> registrations;
};

// Never destroyed: threads may still count while the process exits.
pm::PerThread<ThreadCounters>& blocks() {
  static auto* all = new pm::PerThread<ThreadCounters>;
  return *all;
}

ThreadCounters& mine() { return blocks().local(); }

const Clock::time_point kEpoch = Clock::now();

struct RouteInfo {
  std::string key;
  RouteSource source;
  std::chrono::system_clock::time_point noted;
};

// The labels: looked up on every exchange without a lock, extended by seeding and
// registrations.
struct Labels {
  std::mutex mutex;
  // Under mutex: by label.
  std::vector<RouteInfo> infos{{std::string(kOtherRoutesText), RouteSource::shared, {}},
                               {std::string(kControlRoutesText), RouteSource::shared, {}}};
  platform::ReadMostly<std::map<std::string, RouteLabel, std::less<>>> byKey;
};

Labels& labels() {
  static auto* all = new Labels;
  return *all;
}

bool isTls(const boost::system::error_code& code) {
  return std::string_view(code.category().name()).starts_with("asio.ssl");
}

}  // namespace

MethodClass methodClass(std::string_view method) {
  if (method == "GET") return MethodClass::get;
  if (method == "POST") return MethodClass::post;
  if (method == "HEAD") return MethodClass::head;
  if (method == "PUT") return MethodClass::put;
  if (method == "PATCH") return MethodClass::patch;
  if (method == "DELETE") return MethodClass::del;
  if (method == "OPTIONS") return MethodClass::options;
  return MethodClass::other;
}

std::string_view methodClassName(MethodClass method) {
  static constexpr std::array<std::string_view, kMethodClasses> kNames = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "other"};
  return kNames[static_cast<std::size_t>(method)];
}

std::size_t statusClass(int status) {
  if (status < 100 || status > 599) return kStatusClasses - 1;
  return static_cast<std::size_t>(status / 100 - 1);
}

std::string_view failureKindName(FailureKind kind) {
  static constexpr std::array<std::string_view, kFailureKinds> kNames = {
      "refused", "reset", "timeout", "name_resolution", "tls", "url", "other"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::optional<FailureKind> failureKind(const platform::net::Failure& failure) {
  namespace net = platform::net;
  namespace error = boost::asio::error;
  const auto& code = failure.code;
  if (code == error::operation_aborted) return std::nullopt;
  if (code == error::connection_refused || code == net::Error::socksConnectRefused)
    return FailureKind::refused;
  if (code == error::connection_reset || code == error::connection_aborted || code == error::broken_pipe ||
      code == error::network_reset || code == net::Error::eof || code == net::Error::unexpectedEof) {
    return FailureKind::reset;
  }
  if (code == error::timed_out || code == net::Error::ioTimeout || code == net::Error::tlsHandshakeTimeout) {
    return FailureKind::timeout;
  }
  // Asio's resolver errors have categories of their own on POSIX but are system errors on
  // Windows: compared by value, they match on both.
  const std::string_view category = code.category().name();
  if (code == net::Error::noSuchHost || code == error::host_not_found ||
      code == error::host_not_found_try_again || code == error::no_data || code == error::no_recovery ||
      code == error::service_not_found || category == "asio.netdb" || category == "asio.addrinfo") {
    return FailureKind::nameResolution;
  }
  if (isTls(code) || code == net::Error::tlsUnverified || code == net::Error::tlsBadServerName ||
      code == net::Error::tlsAlpnRefused) {
    return FailureKind::tls;
  }
  namespace http = platform::http;
  namespace ws = platform::websocket;
  if (code == http::ClientError::unsupportedScheme || code == http::ClientError::noHost ||
      code == ws::Error::malformedUrl || code == ws::Error::invalidUrl) {
    return FailureKind::url;
  }
  return FailureKind::other;
}

RouteLabel noteRoute(std::string_view key, RouteSource source) {
  Labels& all = labels();
  std::lock_guard lock(all.mutex);
  const auto now = std::chrono::system_clock::now();
  RouteLabel label = all.byKey.read([&](const auto& byKey) {
    auto it = byKey.find(key);
    return it == byKey.end() ? kOtherRoutes : it->second;
  });
  if (label != kOtherRoutes) {
    all.infos[label].source = source;
    all.infos[label].noted = now;
    return label;
  }
  if (all.infos.size() >= kMaxRouteLabels) return kOtherRoutes;
  label = static_cast<RouteLabel>(all.infos.size());
  all.infos.push_back(RouteInfo{std::string(key), source, now});
  all.byKey.update([&](auto& byKey) { byKey.emplace(std::string(key), label); });
  return label;
}

RouteLabel routeLabel(std::string_view key) {
  return labels().byKey.read([&](const auto& byKey) {
    auto it = byKey.find(key);
    return it == byKey.end() ? kOtherRoutes : it->second;
  });
}

void countExchange(RouteLabel route, MethodClass method, int status, std::chrono::nanoseconds latency,
                   Clock::time_point end) {
  ThreadCounters& counters = mine();
  RouteCounters& r = counters.routes.at(route);
  const std::size_t statusIndex = statusClass(status);
  r.requests[static_cast<std::size_t>(method) * kStatusClasses + statusIndex].add();
  if (statusIndex == 4) r.errors.add();
  r.latency.observe(latency);
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(end - kEpoch).count();
  r.last.set((static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)) << 10) |
             static_cast<std::uint64_t>(std::clamp(status, 0, 1023)));
  counters.latency.observe(latency);
}

void countSessionOpened(RouteLabel route) { mine().routes.at(route).sessionsOpened.add(); }
void countSessionEnded(RouteLabel route) { mine().routes.at(route).sessionsEnded.add(); }
void countSessionFailed(RouteLabel route) { mine().routes.at(route).errors.add(); }

void countMessage(RouteLabel route, Direction direction, std::size_t bytes) {
  RouteCounters& r = mine().routes.at(route);
  r.messages[static_cast<std::size_t>(direction)].add();
  r.bytes[static_cast<std::size_t>(direction)].add(bytes);
}

void countAttempt(Protocol protocol, bool retry) {
  ThreadCounters& counters = mine();
  counters.attempts[static_cast<std::size_t>(protocol)].add();
  if (retry) counters.retries[static_cast<std::size_t>(protocol)].add();
}

void countFailure(const platform::net::Failure& failure) {
  if (auto kind = failureKind(failure)) mine().failures[static_cast<std::size_t>(*kind)].add();
}

void countCookieCaptures(std::size_t cookies) { mine().cookieCaptures.add(cookies); }

void countLogLine(LogLine line, std::size_t bytes, bool written) {
  ThreadCounters& counters = mine();
  if (!written) {
    counters.logFailures.add();
    return;
  }
  counters.logLines[static_cast<std::size_t>(line)].add();
  counters.logBytes[static_cast<std::size_t>(line)].add(bytes);
}

void countRegistration(Registration outcome) {
  mine().registrations[static_cast<std::size_t>(outcome)].add();
}

std::uint64_t RouteReading::requestCount() const {
  std::uint64_t n = 0;
  for (const auto& byStatus : requests) {
    for (auto c : byStatus) n += c;
  }
  return n;
}

std::string_view labelText(const RouteReading& route) {
  if (route.source != RouteSource::shared && route.key.empty()) return "/";
  return route.key;
}

Reading read() {
  Reading out;
  {
    Labels& all = labels();
    std::lock_guard lock(all.mutex);
    out.routes.resize(all.infos.size());
    for (std::size_t i = 0; i < all.infos.size(); ++i) {
      auto& route = out.routes[i];
      route.label = static_cast<RouteLabel>(i);
      route.key = all.infos[i].key;
      route.source = all.infos[i].source;
      route.noted = all.infos[i].noted;
    }
  }
  std::vector<std::uint64_t> latest(out.routes.size(), 0);
  blocks().forEach([&](const ThreadCounters& counters) {
    for (std::size_t i = 0; i < out.routes.size(); ++i) {
      const RouteCounters* r = counters.routes.find(i);
      if (!r) continue;
      RouteReading& route = out.routes[i];
      for (std::size_t m = 0; m < kMethodClasses; ++m) {
        for (std::size_t s = 0; s < kStatusClasses; ++s) {
          route.requests[m][s] += r->requests[m * kStatusClasses + s].get();
        }
      }
      route.errors += r->errors.get();
      r->latency.addTo(route.latency);
      latest[i] = std::max(latest[i], r->last.get());
      route.sessionsOpened += r->sessionsOpened.get();
      route.sessionsEnded += r->sessionsEnded.get();
      for (std::size_t d = 0; d < 2; ++d) {
        route.messages[d] += r->messages[d].get();
        route.bytes[d] += r->bytes[d].get();
      }
    }
    counters.latency.addTo(out.latency);
    for (std::size_t p = 0; p < 2; ++p) {
      out.attempts[p] += counters.attempts[p].get();
      out.retries[p] += counters.retries[p].get();
      out.logLines[p] += counters.logLines[p].get();
      out.logBytes[p] += counters.logBytes[p].get();
    }
    for (std::size_t k = 0; k < kFailureKinds; ++k) out.failures[k] += counters.failures[k].get();
    out.cookieCaptures += counters.cookieCaptures.get();
    out.logFailures += counters.logFailures.get();
    for (std::size_t o = 0; o < kRegistrationOutcomes; ++o)
      out.registrations[o] += counters.registrations[o].get();
  });
  for (std::size_t i = 0; i < out.routes.size(); ++i) {
    if (latest[i] == 0) continue;
    out.routes[i].lastStatus = static_cast<int>(latest[i] & 1023);
    out.routes[i].lastAt = kEpoch + std::chrono::milliseconds(latest[i] >> 10);
  }
  return out;
}

pm::LatencyCounts readLatency() {
  pm::LatencyCounts out;
  blocks().forEach([&](const ThreadCounters& counters) { counters.latency.addTo(out); });
  return out;
}

}  // namespace gateway::proxy::metrics
