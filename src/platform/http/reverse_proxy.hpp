#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/access_log.hpp"
#include "platform/http/client.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::http {

// Forwards one request through a transport and streams the answer back. The caller
// supplies the rewrite hook that points the outbound request at its target, the
// transport, and the error hook that answers a failure.
class ReverseProxy {
 public:
  using RewriteHook = std::function<void(const Request& inbound, OutboundRequest& outbound)>;
  using ErrorHook = std::function<void(ResponseWriter& writer, std::string_view error)>;

  ReverseProxy(RewriteHook rewrite, std::shared_ptr<RoundTripper> transport, ErrorHook errorHandler,
               TextOutput errorLog);

  // Serves the request. A body that fails to copy after the answer has begun abandons
  // the answer by raising AbandonAnswer. When the client goes away, the work in flight is
  // cancelled.
  boost::asio::awaitable<void> serve(ResponseWriter& writer, Request& inbound);

 private:
  boost::asio::awaitable<void> forward(ResponseWriter& writer, Request& inbound);
  boost::asio::awaitable<void> switchProtocols(ResponseWriter& writer, ClientResponse& answer,
                                               const std::string& requested);

  RewriteHook rewrite_;
  std::shared_ptr<RoundTripper> transport_;
  ErrorHook errorHandler_;
  TextOutput errorLog_;
};

// The pieces of the engine that need no I/O.

// The protocol a request or answer asks to switch to: the first "Upgrade" value when a
// "Connection" value holds the token "upgrade", else empty.
std::string upgradeType(const Headers& headers);

// Removes the headers named by "Connection" and the standard hop-by-hop headers.
void removeHopByHopHeaders(Headers& headers);

// A query holding ";" or a malformed "%" escape is rebuilt from its well-formed pairs,
// sorted by key; any other query passes unchanged.
std::string cleanQuery(std::string_view rawQuery);

// The outbound copy of an inbound request: a URL of its own, headers that view the
// inbound request's until edited (so it must not outlive the inbound request), the body
// shared (none when the inbound request declares a length of 0).
OutboundRequest makeOutboundRequest(const Request& inbound);

// True when a Content-Type names the media type text/event-stream.
bool isEventStream(std::string_view contentType);

}  // namespace platform::http
