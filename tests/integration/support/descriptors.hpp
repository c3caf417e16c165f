// What a process holds open, for tests that check that the gateway leaks nothing after
// a session, a fault or a flood of connections.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_target.hpp"

namespace gateway_it {

// The descriptors a process holds, and how many of them are TCP connections (sockets in
// any state but listening). Of the Windows executable under Wine, the sockets alone.
struct Descriptors {
  int total = 0;
  int connections = 0;
  // io_uring instances (one per event loop that waits on a ring).
  int rings = 0;
  // One "fd -> target" line per descriptor, for failure messages.
  std::string listing;
};

Descriptors descriptorsOf(pid_t pid);

// Waits (at most kDeadline) until `pid` holds no more than `limit` descriptors, and
// returns the last count seen.
Descriptors waitForDescriptorsAtMost(pid_t pid, int limit);
// Waits (at most kDeadline) until what `pid` holds is `enough`, and returns the last count
// seen.
Descriptors waitForDescriptors(pid_t pid, const std::function<bool(const Descriptors&)>& enough);

// The descriptors of `pid` open on files in `directory` (named or unlinked since), as
// "/proc/PID/fd/N" paths, through which they can still be examined.
std::vector<std::string> openFilesIn(pid_t pid, const std::string& directory);

// A gateway with a scripted back end (BackendGatewayTest) that, at the end of each test,
// still serves and holds no more descriptors than it did idle at the start.
class DescriptorCheckedTest : public BackendGatewayTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int idleDescriptors_ = 0;
};

}  // namespace gateway_it
