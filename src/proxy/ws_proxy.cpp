#include "proxy/ws_proxy.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "platform/awaitable.hpp"
#include "platform/log/console.hpp"
#include "platform/fault.hpp"
#include "platform/http/reverse_proxy.hpp"
#include "platform/websocket/handshake.hpp"
#include "proxy/cookie_relay.hpp"
#include "proxy/http_proxy.hpp"
#include "proxy/metrics.hpp"

namespace gateway::proxy {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace net = platform::net;
namespace ws = platform::websocket;
using platform::FormatArg;
using platform::kTuple;

std::string wrap(std::string_view format, std::string_view detail, std::string_view cause) {
  return platform::formatText(format, detail, FormatArg::error(std::string(cause)));
}

// The writer of an exchange whose connection went to a session that outlives it: the
// client's connection belongs to the session, and nothing more can be answered.
class HandedOverWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  http::Headers& trailers() override { return trailers_; }
  void writeHeader(int) override {}
  int status() const override { return 200; }
  bool written() const override { return true; }
  std::size_t bodySize() const override { return 0; }
  asio::awaitable<boost::system::error_code> write(std::string_view) override {
    co_return asio::error::not_connected;
  }
  asio::awaitable<boost::system::error_code> flush() override { co_return asio::error::not_connected; }
  std::optional<http::TakenOverConnection> takeOver() override { return std::nullopt; }
  bool takenOver() const override { return true; }
  void abandon() override {}

 private:
  http::Headers header_;
  http::Headers trailers_;
};

const RequestValues& noValues() {
  static const RequestValues none;
  return none;
}

// Closes the target's connection, then the client's, as a session ends.
void closeBoth(const switchWsProtocolCopier& copier) {
  copier.user->close();
  copier.backend->close();
}

// A session that outlives the exchange that set it up: it holds both connections and
// what the pumps need, and goes away by itself once both pumps are over.
class HandedOverSession final : public WsRelay::Owner {
 public:
  HandedOverSession(std::unique_ptr<ws::MessageStream> client, std::unique_ptr<ws::MessageStream> service,
                    WsMsgHandler clientHook, WsMsgHandler serviceHook, RequestValues context,
                    std::shared_ptr<Logger> log,
                    std::function<void(http::ResponseWriter&, std::string_view)> errorHandler,
                    metrics::RouteLabel route)
      : client_(std::move(client)),
        service_(std::move(service)),
        context_(clientHook || serviceHook ? std::make_unique<const RequestValues>(std::move(context))
                                           : nullptr),
        log_(std::move(log)),
        errorHandler_(std::move(errorHandler)),
        route_(route),
        relay_(switchWsProtocolCopier{service_.get(), client_.get(), std::move(clientHook),
                                      std::move(serviceHook), route},
               context_ ? *context_ : noValues(), *log_, *this) {}

  void start() {
    metrics::countSessionOpened(route_);
    relay_.start();
  }

  void firstFailure(const net::Failure& first) noexcept override {
    try {
      // The exchange is over: nothing more can be answered on it.
      thread_local HandedOverWriter writer;
      errorHandler_(writer, platform::formatText("error: End %w", FormatArg::error(first.text())));
    } catch (...) {
      platform::writeStderr(
          fmt::format("ws: panic in a session: {}\n", platform::faultText(std::current_exception())));
    }
    service_->close();
    client_->close();
  }

  void over() noexcept override {
    metrics::countSessionEnded(route_);
    // The client's connection goes last, and with it the exchange's access lines.
    delete this;
  }

 private:
  ~HandedOverSession() = default;

  std::unique_ptr<ws::MessageStream> client_;
  std::unique_ptr<ws::MessageStream> service_;
  // The request's values, for the hooks; none without hooks.
  std::unique_ptr<const RequestValues> context_;
  std::shared_ptr<Logger> log_;
  std::function<void(http::ResponseWriter&, std::string_view)> errorHandler_;
  metrics::RouteLabel route_;
  WsRelay relay_;
};

}  // namespace

void startSession(std::unique_ptr<ws::MessageStream> client, std::unique_ptr<ws::MessageStream> service,
                  WsMsgHandler clientHook, WsMsgHandler serviceHook, RequestValues context,
                  std::shared_ptr<Logger> log,
                  std::function<void(http::ResponseWriter& writer, std::string_view error)> errorHandler,
                  metrics::RouteLabel route) {
  auto* session = new HandedOverSession(std::move(client), std::move(service), std::move(clientHook),
                                        std::move(serviceHook), std::move(context), std::move(log),
                                        std::move(errorHandler), route);
  session->start();
}

void filterHandshakeHeaders(http::Headers& headers) {
  headers.remove({"Upgrade", "Connection", "Sec-Websocket-Key", "Sec-Websocket-Version",
                  "Sec-Websocket-Extensions", "Sec-Websocket-Protocol"});
}

