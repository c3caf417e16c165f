#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/client.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/net/failure.hpp"
#include "platform/websocket/connection.hpp"
#include "proxy/metrics.hpp"
#include "proxy/options.hpp"
#include "proxy/ws_pump.hpp"

namespace gateway::proxy {

// The engine of the WebSocket proxy: answers the client's handshake itself, dials the
// target (again while attempts fail at the operating-system level), then relays whole
// messages both ways until either side fails.
struct WsReverseProxy {
  std::function<void(const platform::http::Request& inbound, platform::http::OutboundRequest& outbound)>
      HttpRewrite;
  std::shared_ptr<Logger> Log;
  std::function<void(platform::http::ResponseWriter& writer, std::string_view error)> ErrorHandler;
  int tryTime = 3;
  std::chrono::milliseconds trySleepTime{500};

  // The session's counts go to `route`.
  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                         platform::http::Request& inbound, WsMsgHandler clientHook,
                                         WsMsgHandler serviceHook,
                                         metrics::RouteLabel route = metrics::kOtherRoutes) const;

 private:
  // Each holds its own state only while it runs, so that none of it stays with the
  // session for as long as the session lasts.
  boost::asio::awaitable<std::unique_ptr<platform::websocket::MessageStream>> upgradeClient(
      platform::http::ResponseWriter& writer, platform::http::Request& inbound) const;
  boost::asio::awaitable<std::unique_ptr<platform::websocket::MessageStream>> dialTarget(
      platform::http::ResponseWriter& writer, platform::http::Request& inbound) const;
};

// One session between two standing connections (`copier.user` the target's,
// `copier.backend` the client's), run as a coroutine that waits for it: starts both
// pumps, hands the first failure to `ended`, closes the target's connection and then the
// client's, and returns once both pumps are over. A cancelled wait, or an exception from
// `ended`, ends the session the same way before it is passed on: the pumps never outlive
// what they use. (The proxy's own sessions run the same pumps without a coroutine that
// waits: they go away by themselves.)
boost::asio::awaitable<void> runSession(switchWsProtocolCopier copier, const RequestValues& context,
                                        Logger& log,
                                        const std::function<void(const platform::net::Failure&)>& ended);

// Starts a session between the client's connection and the target's that outlives its
// caller, as the proxy runs them: the first failure goes to `errorHandler` as
// "error: End %w", both connections are closed (the target's first), and the session
// goes away, with both connections, once both pumps are over. Its counts go to `route`.
void startSession(
    std::unique_ptr<platform::websocket::MessageStream> client,
    std::unique_ptr<platform::websocket::MessageStream> service, WsMsgHandler clientHook,
    WsMsgHandler serviceHook, RequestValues context, std::shared_ptr<Logger> log,
    std::function<void(platform::http::ResponseWriter& writer, std::string_view error)> errorHandler,
    metrics::RouteLabel route = metrics::kOtherRoutes);

// Routes WebSocket handshakes by their route key in its table and hands them to its engine.
class SimpleRpaWsProxy {
 public:
  explicit SimpleRpaWsProxy(Options options);
  // The engine's hooks hold this proxy's address: it stays where it was made.
  SimpleRpaWsProxy(const SimpleRpaWsProxy&) = delete;
  SimpleRpaWsProxy& operator=(const SimpleRpaWsProxy&) = delete;

  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                         platform::http::Request& request);

  // Writes "ws: proxy error: %v"; nothing goes to the client.
  void rpaErrorHandler(platform::http::ResponseWriter& writer, std::string_view error);

  const Options options;
  std::unique_ptr<proxy::WsReverseProxy> WsReverseProxy;

 private:
  std::unique_ptr<proxy::WsReverseProxy> init();
};

std::shared_ptr<SimpleRpaWsProxy> NewSimpleRpaWsProxy(const std::vector<OptionFunc>& optionFuncs);

// Removes the client's handshake headers (any letter case) before the target is dialled.
void filterHandshakeHeaders(platform::http::Headers& headers);

}  // namespace gateway::proxy
