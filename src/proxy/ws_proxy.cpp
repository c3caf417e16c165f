#include "proxy/ws_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/reverse_proxy.hpp"
#include "platform/websocket/handshake.hpp"
#include "proxy/cookie_relay.hpp"
#include "proxy/http_proxy.hpp"
#include "proxy/ws_pump.hpp"

namespace gateway::proxy {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::FormatArg;

std::string wrap(std::string_view format, std::string_view detail, std::string_view cause) {
  return platform::formatText(format, detail, FormatArg::error(std::string(cause)));
}

}  // namespace

void filterHandshakeHeaders(http::Headers& headers) {
  for (auto name : {"Upgrade", "Connection", "Sec-Websocket-Key", "Sec-Websocket-Version",
                    "Sec-Websocket-Extensions", "Sec-Websocket-Protocol"}) {
    headers.remove(name);
  }
}

asio::awaitable<void> WsReverseProxy::ServeHTTP(http::ResponseWriter& writer, http::Request& inbound,
                                                WsMsgHandler clientHook, WsMsgHandler serviceHook) const {
  auto upgraded = co_await platform::websocket::upgrade(writer, inbound);
  if (!upgraded.connection) {
    ErrorHandler(writer, platform::formatText("error: Upgrade %w", FormatArg::error(upgraded.failure->message)));
    co_return;
  }
  // From here on every way out closes the client's connection (the destructor does, on
  // a fault too).
  std::unique_ptr<platform::websocket::Connection> client = std::move(upgraded.connection);

  http::OutboundRequest outbound = http::makeOutboundRequest(inbound);
  HttpRewrite(inbound, outbound);
  filterHandshakeHeaders(outbound.headers);
  const std::string target = outbound.url.toString();

  std::unique_ptr<platform::websocket::Connection> service;
  std::optional<platform::net::Failure> last;
  for (int attempt = 0; attempt < tryTime && !service; ++attempt) {
    auto dialed = co_await platform::websocket::dial(target, outbound.headers);
    if (dialed.connection) {
      service = std::move(dialed.connection);
      break;
    }
    last = std::move(dialed.failure);
    if (!last->osLevel()) {
      Log->Errorf("error: Dial %s error %w", target, FormatArg::error(last->message));
      break;
    }
    Log->Errorf("error: SyscallError %v -- %+v -- %v", FormatArg::error(last->syscall->text()),
                FormatArg::error(last->message), FormatArg::error(last->message));
    asio::steady_timer pause(co_await asio::this_coro::executor, trySleepTime);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!service) {
    ErrorHandler(writer, wrap("error: Dial %s error %w", target, last->message));
    client->close();
    co_return;
  }

  auto executor = co_await asio::this_coro::executor;
  PumpReports errc(executor);
  switchWsProtocolCopier copier{service.get(), client.get(), std::move(clientHook), std::move(serviceHook)};
  const RequestValues& context = inbound.values;
  Logger& log = *Log;
  asio::co_spawn(executor, copier.copyFromBackend(context, errc, log), asio::detached);
  asio::co_spawn(executor, copier.copyToBackend(context, errc, log), asio::detached);
  platform::net::Failure first = co_await errc.next();
  ErrorHandler(writer, platform::formatText("error: End %w", FormatArg::error(first.message)));
  service->close();
  client->close();
  // The other pump now fails on its closed connection; its report is not used, but the
  // session's objects must outlive it.
  co_await errc.next();
}

SimpleRpaWsProxy::SimpleRpaWsProxy(Options options) : options(std::move(options)) { wsReverseProxy = init(); }

std::shared_ptr<SimpleRpaWsProxy> NewSimpleRpaWsProxy(const std::vector<OptionFunc>& optionFuncs) {
  return std::make_shared<SimpleRpaWsProxy>(applyOptions(optionFuncs));
}

std::unique_ptr<WsReverseProxy> SimpleRpaWsProxy::init() {
  auto engine = std::make_unique<WsReverseProxy>();
  engine->HttpRewrite = [this](const http::Request& in, http::OutboundRequest& out) {
    rpaRewrite(*options.logger, in, out);
  };
  engine->Log = options.logger;
  engine->ErrorHandler = [this](http::ResponseWriter& w, std::string_view error) { rpaErrorHandler(w, error); };
  engine->tryTime = 3;
  engine->trySleepTime = std::chrono::milliseconds(500);
  return engine;
}

asio::awaitable<void> SimpleRpaWsProxy::ServeHTTP(http::ResponseWriter& writer, http::Request& request) {
  auto routed = options.targetRegexpFunc(request.path);
  if (routed.error) {
    rpaErrorHandler(writer, wrap("error: targetRegexpFunc %s error %w", request.path, *routed.error));
    co_return;
  }
  auto entry = options.targetConfigMap ? options.targetConfigMap->lookup(trimSlashes(routed.key))
                                       : std::nullopt;
  if (!entry) {
    writer.writeHeader(404);
    co_return;
  }
  if (isBackendKey(routed.key)) {
    co_await AddCookie(entry->ProxyUrl, writer, request);
    // The target URL did not parse and the client has its 400 answer: nothing to bridge.
    if (writer.written()) co_return;
  } else if (options.defaultRewrite) {
    options.defaultRewrite(request);
  }
  request.values.insert_or_assign(std::string(kTargetUrlKey), entry->ProxyUrl);
  co_await wsReverseProxy->ServeHTTP(writer, request, entry->WsClientMsgHandler, entry->WsServiceMsgHandler);
}

void SimpleRpaWsProxy::rpaErrorHandler(http::ResponseWriter&, std::string_view error) {
  options.logger->Errorf("ws: proxy error: %v", FormatArg::error(std::string(error)));
}

}  // namespace gateway::proxy
