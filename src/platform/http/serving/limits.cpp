#include "platform/http/serving/limits.hpp"

#include <ctime>

#include "platform/http/serving/loop_state.hpp"

namespace platform::http::serving {

using boost::system::error_code;

Clock::time_point coarseNow() {
#ifdef _WIN32
  // The steady clock reads the performance counter, which costs no system call there.
  return Clock::now();
#else
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
#endif
}

std::chrono::milliseconds LoopState::limitOf(Phase phase) const {
  switch (phase) {
    case Phase::idle: return limits.idleTimeout;
    case Phase::head: return limits.headTimeout;
    default: return limits.bodyTimeout;
  }
}

void LoopState::expire(Conn& c) {
  Phase phase = c.phase;
  leave(c);
  c.expired = phase;
  if (phase == Phase::idle) {
    c.socket->close();
  } else {
    // The waiting coroutine answers (408 for a head) or ends the request itself.
    c.socket->cancel();
  }
}

void LoopState::expireWaits() {
  const Clock::time_point now = coarseNow();
  ConnList& warm = lists[slot(Phase::idle)];
  for (ConnList* list : {&cold, &warm, &lists[slot(Phase::head)], &lists[slot(Phase::body)]}) {
    // Compared as durations in milliseconds: a limit of years must not overflow a time point.
    while (list->first && std::chrono::duration_cast<std::chrono::milliseconds>(now - list->first->since) >=
                              limitOf(list->first->phase)) {
      timeouts[slot(list->first->phase)].add();
      expire(*list->first);
    }
  }
  while (warm.first && warm.first->since + coldAfter <= now) {
    Conn& c = *warm.first;
    warm.remove(c);
    c.cold = true;
    cold.pushBack(c);
    // Its read is cancelled; it gives its buffer back and waits without one.
    c.socket->cancel();
  }
}

// An idle connection ends as when its limit runs out; one in the middle of its head gets
// no answer, since an answer would hold the descriptor while it is written and the
// connection drained.
void LoopState::evictOldest(Phase kind, std::size_t count) {
  while (count-- > 0) {
    Conn* c = oldest(kind);
    if (c == nullptr) return;
    evictions[kind == Phase::idle ? 0 : 1].add();
    if (kind == Phase::idle) {
      expire(*c);
      continue;
    }
    leave(*c);
    c->evicted = true;
    c->socket->close();
  }
}

}  // namespace platform::http::serving
