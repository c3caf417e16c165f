#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "proxy/options.hpp"

namespace gateway::proxy {

// Forwards plain HTTP requests to the target that their route key names in its table.
class SimpleRpaHttpProxy {
 public:
  explicit SimpleRpaHttpProxy(Options options);

  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                         platform::http::Request& request);

  // Writes "http: proxy error: %v" and sets the status 502; no body, no header of its own.
  void rpaErrorHandler(platform::http::ResponseWriter& writer, const platform::http::Request& request,
                       std::string_view error);

  const Options options;
};

std::shared_ptr<SimpleRpaHttpProxy> NewSimpleRpaHttpProxy(const std::vector<OptionFunc>& optionFuncs);

}  // namespace gateway::proxy
