// The operator's window: a second listener, on the loopback interfaces only, that shows
// what the gateway does (a page, /status as JSON, /metrics for Prometheus) and routes
// nothing. It answers GET and HEAD from a loopback peer with a loopback Host and from no
// cross-origin page, and shows structure and totals, never a secret: route keys and
// targets, counts, sizes and latencies, cookie names and domains; never a cookie value,
// a header value, a query, a body or a payload.
//
//   gateway::AdminPort admin(loops, sources);
//   if (auto failure = admin.start(std::getenv("GATEWAY_ADMIN_PORT"))) ...;  // a notice
//   admin.observe(engine);                       // counts the main port's exchanges
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "platform/loop/event_loops.hpp"
#include "platform/http/engine.hpp"
#include "platform/http/server.hpp"

namespace gateway {

// What the admin port shows beside the counters, fixed at start-up.
struct AdminSources {
  CommandLine options;
  std::string version;
  std::chrono::system_clock::time_point started;
  // The main port's server, for its connection counts; it outlives the admin port.
  const platform::http::Server* server = nullptr;
};

// The value of GATEWAY_ADMIN_PORT as a port: decimal digits for 1 to 65535.
std::optional<unsigned short> adminPortNumber(std::string_view text);

class AdminPort {
 public:
  AdminPort(platform::EventLoops& loops, AdminSources sources);
  ~AdminPort();
  AdminPort(const AdminPort&) = delete;
  AdminPort& operator=(const AdminPort&) = delete;

  // Listens on 127.0.0.1 and ::1 at the port `portText` names and starts serving. Returns
  // the one-line notice for standard error when the text is no port or the port cannot
  // be had; nothing is served then.
  std::optional<std::string> start(std::string_view portText);
  unsigned short port() const;

  // Counts every exchange of `engine` by route from now on; the engine must not outlive
  // this.
  void observe(platform::http::Engine& engine);

  struct State;

 private:
  platform::http::Server server_;
  std::shared_ptr<State> state_;
};

// The admin page: one HTML document with its script and styles, no external assets.
std::string_view adminPage();

}  // namespace gateway
