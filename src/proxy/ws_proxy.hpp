#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "proxy/options.hpp"

namespace gateway::proxy {

// Answers WebSocket handshakes and bridges them to the target that their route key
// names in its table.
class SimpleRpaWsProxy {
 public:
  explicit SimpleRpaWsProxy(Options options);

  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                         platform::http::Request& request);

  // Writes "ws: proxy error: %v"; nothing goes to the client.
  void rpaErrorHandler(platform::http::ResponseWriter& writer, const platform::http::Request& request,
                       std::string_view error);

  const Options options;
};

std::shared_ptr<SimpleRpaWsProxy> NewSimpleRpaWsProxy(const std::vector<OptionFunc>& optionFuncs);

}  // namespace gateway::proxy
