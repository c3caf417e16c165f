#include "proxy/ws_proxy.hpp"

#include "proxy/cookie_relay.hpp"

namespace gateway::proxy {

SimpleRpaWsProxy::SimpleRpaWsProxy(Options options) : options(std::move(options)) {}

std::shared_ptr<SimpleRpaWsProxy> NewSimpleRpaWsProxy(const std::vector<OptionFunc>& optionFuncs) {
  return std::make_shared<SimpleRpaWsProxy>(applyOptions(optionFuncs));
}

boost::asio::awaitable<void> SimpleRpaWsProxy::ServeHTTP(platform::http::ResponseWriter& writer,
                                                        platform::http::Request& request) {
  auto routed = options.targetRegexpFunc(request.path);
  if (routed.error) {
    rpaErrorHandler(writer, request,
                    platform::formatText("error: targetRegexpFunc %s error %w", request.path,
                                         platform::FormatArg::error(*routed.error)));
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
  } else if (options.defaultRewrite) {
    options.defaultRewrite(request);
  }
  // Bridging is not built yet: a known key is answered as an unreachable target.
  rpaErrorHandler(writer, request, "error: websocket forwarding is not available yet");
  writer.writeHeader(502);
}

void SimpleRpaWsProxy::rpaErrorHandler(platform::http::ResponseWriter&, const platform::http::Request&,
                                       std::string_view error) {
  options.logger->Errorf("ws: proxy error: %v", platform::FormatArg::error(std::string(error)));
}

}  // namespace gateway::proxy
