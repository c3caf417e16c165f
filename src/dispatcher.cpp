#include "dispatcher.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "cors.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/recovery.hpp"
#include "platform/net/address.hpp"
#include "platform/text/json_writer.hpp"
#include "proxy/cookie_relay.hpp"
#include "proxy/metrics.hpp"
#include "registry_req.hpp"
#include "route_tables.hpp"

namespace gateway {
namespace {

using platform::http::Context;

std::string statusOk() { return R"({"status":"OK"})"; }

std::string message(std::string_view text) {
  std::string out = R"({"msg":)";
  // Error texts may hold quotes, so they are escaped; the call also adds the surrounding quotes.
  platform::json::appendEscapedString(out, text);
  out.push_back('}');
  return out;
}

// A failed write is recorded in ctx.errors and aborts the chain, but the caller is not told, so
// callers return right after it.
boost::asio::awaitable<void> answerJson(Context& ctx, int status, std::string body) {
  auto& header = ctx.writer.header();
  if (!header.has("Content-Type")) header.set("Content-Type", "application/json; charset=utf-8");
  ctx.writer.writeHeader(status);
  if (auto ec = co_await ctx.writer.write(body)) {
    ctx.errors.push_back(ec.message());
    ctx.abort();
  }
}

// Reads the body up to the registration limit. Returns an error text, or nothing.
boost::asio::awaitable<std::optional<std::string>> readRegistrationBody(Context& ctx, std::string& body) {
  char chunk[8192];
  for (;;) {
    auto [ec, n] = co_await ctx.request.body->readSome(chunk);
    // Bytes are kept before the error is looked at, since a read may bring both. The limit comes
    // before the end-of-body test, so an oversized last piece is still refused; a body of exactly
    // the limit passes.
    body.append(chunk, n);
    if (body.size() > kMaxRegistrationBody) co_return std::string("http: request body too large");
    if (ec == boost::asio::error::eof) co_return std::nullopt;
    if (ec) co_return ec.message();
  }
}

static_assert(proxy::metrics::kMaxRegisteredKeys >= kMaxRouteKeys, "every key the tables hold has a label");

// Answers a registration; returns how it went.
boost::asio::awaitable<proxy::metrics::Registration> registerModule(Context& ctx) {
  using proxy::metrics::Registration;
  // Modules are local processes and send no Origin: a remote peer, or a page of another
  // site in the user's browser, must not be able to re-route a key.
  if (!isLoopbackPeer(ctx.request.remoteAddr)) {
    co_await answerJson(ctx, 403, message("registration is accepted from this machine only"));
    co_return Registration::refused;
  }
  if (isCrossOrigin(ctx.request)) {
    co_await answerJson(ctx, 403, message("registration is not accepted from a cross-origin page"));
    co_return Registration::refused;
  }
  // A page whose host name its author re-points at 127.0.0.1 arrives from loopback and
  // is same-origin with itself; only its Host still names the page's site. Modules always
  // address the gateway by a loopback name.
  if (!isLoopbackHost(ctx.request.host)) {
    co_await answerJson(ctx, 403, message("registration is accepted only for a loopback Host"));
    co_return Registration::refused;
  }
  std::string body;
  if (auto failure = co_await readRegistrationBody(ctx, body)) {
    co_await answerJson(ctx, 400, message(*failure));
    co_return Registration::invalid;
  }
  auto read = readRegistryReq(body);
  if (!read) {
    co_await answerJson(ctx, 400, message(read.error()));
    co_return Registration::invalid;
  }
  const RegistryReq& req = *read;
  if (!isValidPort(req.Port)) {
    co_await answerJson(ctx, 400, message("port is not valid: it must be a number from 1 to 65535"));
    co_return Registration::invalid;
  }
  switch (storeRoutes(req.ModuleName, proxy::ConfigMap{"http://127.0.0.1:" + req.Port, {}, {}},
                      proxy::ConfigMap{"ws://127.0.0.1:" + req.Port, {}, {}})) {
    case RouteStore::stored:
      proxy::metrics::noteRoute(req.ModuleName, proxy::metrics::RouteSource::registered);
      co_await answerJson(ctx, 200, statusOk());
      co_return Registration::stored;
    case RouteStore::keyTooLong:
      co_await answerJson(
          ctx, 400, message(fmt::format("module_name is too long: at most {} bytes", kMaxRouteKeyLength)));
      co_return Registration::invalid;
    case RouteStore::tooManyKeys:
      co_await answerJson(ctx, 400,
                          message(fmt::format("too many modules: at most {} route keys", kMaxRouteKeys)));
      co_return Registration::refused;
  }
  co_return Registration::invalid;
}

boost::asio::awaitable<void> countedRegistration(Context& ctx) {
  proxy::metrics::countRegistration(co_await registerModule(ctx));
}

bool asksForWebSocket(const platform::http::Request& request) {
  std::string_view upgrade = request.headers.get("Upgrade");
  // The whole value must match, in any case: "WebSocket" does, a list such as "websocket, h2c"
  // does not.
  return platform::http::equalsIgnoreCase(upgrade, "websocket");
}

}  // namespace

bool isControlPath(std::string_view path) {
  return path.starts_with("/quorvel/health") || path.starts_with("/quorvel/registry");
}

bool isLoopbackPeer(std::string_view remoteAddr) {
  // Cutting at the last colon turns "[::1]:5000" into "[::1]", and the next step strips the
  // brackets. Without a colon the whole text is kept.
  std::string_view host = remoteAddr.substr(0, remoteAddr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::optional<boost::asio::ip::address> address = platform::net::parseAddress(host);
  return address && platform::net::unmapV4(*address).is_loopback();
}

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // "[::1]:8003" splits into name "::1" and port "8003". After the bracket only a colon may
  // follow, so "[::1]x" is refused.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // An absent or empty port passes, and its range is not checked.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (platform::http::equalsIgnoreCase(name, "localhost")) return true;
  // Only the plain forms: a dotted quad for IPv4, a bracketed literal for IPv6.
  std::optional<boost::asio::ip::address> address = platform::net::parseAddress(name);
  return address && address->is_v6() == host.starts_with('[') && address->is_loopback();
}

platform::http::HandlerFunc dispatchRequest(std::shared_ptr<proxy::SimpleRpaHttpProxy> httpProxy,
                                            std::shared_ptr<proxy::SimpleRpaWsProxy> wsProxy) {
  // Not a coroutine of its own: it hands over the one of the path it chooses.
  return [httpProxy, wsProxy](Context& ctx) -> boost::asio::awaitable<void> {
    const std::string& path = ctx.request.path;
    if (path.starts_with("/quorvel/health")) return answerJson(ctx, 200, statusOk());
    if (path.starts_with("/quorvel/registry")) return countedRegistration(ctx);
    if (asksForWebSocket(ctx.request)) return wsProxy->ServeHTTP(ctx.writer, ctx.request);
    return httpProxy->ServeHTTP(ctx.writer, ctx.request);
  };
}

std::unique_ptr<platform::http::Engine> newGatewayEngine(const ChainOutputs& outputs,
                                                         std::shared_ptr<proxy::SimpleRpaHttpProxy> httpProxy,
                                                         std::shared_ptr<proxy::SimpleRpaWsProxy> wsProxy) {
  namespace http = platform::http;
  auto chain = std::make_unique<http::Engine>(http::HandlersChain{
      http::accessLogStage(outputs.consoleAccess, outputs.consoleColor),
      http::recoveryStage(outputs.faults),
  });
  chain->use(http::recoveryStage(outputs.faults));
  chain->use(http::accessLogStage(outputs.logAccess, false));
  chain->use(http::Stage{privateNetworkMiddleware, {}, {}});
  chain->use(crossOriginMiddleware(CrossOriginSettings{}));
  chain->use(proxy::CookieMiddleware());

  auto dispatch = dispatchRequest(std::move(httpProxy), std::move(wsProxy));
  for (const char* method :
       {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    chain->handle(method, "/*path", dispatch, "gateway::dispatchRequest");
  }
  return chain;
}

}  // namespace gateway
