#include "admin_report.hpp"

#include <array>

#include "platform/text/json_writer.hpp"
#include "platform/text/prometheus_text.hpp"
#include "platform/text/time_format.hpp"

namespace gateway {
namespace {

namespace metrics = proxy::metrics;
using platform::metrics::PrometheusText;

constexpr std::array<std::string_view, metrics::kStatusClasses> kStatusClassNames = {"1xx", "2xx", "3xx",
                                                                                     "4xx", "5xx"};
constexpr std::array<std::string_view, 2> kProtocolNames = {"http", "websocket"};
constexpr std::array<std::string_view, 2> kDirectionNames = {"to_target", "to_client"};
constexpr std::array<std::string_view, 2> kLogLineNames = {"record", "access"};
constexpr std::array<std::string_view, metrics::kRegistrationOutcomes> kRegistrationNames = {
    "stored", "refused", "invalid"};

std::string_view sourceName(metrics::RouteSource source) {
  switch (source) {
    case metrics::RouteSource::seeded: return "seeded";
    case metrics::RouteSource::registered: return "registered";
    default: return "shared";
  }
}

struct JarSize {
  std::uint64_t domains = 0;
  std::uint64_t cookies = 0;
  std::uint64_t bytes = 0;
};

JarSize jarSize(const proxy::CookieDomains& jar) {
  JarSize size;
  for (const auto& [domain, cookies] : jar) {
    ++size.domains;
    if (!cookies) continue;
    for (const auto& [name, item] : *cookies) {
      ++size.cookies;
      size.bytes += item.KeyValue.size();
    }
  }
  return size;
}

double seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::uint64_t sessionsOpen(const metrics::Reading& reading) {
  std::uint64_t open = 0;
  for (const auto& route : reading.routes) open += route.sessionsOpen();
  return open;
}

}  // namespace

std::string shownTarget(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
  }
  const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(authority);
  rest.remove_prefix(authorityEnd);
  out.append(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  return out;
}

namespace {

// A family of one sample without labels.
template <class Value>
void single(PrometheusText& out, std::string_view name, std::string_view type, std::string_view help,
            Value value) {
  out.family(name, type, help);
  out.sample(name, {}, value);
}

// A family of one sample per value of `label`.
template <std::size_t N>
void byLabel(PrometheusText& out, std::string_view name, std::string_view help, std::string_view label,
             const std::array<std::string_view, N>& values, const std::array<std::uint64_t, N>& counts) {
  out.family(name, "counter", help);
  for (std::size_t i = 0; i < N; ++i) out.sample(name, {{label, values[i]}}, counts[i]);
}

// A family of one sample per route that `count` gives one for.
template <class Count>
void byRoute(PrometheusText& out, std::string_view name, std::string_view type, std::string_view help,
             const metrics::Reading& reading, Count count) {
  out.family(name, type, help);
  for (const auto& route : reading.routes) {
    if (std::optional<std::uint64_t> n = count(route))
      out.sample(name, {{"route", metrics::labelText(route)}}, *n);
  }
}

// The same for each direction of the WebSocket routes.
void byRouteAndDirection(PrometheusText& out, std::string_view name, std::string_view help,
                         const metrics::Reading& reading,
                         std::array<std::uint64_t, 2> metrics::RouteReading::*field) {
  out.family(name, "counter", help);
  for (const auto& route : reading.routes) {
    if (route.sessionsOpened == 0) continue;
    for (std::size_t d = 0; d < 2; ++d) {
      out.sample(name, {{"route", metrics::labelText(route)}, {"direction", kDirectionNames[d]}},
                 (route.*field)[d]);
    }
  }
}

}  // namespace

std::string metricsText(const AdminView& view) {
  const metrics::Reading& r = view.reading;
  PrometheusText out;
  out.family("route_gateway_build_info", "gauge", "The build that serves: always 1, its version as a label.");
  out.sample("route_gateway_build_info", {{"version", view.sources->version}}, std::uint64_t{1});

  out.family("route_gateway_requests_total", "counter",
             "Requests through the chain by route key (\"/other\": no route; \"/quorvel\": the health "
             "probe and registrations; \"/\": the empty key), method and status class.");
  for (const auto& route : r.routes) {
    for (std::size_t m = 0; m < metrics::kMethodClasses; ++m) {
      for (std::size_t s = 0; s < metrics::kStatusClasses; ++s) {
        if (route.requests[m][s] == 0) continue;
        out.sample("route_gateway_requests_total",
                   {{"route", metrics::labelText(route)},
                    {"method", metrics::methodClassName(static_cast<metrics::MethodClass>(m))},
                    {"status_class", kStatusClassNames[s]}},
                   route.requests[m][s]);
      }
    }
  }
  out.family("route_gateway_request_duration_seconds", "histogram",
             "Time from a request's head to the end of its exchange, by route key.");
  for (const auto& route : r.routes) {
    if (route.latency.total() == 0) continue;
    out.histogram("route_gateway_request_duration_seconds", {{"route", metrics::labelText(route)}},
                  route.latency);
  }
  using Route = metrics::RouteReading;
  using Count = std::optional<std::uint64_t>;
  byRoute(out, "route_gateway_route_errors_total", "counter",
          "Answers of status 5xx and WebSocket sessions that could not reach their target, by route key.", r,
          [](const Route& route) { return route.errors > 0 ? Count(route.errors) : std::nullopt; });

  byLabel(out, "route_gateway_forward_attempts_total",
          "Attempts to reach a target (HTTP requests sent, WebSocket dials), retries included.", "protocol",
          kProtocolNames, r.attempts);
  byLabel(out, "route_gateway_forward_retries_total",
          "Attempts made again after one failed at the operating-system level.", "protocol", kProtocolNames,
          r.retries);
  std::array<std::string_view, metrics::kFailureKinds> kinds;
  for (std::size_t k = 0; k < kinds.size(); ++k)
    kinds[k] = metrics::failureKindName(static_cast<metrics::FailureKind>(k));
  byLabel(out, "route_gateway_forward_failures_total", "Failed attempts to reach a target, by kind.", "kind",
          kinds, r.failures);

  auto ifSessions = [](auto count) {
    return
        [count](const Route& route) { return route.sessionsOpened > 0 ? Count(count(route)) : std::nullopt; };
  };
  byRoute(out, "route_gateway_websocket_sessions_open", "gauge",
          "WebSocket sessions relaying now, by route key.", r,
          ifSessions([](const Route& route) { return route.sessionsOpen(); }));
  byRoute(out, "route_gateway_websocket_sessions_total", "counter", "WebSocket sessions begun, by route key.",
          r, ifSessions([](const Route& route) { return route.sessionsOpened; }));
  byRouteAndDirection(out, "route_gateway_websocket_messages_total",
                      "WebSocket messages relayed, by route key and direction.", r, &Route::messages);
  byRouteAndDirection(out, "route_gateway_websocket_message_bytes_total",
                      "Payload bytes of the WebSocket messages relayed, by route key and direction.", r,
                      &Route::bytes);

  const JarSize jar = jarSize(view.jar);
  single(out, "route_gateway_cookie_captures_total", "counter",
         "Set-Cookie lines of back-end answers filed in the jar.", r.cookieCaptures);
  single(out, "route_gateway_cookie_saves_total", "counter", "Writes of the cookie file that succeeded.",
         view.cookieSaves);
  single(out, "route_gateway_cookie_save_failures_total", "counter", "Writes of the cookie file that failed.",
         view.cookieSaveFailures);
  single(out, "route_gateway_cookie_jar_cookies", "gauge", "Cookies in the jar.", jar.cookies);
  single(out, "route_gateway_cookie_jar_domains", "gauge", "Domains in the jar.", jar.domains);
  single(out, "route_gateway_cookie_jar_bytes", "gauge",
         "Bytes of the cookies in the jar (names and values).", jar.bytes);

  byLabel(out, "route_gateway_log_lines_total", "Lines written to the log: JSON records and access lines.",
          "kind", kLogLineNames, r.logLines);
  byLabel(out, "route_gateway_log_bytes_total", "Bytes written to the log, by kind of line.", "kind",
          kLogLineNames, r.logBytes);
  single(out, "route_gateway_log_write_failures_total", "counter",
         "Lines that could not be written to the log.", r.logFailures);
  single(out, "route_gateway_console_lines_dropped_total", "counter",
         "Lines for standard output or standard error dropped while the console took nothing.",
         view.consoleLinesDropped);

  const auto& c = view.connections;
  single(out, "route_gateway_connections_open", "gauge", "Client connections of the main port open now.",
         c.opened - c.closed);
  single(out, "route_gateway_connections_total", "counter", "Client connections of the main port accepted.",
         c.opened);
  byLabel(out, "route_gateway_evictions_total",
          "Client connections closed to make room when descriptors ran out: idle ones, and (when none was "
          "idle) ones in an incomplete head.",
          "wait", std::array<std::string_view, 2>{"idle", "head"},
          std::array<std::uint64_t, 2>{c.evictedIdle, c.evictedInHead});
  byLabel(
      out, "route_gateway_client_timeouts_total",
      "Waits on a client whose limit ran out: a request head (answered 408), an idle connection, a stalled "
      "request body.",
      "wait", std::array<std::string_view, 3>{"head", "idle", "body"},
      std::array<std::uint64_t, 3>{c.headTimeouts, c.idleTimeouts, c.bodyTimeouts});
  single(out, "route_gateway_refused_framings_total", "counter",
         "Requests refused for an ambiguous or broken body framing.", c.refusedFramings);
  byLabel(out, "route_gateway_registrations_total", "Module registrations, by outcome.", "outcome",
          kRegistrationNames, r.registrations);

  single(out, "route_gateway_process_start_time_seconds", "gauge",
         "When the process started, in seconds since 1970.", seconds(view.sources->started));
  single(out, "route_gateway_process_resident_memory_bytes", "gauge", "Resident memory of the process.",
         view.residentBytes);
  single(out, "route_gateway_process_open_fds", "gauge", "Descriptors the process holds open.",
         view.openDescriptors);
  single(out, "route_gateway_event_loops", "gauge", "Event loops serving, one thread each.",
         static_cast<std::uint64_t>(view.loops));
  return std::move(out).take();
}

namespace {

// An object of counts under `key`.
void counts(platform::json::Writer& w, std::string_view key,
            std::initializer_list<std::pair<std::string_view, std::uint64_t>> members) {
  w.key(key);
  w.beginObject();
  for (const auto& [name, n] : members) {
    w.key(name);
    w.number(n);
  }
  w.endObject();
}

void optionalNumber(platform::json::Writer& w, std::string_view key, std::optional<double> value) {
  w.key(key);
  if (value) {
    w.number(*value);
  } else {
    w.null();
  }
}

void route(platform::json::Writer& w, const AdminView& view, const metrics::RouteReading& route) {
  const AdminView::RouteExtra& extra = view.extras[route.label];
  w.beginObject();
  w.member("key", route.key);
  w.member("label", metrics::labelText(route));
  w.member("source", sourceName(route.source));
  w.key("since");
  if (route.source == metrics::RouteSource::shared) {
    w.null();
  } else {
    w.string(platform::rfc3339Local(route.noted));
  }
  w.member("http_target", extra.httpTarget);
  w.member("ws_target", extra.wsTarget);
  w.key("requests");
  w.number(route.requestCount());
  w.key("errors");
  w.number(route.errors);
  w.key("requests_by_status");
  w.beginObject();
  for (std::size_t s = 0; s < metrics::kStatusClasses; ++s) {
    std::uint64_t n = 0;
    for (const auto& byStatus : route.requests) n += byStatus[s];
    w.key(kStatusClassNames[s]);
    w.number(n);
  }
  w.endObject();
  w.key("recent_requests");
  w.number(extra.recentLatency.total());
  w.key("recent_errors");
  w.number(extra.recentErrors);
  auto toMs = [](std::optional<double> s) { return s ? std::optional<double>(*s * 1000) : std::nullopt; };
  optionalNumber(w, "p50_ms", toMs(extra.recentLatency.quantile(0.5)));
  optionalNumber(w, "p99_ms", toMs(extra.recentLatency.quantile(0.99)));
  w.key("last_status");
  if (route.lastStatus == 0) {
    w.null();
    w.key("seconds_since_last");
    w.null();
  } else {
    w.number(static_cast<std::int64_t>(route.lastStatus));
    w.key("seconds_since_last");
    w.number(std::chrono::duration<double>(view.steadyNow - route.lastAt).count());
  }
  w.key("sessions_open");
  w.number(route.sessionsOpen());
  w.key("sessions_total");
  w.number(route.sessionsOpened);
  for (std::size_t d = 0; d < 2; ++d) {
    w.key(std::string("messages_") + std::string(kDirectionNames[d]));
    w.number(route.messages[d]);
    w.key(std::string("bytes_") + std::string(kDirectionNames[d]));
    w.number(route.bytes[d]);
  }
  w.endObject();
}

}  // namespace

std::string statusJson(const AdminView& view) {
  const metrics::Reading& r = view.reading;
  const AdminSources& sources = *view.sources;
  platform::json::Writer w;
  w.beginObject();
  w.member("version", sources.version);
  w.member("started", platform::rfc3339Local(sources.started));
  w.key("uptime_seconds");
  w.number(std::chrono::duration<double>(view.now - sources.started).count());
  w.key("options");
  w.beginObject();
  w.key("port");
  w.number(sources.options.port);
  w.member("remoteHost", shownTarget(sources.options.remoteHost));
  w.member("httpProtocol", sources.options.httpProtocol);
  w.member("wsProtocol", sources.options.wsProtocol);
  w.endObject();
  w.key("admin_port");
  w.number(std::uint64_t{view.adminPort});

  w.key("routes");
  w.beginArray();
  // The keys first, in the order they came; the shared labels last.
  for (const auto& one : r.routes) {
    if (one.source != metrics::RouteSource::shared) route(w, view, one);
  }
  for (const auto& one : r.routes) {
    if (one.source == metrics::RouteSource::shared) route(w, view, one);
  }
  w.endArray();

  std::uint64_t requests = 0, errors = 0, sessionsTotal = 0;
  for (const auto& one : r.routes) {
    requests += one.requestCount();
    errors += one.errors;
    sessionsTotal += one.sessionsOpened;
  }
  counts(w, "totals", {{"requests", requests}, {"errors", errors}});

  w.key("forwarding");
  w.beginObject();
  for (std::size_t p = 0; p < 2; ++p) {
    w.key(std::string(kProtocolNames[p]) + "_attempts");
    w.number(r.attempts[p]);
    w.key(std::string(kProtocolNames[p]) + "_retries");
    w.number(r.retries[p]);
  }
  w.key("failures");
  w.beginObject();
  for (std::size_t k = 0; k < metrics::kFailureKinds; ++k) {
    w.key(metrics::failureKindName(static_cast<metrics::FailureKind>(k)));
    w.number(r.failures[k]);
  }
  w.endObject();
  w.endObject();

  counts(w, "sessions", {{"open", sessionsOpen(r)}, {"total", sessionsTotal}});

  const JarSize size = jarSize(view.jar);
  w.key("jar");
  w.beginObject();
  for (const auto& [key, n] : {std::pair<std::string_view, std::uint64_t>{"cookies", size.cookies},
                               {"bytes", size.bytes},
                               {"captures", r.cookieCaptures},
                               {"saves", view.cookieSaves},
                               {"save_failures", view.cookieSaveFailures}}) {
    w.key(key);
    w.number(n);
  }
  w.key("domains");
  w.beginArray();
  for (const auto& [domain, cookies] : view.jar) {
    w.beginObject();
    w.member("domain", domain);
    w.key("cookies");
    w.beginArray();
    if (cookies) {
      for (const auto& [name, item] : *cookies) {
        w.beginObject();
        w.member("name", name);
        w.key("size");
        w.number(static_cast<std::uint64_t>(item.KeyValue.size()));
        w.endObject();
      }
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.endObject();

  counts(w, "log",
         {{"records", r.logLines[0]},
          {"access_lines", r.logLines[1]},
          {"bytes", r.logBytes[0] + r.logBytes[1]},
          {"write_failures", r.logFailures},
          {"console_lines_dropped", view.consoleLinesDropped}});
  const auto& c = view.connections;
  counts(w, "connections",
         {{"open", c.opened - c.closed},
          {"total", c.opened},
          {"idle_evictions", c.evictedIdle},
          {"head_evictions", c.evictedInHead},
          {"head_timeouts", c.headTimeouts},
          {"idle_timeouts", c.idleTimeouts},
          {"body_timeouts", c.bodyTimeouts},
          {"refused_framings", c.refusedFramings}});
  counts(w, "registrations",
         {{kRegistrationNames[0], r.registrations[0]},
          {kRegistrationNames[1], r.registrations[1]},
          {kRegistrationNames[2], r.registrations[2]}});
  counts(w, "process",
         {{"resident_bytes", view.residentBytes},
          {"open_descriptors", view.openDescriptors},
          {"loops", static_cast<std::uint64_t>(view.loops)}});

  w.key("chart");
  w.beginObject();
  w.key("interval_seconds");
  w.number(std::uint64_t{1});
  w.key("requests_per_second");
  w.beginArray();
  for (double rps : view.chartRequestsPerSecond) w.number(rps);
  w.endArray();
  w.key("p99_ms");
  w.beginArray();
  for (const auto& p99 : view.chartP99Milliseconds) {
    if (p99) {
      w.number(*p99);
    } else {
      w.null();
    }
  }
  w.endArray();
  w.endObject();
  w.endObject();
  return std::move(w).take();
}

}  // namespace gateway
