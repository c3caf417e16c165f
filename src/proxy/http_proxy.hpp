#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/client.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/http/reverse_proxy.hpp"
#include "proxy/options.hpp"

namespace gateway::proxy {

// The key under which a request carries the base URL of its target to the rewrite hook.
inline constexpr std::string_view kTargetUrlKey = "targetURL";

// Points an outbound request at the target named by the inbound request's "targetURL"
// value: scheme and host from it, paths joined, queries merged, Host set to the target's
// host, trailing "/" trimmed. A target that does not parse leaves the outbound request
// without scheme or host (the transport then refuses it) and writes one record.
void rpaRewrite(Logger& logger, const platform::http::Request& inbound,
                platform::http::OutboundRequest& outbound);

// Forwards plain HTTP requests to the target that their route key names in its table.
class SimpleRpaHttpProxy {
 public:
  explicit SimpleRpaHttpProxy(Options options);
  // The engine's hooks hold this proxy's address: it stays where it was made.
  SimpleRpaHttpProxy(const SimpleRpaHttpProxy&) = delete;
  SimpleRpaHttpProxy& operator=(const SimpleRpaHttpProxy&) = delete;

  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                         platform::http::Request& request);

  // Writes "http: proxy error: %v" and sets the status 502; no body, no header of its own.
  void rpaErrorHandler(platform::http::ResponseWriter& writer, std::string_view error);

  const Options options;
  std::unique_ptr<platform::http::ReverseProxy> ReverseProxy;

 private:
  std::unique_ptr<platform::http::ReverseProxy> init();
  // What ServeHTTP hands over when it has answered itself.
  static boost::asio::awaitable<void> answered();
  // The 400 of a back-end target that does not parse, and then the forwarding all the
  // same (which the transport refuses).
  boost::asio::awaitable<void> answerInvalidUrlThenForward(platform::http::ResponseWriter& writer,
                                                           platform::http::Request& request);
};

std::shared_ptr<SimpleRpaHttpProxy> NewSimpleRpaHttpProxy(const std::vector<OptionFunc>& optionFuncs);

// The client transport every forwarding attempt goes through: a connection of its own,
// connect time-out 200 s, keep-alive 200 s, TLS handshake time-out 10 s, 1 s wait for
// "100 Continue".
std::shared_ptr<platform::http::RoundTripper> newInnerTransport();

}  // namespace gateway::proxy
