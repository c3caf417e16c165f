// route-gateway: one HTTP and WebSocket endpoint for the components of a desktop
// automation client, routing each request by the first segment of its path.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "admin.hpp"
#include "command_line.hpp"
#include "dispatcher.hpp"
#include "logging.hpp"
#include "platform/log/console.hpp"
#include "platform/loop/event_loops.hpp"
#include "platform/files.hpp"
#include "platform/http/access_log.hpp"
#include "platform/http/mode.hpp"
#include "platform/http/server.hpp"
#include "platform/process.hpp"
#include "platform/text/text.hpp"
#include "proxy/cookie_store.hpp"
#include "proxy/http_proxy.hpp"
#include "proxy/metrics.hpp"
#include "proxy/ws_proxy.hpp"
#include "route_tables.hpp"
#include "version.hpp"

namespace {

using namespace gateway;
namespace http = platform::http;

// The gateway serves this machine alone unless the user opens it to the network: any
// host of a shared network could otherwise use the back-end session and the modules.
http::ListenScope listenScope() {
  const char* allow = std::getenv("GATEWAY_ALLOW_REMOTE");
  return allow && std::string_view(allow) == "1" ? http::ListenScope::everyInterface
                                                 : http::ListenScope::loopback;
}

void seed(proxy::RouteTable& table, const std::string& key, const std::string& scheme,
          const std::string& remoteHost) {
  table.store(key, proxy::ConfigMap{fmt::format("{}://{}", scheme, remoteHost), {}, {}});
  proxy::metrics::noteRoute(key, proxy::metrics::RouteSource::seeded);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::system_clock::now();
  platform::prepareProcess();
  // The back end's session survives restarts: the store is read before anything else.
  proxy::cookieMap.load();

  auto parsed = parseCommandLine(platform::commandLineArguments(argc, argv));
  if (!parsed.options) {
    platform::writeStderr(parsed.errorOutput);
    return parsed.exitStatus;
  }
  const CommandLine& options = *parsed.options;

  platform::EventLoops loops;
  http::Engine* engine = nullptr;
  http::Server server(loops.all(), [&engine](http::Request& request, http::ResponseWriter& writer) {
    return engine->serve(request, writer);
  });
  // The port is taken before the log is touched, so that a second instance started on a
  // busy port never empties the log of the one that serves.
  std::string listenError;
  if (server.listen(options.port, listenError, listenScope())) {
    http::debugPrintError("[ERROR] " + listenError);
    return 1;
  }

  auto logger = std::make_shared<JsonLineLogger>();
  // Unbounded unless asked: then the log switches to a fresh file at that size.
  std::optional<std::uint64_t> logBound;
  if (const char* bound = std::getenv("GATEWAY_LOG_MAX_SIZE"); bound && *bound) {
    logBound = logSizeBound(bound);
    if (!logBound) {
      platform::writeStderr(fmt::format(
          "log: GATEWAY_LOG_MAX_SIZE={} is not a size (bytes, or a number followed by K, M or G); the log is "
          "not bounded\n",
          platform::quote(bound)));
    }
  }
  logger->setOutput(platform::openLogFile("logs/route.log"), "logs/route.log", logBound);
  logger->Infof("%d, %s!\n", options.port, options.remoteHost, options.httpProtocol, options.wsProtocol);

  auto httpProxy = proxy::NewSimpleRpaHttpProxy({
      [](proxy::Options& o) { o.targetConfigMap = &httpConfigMap; },
      [logger](proxy::Options& o) { o.logger = logger; },
  });
  auto wsProxy = proxy::NewSimpleRpaWsProxy({
      [](proxy::Options& o) { o.targetConfigMap = &wsConfigMap; },
      [logger](proxy::Options& o) { o.logger = logger; },
  });

  auto chain = newGatewayEngine(
      ChainOutputs{
          .consoleAccess = platform::writeStdout,
          .consoleColor = http::consoleSupportsColor(),
          .logAccess = [logger](std::string_view line) { logger->writeRaw(line); },
          .faults = platform::writeStderr,
      },
      httpProxy, wsProxy);
  engine = chain.get();

  seed(httpConfigMap, "zov-server", options.httpProtocol, options.remoteHost);
  seed(wsConfigMap, "zov-server", options.wsProtocol, options.remoteHost);
  seed(httpConfigMap, "api", options.httpProtocol, options.remoteHost);
  seed(wsConfigMap, "api", options.wsProtocol, options.remoteHost);

  // The operator's window, only when asked for: without it nothing listens and nothing is
  // counted by route. A port that cannot be had costs the window, never the gateway.
  std::unique_ptr<AdminPort> admin;
  if (const char* adminPort = std::getenv("GATEWAY_ADMIN_PORT"); adminPort && *adminPort) {
    admin =
        std::make_unique<AdminPort>(loops, AdminSources{options, std::string(kVersion), started, &server});
    if (auto failure = admin->start(adminPort)) {
      platform::writeStderr(*failure);
      admin.reset();
    } else {
      admin->observe(*engine);
    }
  }

  http::debugPrint(
      "[WARNING] Every proxy is trusted: the client address in the access log is taken from "
      "X-Forwarded-For or X-Real-IP whatever the peer.");
  if (admin) http::debugPrint(fmt::format("Admin page and metrics on http://127.0.0.1:{}/", admin->port()));
  http::debugPrint(fmt::format("Listening and serving HTTP on :{}", options.port));
  // From here on a console that takes nothing (a pipe nobody reads, a terminal on hold)
  // costs lines, never a request's time.
  platform::keepConsoleFromWaiting("route-gateway");
  server.start();

  loops.run();
  return 0;
}
