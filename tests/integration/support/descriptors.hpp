// What a process holds open, for tests that check that the gateway leaks nothing after
// a session, a fault or a flood of connections.
#pragma once

#include <sys/types.h>

#include <string>

namespace gateway_it {

// The descriptors a process holds, and how many of them are TCP connections (sockets in
// any state but listening).
struct Descriptors {
  int total = 0;
  int connections = 0;
  // One "fd -> target" line per descriptor, for failure messages.
  std::string listing;
};

Descriptors descriptorsOf(pid_t pid);

// Waits (at most kDeadline) until `pid` holds no more than `limit` descriptors, and
// returns the last count seen.
Descriptors waitForDescriptorsAtMost(pid_t pid, int limit);

}  // namespace gateway_it
