#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/failure.hpp"
#include "platform/websocket/connection.hpp"
#include "proxy/config_map.hpp"
#include "proxy/logger.hpp"
#include "proxy/metrics.hpp"

namespace gateway::proxy {

// Where the pumps of a session report. Each pump reports the failure that ended it, and
// its task reports when it is over; the session takes the first failure and then waits
// until both tasks are over. Nothing here ever waits for room.
class PumpReports {
 public:
  explicit PumpReports(boost::asio::any_io_executor executor);

  // The failure that ended a pump. Only the first is kept: nobody reads the other.
  void report(platform::net::Failure failure) noexcept;
  // The task of a pump is over and no longer touches the session.
  void ended() noexcept;

  // Waits for the first failure reported. A cancelled waiter throws.
  boost::asio::awaitable<platform::net::Failure> first();
  // Waits until the tasks of both pumps are over; cancellation does not cut it short. A
  // waiter whose task may have been cancelled turns throw_if_cancelled off first, or the
  // co_await of this throws before it begins.
  boost::asio::awaitable<void> bothEnded();

 private:
  std::optional<platform::net::Failure> first_;
  int ended_ = 0;
  boost::asio::steady_timer signal_;
};

// The two connections and the two hooks of one session. `user` holds the connection to the
// target and `backend` the client's: copyFromBackend carries the client's messages to the
// target, copyToBackend the target's to the client.
struct switchWsProtocolCopier {
  platform::websocket::MessageStream* user = nullptr;
  platform::websocket::MessageStream* backend = nullptr;
  WsMsgHandler wsClientMsgHandler;
  WsMsgHandler wsServiceMsgHandler;
  // Where the messages relayed are counted.
  metrics::RouteLabel route = metrics::kOtherRoutes;

  // Each reports the failure that ends it on `errc` once. The copier, the connections,
  // `context`, `errc` and `log` must outlive the returned task.
  boost::asio::awaitable<void> copyFromBackend(const RequestValues& context, PumpReports& reports,
                                               Logger& log) const;
  boost::asio::awaitable<void> copyToBackend(const RequestValues& context, PumpReports& reports,
                                             Logger& log) const;
};

// Starts copyFromBackend and copyToBackend as tasks of their own on `executor`; each
// reports ended() on `errc` when it is over. A pump that ends by an exception (a hook that
// threw, memory that ran out) is reported like one whose read or write failed, with the
// exception's text as the failure, after a record through Errorf:
// "error: copyFromBackend fault: %v" or "error: copyToBackend fault: %v".
void startPumps(const switchWsProtocolCopier& copier, const boost::asio::any_io_executor& executor,
                const RequestValues& context, PumpReports& reports, Logger& log);

// The UTF-8 bytes of "fs同步": client messages holding them are dropped.
inline constexpr std::string_view kDroppedClientMarker = "fs\xE5\x90\x8C\xE6\xAD\xA5";

}  // namespace gateway::proxy