asio::awaitable<void> WsReverseProxy::ServeHTTP(http::ResponseWriter& writer, http::Request& inbound,
                                                WsMsgHandler clientHook, WsMsgHandler serviceHook,
                                                metrics::RouteLabel route) const {
  // From the upgrade on every way out closes the client's connection (the destructor
  // does, on a fault too).
  std::unique_ptr<ws::MessageStream> client = co_await upgradeClient(writer, inbound);
  if (!client) co_return;
  std::unique_ptr<ws::MessageStream> service = co_await dialTarget(writer, inbound);
  if (!service) {
    metrics::countSessionFailed(route);
    client->close();
    co_return;
  }
  // The session outlives the exchange that set it up: the request's task returns now, and
  // with it everything the server and the chain held for the request, so that an idle
  // session costs little more than its two connections. The exchange's access lines wait
  // for the client's connection to end.
  RequestValues context = clientHook || serviceHook ? inbound.values : RequestValues();
  startSession(std::move(client), std::move(service), std::move(clientHook), std::move(serviceHook),
               std::move(context), Log, ErrorHandler, route);
}

asio::awaitable<std::unique_ptr<ws::MessageStream>> WsReverseProxy::upgradeClient(
    http::ResponseWriter& writer, http::Request& inbound) const {
  ws::UpgradeResult upgraded = co_await ws::upgrade(writer, inbound);
  if (!upgraded) {
    ErrorHandler(writer,
                 platform::formatText("error: Upgrade %w", FormatArg::error(upgraded.error().text())));
    co_return nullptr;
  }
  co_return std::move(*upgraded);
}

asio::awaitable<std::unique_ptr<ws::MessageStream>> WsReverseProxy::dialTarget(http::ResponseWriter& writer,
                                                                               http::Request& inbound) const {
  http::OutboundRequest outbound = http::makeOutboundRequest(inbound);
  HttpRewrite(inbound, outbound);
  filterHandshakeHeaders(outbound.headers);
  const std::string target = outbound.url.toString();

  std::optional<net::Failure> last;
  for (int attempt = 0; attempt < tryTime; ++attempt) {
    metrics::countAttempt(metrics::Protocol::websocket, attempt > 0);
    ws::ClientDialResult dialed = co_await ws::dial(target, outbound.headers);
    if (dialed) co_return std::move(*dialed);
    last = dialed.error();
    metrics::countFailure(*last);
    const std::string text = last->text();
    if (!last->osLevel()) {
      Log->Errorf("error: Dial %s error %w", target, FormatArg::error(text));
      break;
    }
    Log->Errorf("error: SyscallError %v -- %+v -- %v", FormatArg::error(last->syscallText()),
                FormatArg::error(text), FormatArg::error(text));
    asio::steady_timer pause(co_await asio::this_coro::executor, trySleepTime);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ErrorHandler(writer, wrap("error: Dial %s error %w", target, last->text()));
  co_return nullptr;
}

asio::awaitable<void> runSession(switchWsProtocolCopier copier, const RequestValues& context, Logger& log,
                                 const std::function<void(const net::Failure&)>& ended) {
  struct Waiting final : WsRelay::Owner {
    Waiting(const switchWsProtocolCopier& copier, const std::function<void(const net::Failure&)>& ended,
            const asio::any_io_executor& executor)
        : copier(copier), ended(ended), signal(executor, asio::steady_timer::time_point::max()) {}

    void firstFailure(const net::Failure& first) noexcept override {
      try {
        ended(first);
      } catch (...) {
        if (!fault) fault = std::current_exception();
      }
      closeBoth(copier);
    }
    void over() noexcept override {
      done = true;
      signal.cancel();
    }

    const switchWsProtocolCopier& copier;
    const std::function<void(const net::Failure&)>& ended;
    asio::steady_timer signal;
    std::exception_ptr fault;
    bool done = false;
  } waiting(copier, ended, co_await asio::this_coro::executor);

  WsRelay relay(copier, context, log, waiting);
  relay.start();
  // The pumps use the relay, the connections, `context` and `log` until they are over:
  // a cancelled wait ends the session as a pump's failure does, and waits for both
  // before it leaves.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!waiting.done) {
    if (!waiting.fault &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      waiting.fault = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
      closeBoth(copier);
    }
    co_await waiting.signal.async_wait(kTuple);
    waiting.signal.expires_at(asio::steady_timer::time_point::max());
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (waiting.fault) std::rethrow_exception(waiting.fault);
}

SimpleRpaWsProxy::SimpleRpaWsProxy(Options options) : options(std::move(options)) { WsReverseProxy = init(); }

std::shared_ptr<SimpleRpaWsProxy> NewSimpleRpaWsProxy(const std::vector<OptionFunc>& optionFuncs) {
  return std::make_shared<SimpleRpaWsProxy>(applyOptions(optionFuncs));
}

std::unique_ptr<proxy::WsReverseProxy> SimpleRpaWsProxy::init() {
  auto engine = std::make_unique<proxy::WsReverseProxy>();
  engine->HttpRewrite = [this](const http::Request& in, http::OutboundRequest& out) {
    rpaRewrite(*options.logger, in, out);
  };
  engine->Log = options.logger;
  engine->ErrorHandler = [this](http::ResponseWriter& w, std::string_view error) {
    rpaErrorHandler(w, error);
  };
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
  auto entry =
      options.targetConfigMap ? options.targetConfigMap->lookup(trimSlashes(routed.key)) : std::nullopt;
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
  co_await WsReverseProxy->ServeHTTP(writer, request, entry->WsClientMsgHandler, entry->WsServiceMsgHandler,
                                     metrics::routeLabel(trimSlashes(routed.key)));
}

void SimpleRpaWsProxy::rpaErrorHandler(http::ResponseWriter&, std::string_view error) {
  options.logger->Errorf("ws: proxy error: %v", FormatArg::error(std::string(error)));
}

}  // namespace gateway::proxy
