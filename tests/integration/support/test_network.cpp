/*
 * Makes a second host from a network namespace and a veth pair by running ip commands in order,
 * and removes both on destruction. The first setup command that fails stores its text and output
 * as the error and ends the setup, so the object becomes usable only once the last step has
 * worked.
 */
#include "test_network.hpp"

#include <unistd.h>

namespace gateway_it {
namespace {

bool ok(const std::string& command, std::string& error) {
  CommandOutput out = runCommand(command + " 2>&1");
  if (out.exitStatus == 0) return true;
  error = command + ": " + out.output;
  return false;
}

}  // namespace

TestNetwork::TestNetwork() {
  // Names come from the process id, so one process can hold only one such network at a time.
  const std::string id = std::to_string(::getpid());
  namespace_ = "gwt" + id;
  link_ = "gwt" + id + "a";
  const std::string inner = "gwt" + id + "b";
  if (!ok("ip netns add " + namespace_, error_)) return;
  if (!ok("ip link add " + link_ + " type veth peer name " + inner, error_)) return;
  if (!ok("ip link set " + inner + " netns " + namespace_, error_)) return;
  // Test processes run side by side: each takes a /30 of its own.
  for (int k = 0; k < 64 && localAddress_.empty(); ++k) {
    // With pid 1000, k = 0 gives 1000 % 64 = 40 and base 160: .161 here, .162 in the namespace. If
    // this host already has an address in .160/30, k = 1 tries base 164.
    const int base = 4 * static_cast<int>((::getpid() + k) % 64);
    const std::string subnet = "198.51.100." + std::to_string(base);
    if (!runCommand("ip -4 -o addr show to " + subnet + "/30").output.empty()) continue;
    localAddress_ = "198.51.100." + std::to_string(base + 1);
    peerAddress_ = "198.51.100." + std::to_string(base + 2);
  }
  if (localAddress_.empty()) {
    error_ = "no free subnet for the test network";
    return;
  }
  const std::string in = "ip netns exec " + namespace_ + " ";
  if (!ok("ip addr add " + localAddress_ + "/30 dev " + link_, error_) ||
      !ok("ip link set " + link_ + " up", error_) ||
      !ok(in + "ip addr add " + peerAddress_ + "/30 dev " + inner, error_) ||
      !ok(in + "ip link set " + inner + " up", error_) || !ok(in + "ip link set lo up", error_)) {
    return;
  }
  usable_ = true;
}

TestNetwork::~TestNetwork() {
  // Deleting one end of the pair deletes both.
  runCommand("ip link del " + link_ + " 2>/dev/null");
  runCommand("ip netns del " + namespace_ + " 2>/dev/null");
}

CommandOutput TestNetwork::run(const std::string& command) const {
  return runCommand("ip netns exec " + namespace_ + " " + command);
}

}  // namespace gateway_it
