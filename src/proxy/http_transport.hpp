#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/http/client.hpp"
#include "proxy/logger.hpp"

namespace gateway::proxy {

// Request bodies up to this size are kept in memory for re-sending; longer ones go to an
// unnamed temporary file.
inline constexpr std::size_t kBodyMemoryLimit = 1 << 20;

// Stands between the reverse-proxy engine and the HTTP client: gives each request an id
// that all its records carry, reads the body once (kept in memory, or in a temporary file
// when it is long) so that it can be sent again, sends the request up to `tryTime` times while attempts fail
// at the operating-system level (pausing `trySleepTime` after each), and removes the target's own
// cross-origin headers from the answer.
class SimpleRpaHttpProxyTransport final : public platform::http::RoundTripper {
 public:
  SimpleRpaHttpProxyTransport(std::shared_ptr<platform::http::RoundTripper> inner,
                              std::shared_ptr<Logger> logger, int tryTime,
                              std::chrono::milliseconds trySleepTime);

  boost::asio::awaitable<platform::http::RoundTripResult> RoundTrip(
      platform::http::OutboundRequest& request) override;

  std::shared_ptr<platform::http::RoundTripper> inner;
  std::shared_ptr<Logger> logger;
  int tryTime;
  std::chrono::milliseconds trySleepTime;
};

// "%d%03d": wall-clock milliseconds since 1970 and a draw from 0 to 999 of the
// process-wide generator.
std::string makeRequestId(std::int64_t unixMillis, int draw);
// The next draw of the process-wide generator (seeded once from a random value).
int drawRequestIdSuffix();

}  // namespace gateway::proxy
