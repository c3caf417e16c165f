// Clients that hold the gateway's descriptors and memory: a request head that never
// completes is answered 408 and closed, and idle connections make room when the process
// runs out of descriptors, so that a new client is still served.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<Gateway> startGateway(GatewayOptions options = {}) {
  std::string error;
  auto gateway = Gateway::start(options, error);
  EXPECT_TRUE(gateway) << error;
  return gateway;
}

TEST(LimitsTest, RequestHeadThatNeverCompletesIsAnswered408AndClosed) {
  auto gateway = startGateway();
  ASSERT_TRUE(gateway);
  const int fd = connectLoopback(gateway->port());
  ASSERT_GE(fd, 0);
  // The head trickles in a byte at a time and never ends; the limit counts from its
  // first byte (60 s), not from the last.
  const std::string head = "GET /quorvel/health HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
  const auto until = Clock::now() + std::chrono::seconds(90);
  std::string answer;
  bool closed = false;
  for (std::size_t sent = 0; Clock::now() < until && !closed;) {
    if (sent < head.size()) {
      (void)::send(fd, head.data() + sent, 1, MSG_NOSIGNAL);
      ++sent;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
    } else {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
  EXPECT_TRUE(closed) << "the connection stayed open";
  expectHealthyAndStop(*gateway);
}

TEST(LimitsTest, IdleConnectionsMakeRoomWhenDescriptorsRunOut) {
  // A low limit keeps the test quick; the gateway raises its soft limit to the hard one.
  constexpr int kLimit = 128;
  GatewayOptions options;
  options.launcher = {"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit),
                      "--"};
  auto gateway = startGateway(options);
  ASSERT_TRUE(gateway);

  // Far more idle clients than the gateway has descriptors.
  std::vector<int> idle;
  for (int i = 0; i < 3 * kLimit; ++i) {
    const int fd = connectLoopback(gateway->port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // A new client is served all the same, more than once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        statusOf(exchange(gateway->port(), buildRequest("GET", "/quorvel/health", gateway->hostPort()))), 200)
        << "probe " << i;
  }
  for (int fd : idle) ::close(fd);
  expectHealthyAndStop(*gateway);
}

}  // namespace
}  // namespace gateway_it
