#include "proxy/http_proxy.hpp"

#include "proxy/cookie_relay.hpp"

namespace gateway::proxy {
SimpleRpaHttpProxy::SimpleRpaHttpProxy(Options options) : options(std::move(options)) {}

std::shared_ptr<SimpleRpaHttpProxy> NewSimpleRpaHttpProxy(const std::vector<OptionFunc>& optionFuncs) {
  return std::make_shared<SimpleRpaHttpProxy>(applyOptions(optionFuncs));
}

boost::asio::awaitable<void> SimpleRpaHttpProxy::ServeHTTP(platform::http::ResponseWriter& writer,
                                                          platform::http::Request& request) {
  auto routed = options.targetRegexpFunc(request.path);
  if (routed.error) {
    rpaErrorHandler(writer, request, *routed.error);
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
  // Forwarding is not built yet: a known key is answered as an unreachable target.
  rpaErrorHandler(writer, request, "forwarding is not available yet");
}

void SimpleRpaHttpProxy::rpaErrorHandler(platform::http::ResponseWriter& writer,
                                         const platform::http::Request&, std::string_view error) {
  options.logger->Errorf("http: proxy error: %v", platform::FormatArg::error(std::string(error)));
  writer.writeHeader(502);
}

}  // namespace gateway::proxy
