/*
 * Tracks which connections wait on their clients. enter() and leave() move a connection between
 * the phase lists and publish the start of the oldest wait, while sweep() expires overdue waits
 * and reports whether any remain.
 */
#include "platform/http/serving/loop_state.hpp"

#include <fmt/format.h>

#include "platform/log/console.hpp"
#include "platform/fault.hpp"

namespace platform::http::serving {

namespace asio = boost::asio;
using namespace std::chrono_literals;

LoopState::LoopState(asio::io_context& ioc, const ServerLimits& limits)
    : ioc(ioc), limits(limits), tick(LoopTick::of(ioc.get_executor())) {
  auto shortest = std::min({limits.headTimeout, limits.idleTimeout, limits.bodyTimeout});
  // A shortest limit of 100 ms gives a 25 ms tick; 20 ms is raised to 10 ms, 30 s capped at 1 s.
  tickPeriod = std::clamp<std::chrono::milliseconds>(shortest / 4, 10ms, 1s);
  coldAfter = std::min<std::chrono::milliseconds>(1s, limits.idleTimeout / 2);
}

void LoopState::enter(Conn& c, Phase phase) {
  // Must come first: the old phase and cold flag select the list to unlink from.
  leave(c);
  c.phase = phase;
  c.cold = false;
  c.expired = Phase::busy;
  c.since = coarseNow();
  lists[slot(phase)].pushBack(c);
  if (c.prev == nullptr) publishOldest(phase);
  if (!ticking && !stopped) {
    ticking = true;
    tick.subscribe(shared_from_this(), tickPeriod);
  }
}

void LoopState::leave(Conn& c) {
  if (c.phase == Phase::busy) return;
  // Read before remove(), which clears prev.
  const bool wasOldest = c.prev == nullptr;
  listOf(c).remove(c);
  if (wasOldest) publishOldest(c.phase);
  c.phase = Phase::busy;
}

Conn* LoopState::oldest(Phase kind) {
  if (kind == Phase::idle) return cold.first ? cold.first : lists[slot(Phase::idle)].first;
  return kind == Phase::head ? lists[slot(Phase::head)].first : nullptr;
}

void LoopState::publishOldest(Phase kind) {
  if (std::atomic<Clock::rep>* published = oldestSlot(kind)) {
    const Conn* c = oldest(kind);
    published->store(c ? c->since.time_since_epoch().count() : kNoneWaiting, std::memory_order_relaxed);
  }
}

bool LoopState::sweep() {
  if (!stopped) expireWaits();
  // Once this is false, the next enter() subscribes again.
  ticking = !stopped && !empty();
  return ticking;
}

void reportFault(std::string_view where, std::exception_ptr fault) {
  writeStderr(fmt::format("http: panic {}: {}\n", where, faultText(fault)));
}

}  // namespace platform::http::serving
