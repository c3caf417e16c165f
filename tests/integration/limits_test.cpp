// Clients that hold the gateway's descriptors and memory: a request head that never
// completes is answered 408 and closed, and when the process runs out of descriptors a
// few waiting connections make room (idle ones first, then incomplete heads), so that a
// new client is still served.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptors.hpp"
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

// A low limit keeps the tests quick; the gateway raises its soft limit to the hard one.
constexpr int kDescriptorLimit = 128;

GatewayOptions withFewDescriptors() {
  GatewayOptions options;
  const std::string limit = std::to_string(kDescriptorLimit);
  options.launcher = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"};
  // The undefined-behaviour sanitizer tests the memory behind a vtable pointer through a
  // pipe of its own: with no descriptor left it takes every object whose type it looks up
  // then for a bad one, and ends the process. Those checks are left out here, where the
  // gateway runs out of descriptors on purpose (the file is read from its working
  // directory).
  const char* sanitizerOptions = std::getenv("UBSAN_OPTIONS");
  options.environment = {"UBSAN_OPTIONS=" + std::string(sanitizerOptions ? sanitizerOptions : "") +
                         ":suppressions=ubsan-no-vptr.supp"};
  options.prepare = [](const std::string& dir) { std::ofstream(dir + "/ubsan-no-vptr.supp") << "vptr:*\n"; };
  return options;
}

// Whether the gateway has closed the connection: the end of the stream (or a reset) is
// waiting to be read.
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

TEST(LimitsTest, FewWaitingConnectionsMakeRoomForANewClientIdleOnesFirst) {
  // Each connection that holds a descriptor sends these bytes: nothing (idle) or the
  // first byte of a head that never completes. The older half is opened first.
  struct Holders {
    const char* name;
    std::string older;
    std::string newer;
    // Only connections of the newer half may be closed.
    bool onlyNewerClosed;
  };
  const Holders cases[] = {
      {"idle connections", "", "", false},
      {"one-byte heads", "G", "G", false},
      {"older heads and newer idle connections", "G", "", true},
  };
  for (const Holders& c : cases) {
    SCOPED_TRACE(c.name);
    auto gateway = startGateway(withFewDescriptors());
    ASSERT_TRUE(gateway);
    // Once it answers, everything it keeps open while idle is open.
    ASSERT_EQ(
        statusOf(exchange(gateway->port(), buildRequest("GET", "/quorvel/health", gateway->hostPort()))),
        200);
    const pid_t pid = gateway->process().pid();
    // The connections of the start-up check and of that answer may still be closing.
    const Descriptors idle = waitForDescriptors(pid, [](const Descriptors& d) { return d.connections == 0; });
    ASSERT_EQ(idle.connections, 0) << idle.listing;
    const int free = kDescriptorLimit - idle.total;
    ASSERT_GT(free, 8) << idle.listing;

    // Exactly as many connections as there are free descriptors, each taken by the
    // gateway before the next half comes, so that the newer ones are the younger.
    std::vector<int> holders;
    for (const std::string* bytes : {&c.older, &c.newer}) {
      for (int i = 0; i < free / 2 + (bytes == &c.newer ? free % 2 : 0); ++i) {
        const int fd = connectLoopback(gateway->port());
        ASSERT_GE(fd, 0);
        if (!bytes->empty()) {
          ASSERT_EQ(::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL), ssize_t(bytes->size()));
        }
        holders.push_back(fd);
      }
      const int held = idle.total + static_cast<int>(holders.size());
      const Descriptors d = waitForDescriptors(pid, [held](const Descriptors& d) { return d.total >= held; });
      ASSERT_EQ(d.total, held) << idle.listing << "\n----\n" << d.listing;
    }

    // A new client is answered at once, not when the heads run out of time (60 s).
    HttpConnection probe(gateway->port(), "127.0.0.1", 15s);
    ASSERT_TRUE(probe.connected()) << probe.error();
    ASSERT_TRUE(probe.send(buildRequest("GET", "/quorvel/health", gateway->hostPort())));
    EXPECT_EQ(statusOf(probe.read()), 200) << probe.error();

    // Only about as many connections as it took were closed, not all of them.
    int closedOlder = 0;
    int closedNewer = 0;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (closedByPeer(holders[i])) ++(i < static_cast<std::size_t>(free / 2) ? closedOlder : closedNewer);
    }
    EXPECT_GE(closedOlder + closedNewer, 1);
    EXPECT_LE(closedOlder + closedNewer, 4) << "of " << holders.size();
    if (c.onlyNewerClosed) {
      EXPECT_EQ(closedOlder, 0);
    }
    for (int fd : holders) ::close(fd);
    expectHealthyAndStop(*gateway);
  }
}

TEST(LimitsTest, IdleConnectionsMakeRoomWhenDescriptorsRunOut) {
  auto gateway = startGateway(withFewDescriptors());
  ASSERT_TRUE(gateway);

  // Far more idle clients than the gateway has descriptors.
  std::vector<int> idle;
  for (int i = 0; i < 3 * kDescriptorLimit; ++i) {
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
