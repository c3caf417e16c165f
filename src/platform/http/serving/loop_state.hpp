// The server's part of one loop: the connections it serves that wait on their clients,
// the tick that enforces the limits on those waits, and the loop's counts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "platform/http/server.hpp"
#include "platform/http/serving/limits.hpp"
#include "platform/loop/loop_tick.hpp"
#include "platform/metrics.hpp"

namespace platform::http::serving {

// Touched only on its loop's thread, except `oldestIdle` and `oldestHead`, which the
// acceptor reads from the first loop.
//
// A connection waiting for its next request keeps its read buffer for a moment, since a
// client that keeps its connection alive usually sends again soon; after that it goes
// cold, gives the buffer back and waits for readability alone, so that thousands of idle
// clients hold no buffers.
struct LoopState final : LoopTick::Sweeper, std::enable_shared_from_this<LoopState> {
  LoopState(boost::asio::io_context& ioc, const ServerLimits& limits);

  std::chrono::milliseconds limitOf(Phase phase) const;
  ConnList& listOf(const Conn& c) { return c.phase == Phase::idle && c.cold ? cold : lists[slot(c.phase)]; }

  // The connection begins to wait for `phase` (and stops waiting for any other).
  void enter(Conn& c, Phase phase);
  // It stops waiting.
  void leave(Conn& c);

  // The oldest of the connections that may be closed to make room (idle ones, the cold
  // before the warm, and incomplete heads) changes only with the first of its list.
  Conn* oldest(Phase kind);
  std::atomic<Clock::rep>* oldestSlot(Phase kind) {
    return kind == Phase::idle ? &oldestIdle : kind == Phase::head ? &oldestHead : nullptr;
  }
  void publishOldest(Phase kind);

  // Ends the wait of a connection whose limit ran out, or that is closed to make room.
  void expire(Conn& c);
  // Expires the connections whose limits ran out and lets idle ones go cold.
  void expireWaits();
  // Closes up to `count` of the oldest connections of `kind` (idle or head) at once, so
  // that their descriptors are free for new ones.
  void evictOldest(Phase kind, std::size_t count);

  bool empty() const {
    return cold.size == 0 &&
           std::all_of(std::begin(lists), std::end(lists), [](const ConnList& l) { return l.size == 0; });
  }

  // The loop's tick sweeps while any connection waits on its client; a limit is enforced
  // within one tick of running out, and no timer is touched per request.
  bool sweep() override;

  boost::asio::io_context& ioc;
  const ServerLimits limits;
  ConnList lists[kLimitedPhases];
  // Idle connections that went cold, oldest first.
  ConnList cold;
  std::chrono::milliseconds coldAfter;
  // When the oldest idle connection, and the oldest one in an incomplete head, began
  // waiting (ticks of the clock), kNoneWaiting when there is none.
  static constexpr Clock::rep kNoneWaiting = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> oldestIdle{kNoneWaiting};
  std::atomic<Clock::rep> oldestHead{kNoneWaiting};
  // Made with the loop state, so that the loop holds all it keeps open (its timer's
  // descriptors among it) from the start.
  LoopTick& tick;
  std::chrono::milliseconds tickPeriod;
  bool ticking = false;
  bool stopped = false;
  // For Server::stats(), written on this loop's thread only (a connection taken over
  // stays on its loop, so its end is counted there too). Timeouts by limited phase.
  metrics::OwnedCounter opened;
  metrics::OwnedCounter closed;
  // Idle, in a head.
  metrics::OwnedCounter evictions[2];
  metrics::OwnedCounter timeouts[kLimitedPhases];
  metrics::OwnedCounter refusedFramings;
};

// Registers a connection with its loop for as long as it is served.
class ConnRegistration {
 public:
  ConnRegistration(LoopState& loop, Conn& conn) : loop_(loop), conn_(conn) {}
  ~ConnRegistration() { loop_.leave(conn_); }
  ConnRegistration(const ConnRegistration&) = delete;
  ConnRegistration& operator=(const ConnRegistration&) = delete;

 private:
  LoopState& loop_;
  Conn& conn_;
};

// Reports a fault that escaped a coroutine of the server, on standard error.
void reportFault(std::string_view where, std::exception_ptr fault);

}  // namespace platform::http::serving
