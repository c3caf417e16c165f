// The gateway's own counters: requests by route key, forwarding attempts and failures,
// WebSocket sessions and messages, cookie captures, log lines and registrations. Each
// count goes to the calling thread's block (platform/metrics.hpp), so counting costs a
// few plain increments and never makes two loops wait for each other; read() sums the
// blocks for the admin port.
//
// Route keys become label values that stay bounded: each key seeded or registered has
// its own (up to kMaxRegisteredKeys of them), the gateway's control endpoints share one,
// and every other request shares one more.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics.hpp"
#include "platform/net/failure.hpp"

namespace gateway::proxy::metrics {

using RouteLabel = std::uint32_t;
// Requests whose key no route has (or that match no route at all).
inline constexpr RouteLabel kOtherRoutes = 0;
// The health probe and registrations, whatever the tables hold.
inline constexpr RouteLabel kControlRoutes = 1;
// Keys with a label of their own (as many as the route tables hold), beyond which a key
// counts as one of the others.
inline constexpr std::size_t kMaxRegisteredKeys = 10'000;
inline constexpr std::size_t kMaxRouteLabels = 2 + kMaxRegisteredKeys;

// The label texts of the two shared labels: no route key holds a "/".
inline constexpr std::string_view kOtherRoutesText = "/other";
inline constexpr std::string_view kControlRoutesText = "/quorvel";

enum class RouteSource : std::uint8_t { shared, seeded, registered };

enum class MethodClass : std::uint8_t { get, head, post, put, patch, del, options, other };
inline constexpr std::size_t kMethodClasses = 8;
MethodClass methodClass(std::string_view method);
std::string_view methodClassName(MethodClass method);

// 1xx to 5xx; a status outside 100..599 counts as 5xx.
inline constexpr std::size_t kStatusClasses = 5;
std::size_t statusClass(int status);

enum class Protocol : std::uint8_t { http, websocket };
enum class Direction : std::uint8_t { toTarget, toClient };

// What made an attempt to reach a target fail.
enum class FailureKind : std::uint8_t { refused, reset, timeout, nameResolution, tls, url, other };
inline constexpr std::size_t kFailureKinds = 7;
std::string_view failureKindName(FailureKind kind);
// Nothing for a cancellation (the client left): that is no failure of the target.
std::optional<FailureKind> failureKind(const platform::net::Failure& failure);

enum class Registration : std::uint8_t { stored, refused, invalid };
inline constexpr std::size_t kRegistrationOutcomes = 3;

enum class LogLine : std::uint8_t { record, access };

// ---- route labels ---------------------------------------------------------------------

// Gives `key` a label of its own (when there is room left) and notes when and how it came
// into the tables; a key noted again keeps its label. Returns its label.
RouteLabel noteRoute(std::string_view key, RouteSource source);
// The label of a route key: its own, or kOtherRoutes.
RouteLabel routeLabel(std::string_view key);

// ---- counting, on any thread ----------------------------------------------------------

// One exchange through the chain, ended at `end`.
void countExchange(RouteLabel route, MethodClass method, int status, std::chrono::nanoseconds latency,
                   std::chrono::steady_clock::time_point end);
void countSessionOpened(RouteLabel route);
void countSessionEnded(RouteLabel route);
// A WebSocket session that could not reach its target: an error of its route.
void countSessionFailed(RouteLabel route);
void countMessage(RouteLabel route, Direction direction, std::size_t bytes);
// One attempt to reach a target; `retry` for every attempt after the first.
void countAttempt(Protocol protocol, bool retry);
void countFailure(const platform::net::Failure& failure);
void countCookieCaptures(std::size_t cookies);
void countLogLine(LogLine line, std::size_t bytes, bool written);
void countRegistration(Registration outcome);

// ---- reading --------------------------------------------------------------------------

struct RouteReading {
  RouteLabel label = kOtherRoutes;
  // The key as stored, or the shared label's text.
  std::string key;
  RouteSource source = RouteSource::shared;
  std::chrono::system_clock::time_point noted;
  // requests[method][status class]
  std::array<std::array<std::uint64_t, kStatusClasses>, kMethodClasses> requests{};
  // Answers of 5xx and sessions that could not reach their target.
  std::uint64_t errors = 0;
  platform::metrics::LatencyCounts latency;
  // The status of the latest exchange, and when it ended; 0 before the first.
  int lastStatus = 0;
  std::chrono::steady_clock::time_point lastAt;
  std::uint64_t sessionsOpened = 0;
  std::uint64_t sessionsEnded = 0;
  // [Direction]
  std::array<std::uint64_t, 2> messages{};
  std::array<std::uint64_t, 2> bytes{};

  std::uint64_t requestCount() const;
  std::uint64_t sessionsOpen() const {
    return sessionsOpened > sessionsEnded ? sessionsOpened - sessionsEnded : 0;
  }
};

struct Reading {
  // Indexed by label: the two shared labels first, then the keys in the order noted.
  std::vector<RouteReading> routes;
  // Every exchange, whatever its route.
  platform::metrics::LatencyCounts latency;
  // [Protocol]
  std::array<std::uint64_t, 2> attempts{};
  std::array<std::uint64_t, 2> retries{};
  std::array<std::uint64_t, kFailureKinds> failures{};
  std::uint64_t cookieCaptures = 0;
  // [LogLine]
  std::array<std::uint64_t, 2> logLines{};
  std::array<std::uint64_t, 2> logBytes{};
  std::uint64_t logFailures = 0;
  std::array<std::uint64_t, kRegistrationOutcomes> registrations{};
};

// Sums every thread's counts.
Reading read();
// Only Reading::latency, at a fraction of the cost.
platform::metrics::LatencyCounts readLatency();

// The label of a route as Prometheus and the admin page show it: the key, "/" for the
// empty key, the shared labels' texts.
std::string_view labelText(const RouteReading& route);

}  // namespace gateway::proxy::metrics
