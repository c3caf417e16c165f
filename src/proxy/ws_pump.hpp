#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "platform/net/failure.hpp"
#include "platform/websocket/connection.hpp"
#include "proxy/config_map.hpp"
#include "proxy/logger.hpp"

namespace gateway::proxy {

// Where each pump of a session reports the failure that ended it. It has room for both
// reports, so that no pump ever waits; the session takes the first.
class PumpReports {
 public:
  explicit PumpReports(boost::asio::any_io_executor executor);
  void report(platform::net::Failure failure);
  // Waits for the next report not yet taken.
  boost::asio::awaitable<platform::net::Failure> next();

 private:
  std::vector<platform::net::Failure> reports_;
  std::size_t taken_ = 0;
  boost::asio::steady_timer signal_;
};

// The two connections and the two hooks of one session. `user` holds the connection to the
// target and `backend` the client's: copyFromBackend carries the client's messages to the
// target, copyToBackend the target's to the client.
struct switchWsProtocolCopier {
  platform::websocket::Connection* user = nullptr;
  platform::websocket::Connection* backend = nullptr;
  WsMsgHandler wsClientMsgHandler;
  WsMsgHandler wsServiceMsgHandler;

  boost::asio::awaitable<void> copyFromBackend(const RequestValues& context, PumpReports& errc, Logger& log) const;
  boost::asio::awaitable<void> copyToBackend(const RequestValues& context, PumpReports& errc, Logger& log) const;
};

// The UTF-8 bytes of "fs同步": client messages holding them are dropped.
inline constexpr std::string_view kDroppedClientMarker = "fs\xE5\x90\x8C\xE6\xAD\xA5";

}  // namespace gateway::proxy
