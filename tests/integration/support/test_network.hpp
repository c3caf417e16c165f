// A test host of the test's own: a network namespace joined to this one by a veth pair on
// a small TEST-NET-2 subnet (this side .1, the namespace's side .2 of a /30). Tests that
// need a peer that is not on loopback reach the gateway from there; no address of the
// machine's own interfaces is ever used. Removed with the object.
#pragma once

#include <string>

#include "gateway_process.hpp"

namespace gateway_it {

class TestNetwork {
 public:
  TestNetwork();
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // False when namespaces cannot be made here (no privilege, no iproute2); error() says why.
  bool usable() const { return usable_; }
  const std::string& error() const { return error_; }

  // The address of this side of the link, where a gateway listening on every interface
  // is reached from the namespace.
  const std::string& localAddress() const { return localAddress_; }
  // The address of the host in the namespace.
  const std::string& peerAddress() const { return peerAddress_; }

  // Runs a shell command inside the namespace, e.g. curl; it must bound its own time.
  CommandOutput run(const std::string& command) const;

 private:
  std::string namespace_;
  std::string link_;
  std::string localAddress_;
  std::string peerAddress_;
  bool usable_ = false;
  std::string error_;
};

}  // namespace gateway_it
