// What a served connection waits for, and the lists that time those waits: a connection
// waiting on its client is a link in the list of its phase, and each list is in the
// order the connections entered it, which is the order their limits run out. So a sweep
// looks only at the first few links of each list, and nothing is touched per request but
// two links.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/net/loop_socket.hpp"

namespace platform::http::serving {

using Clock = std::chrono::steady_clock;

// A clock good to a few milliseconds that costs no system call: enough for limits of
// seconds, read several times per request.
Clock::time_point coarseNow();

// What a connection is waiting for. Only waits on the client have a limit; `busy` covers
// everything else (a handler at work, an answer being written).
enum class Phase { busy, idle, head, body };
inline constexpr std::size_t kLimitedPhases = 3;

inline std::size_t slot(Phase phase) { return static_cast<std::size_t>(phase) - 1; }

// One served connection as its loop sees it.
struct Conn {
  Conn* prev = nullptr;
  Conn* next = nullptr;
  Phase phase = Phase::busy;
  Clock::time_point since;
  net::LoopSocket* socket = nullptr;
  // Set when the limit of a phase ran out (that phase) or the connection was closed to
  // make room for others while idle (idle).
  Phase expired = Phase::busy;
  // Closed to make room for others while its request head was incomplete.
  bool evicted = false;
  // Idle for a while: its read buffer is given back and it waits without one.
  bool cold = false;
};

struct ConnList {
  Conn* first = nullptr;
  Conn* last = nullptr;
  std::size_t size = 0;

  void pushBack(Conn& c) {
    c.prev = last;
    c.next = nullptr;
    (last ? last->next : first) = &c;
    last = &c;
    ++size;
  }
  void remove(Conn& c) {
    (c.prev ? c.prev->next : first) = c.next;
    (c.next ? c.next->prev : last) = c.prev;
    c.prev = c.next = nullptr;
    --size;
  }
};

}  // namespace platform::http::serving
