// What a target or a client can do wrong: each case checks that the gateway answers what
// it can, goes on serving other requests, and holds no more descriptors afterwards than
// before (checked at the end of every test).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptors.hpp"
#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"
#include "support/ws_peer.hpp"

namespace gateway_it {
namespace {

class FaultsTest : public DescriptorCheckedTest {
 protected:
  std::string get(std::string_view target) { return buildRequest("GET", target, gateway().hostPort()); }
};

TEST_F(FaultsTest, TargetThatNeverAnswersIsLeftWhenTheClientLeaves) {
  // The target reads the request, answers nothing, and notes how its connection ended.
  std::atomic<bool> closedByGateway{false};
  Signal ended;
  FakeTarget silent([&](const ReceivedRequest&, TargetConnection& connection) {
    timeval limit{static_cast<time_t>(kDeadline.count() / 1000), 0};
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    closedByGateway = ::recv(connection.fd(), &byte, 1, 0) == 0;
    ended.notify();
  });
  ASSERT_TRUE(silent.listening()) << silent.error();
  registerModule("silent", silent.port());
  {
    HttpConnection client(port());
    ASSERT_TRUE(client.send(get("/silent/x")));
    ASSERT_TRUE(silent.waitForRequests(1));
  }
  ASSERT_TRUE(ended.wait());
  EXPECT_TRUE(closedByGateway);
  auto log = gateway().waitForLog("context canceled");
  EXPECT_TRUE(log) << gateway().logText();
  EXPECT_EQ(silent.connections(), 1u);
}

TEST_F(FaultsTest, MalformedAnswersAreABadGatewayAfterOneAttempt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"status not a number", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"},
      {"no status line", "garbage\r\n\r\n"},
      {"header without a colon", "HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 0\r\n\r\n"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    FakeTarget bad(answerWith(answer));
    ASSERT_TRUE(bad.listening()) << bad.error();
    registerModule("bad", bad.port());
    EXPECT_EQ(statusOf(exchange(port(), get("/bad/x"))), 502);
    EXPECT_EQ(bad.connections(), 1u);
  }
}

TEST_F(FaultsTest, TargetClosingMidChunkEndsTheClientConnection) {
  FakeTarget cut(answerWith("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"));
  ASSERT_TRUE(cut.listening()) << cut.error();
  registerModule("cut", cut.port());

  HttpConnection client(port());
  ASSERT_TRUE(client.send(get("/cut/x")));
  EXPECT_FALSE(client.read());
  const std::string& got = client.pending();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  // Never the last chunk: the client must see the answer as cut short.
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;
  EXPECT_TRUE(waitForFileContaining(gateway().process().stderrPath(), "[Recovery]"))
      << gateway().process().stderrText();
}

TEST_F(FaultsTest, ClientThatStallsMidBodyAndLeavesIsForgotten) {
  registerModule("m", backend().port());
  {
    HttpConnection client(port());
    ASSERT_TRUE(
        client.send(buildRequest("POST", "/m/upload", gateway().hostPort(), {"Content-Length: 100000"}) +
                    std::string(10, 'x')));
    // The gateway reads the body before it dials; the client leaves while it waits.
  }
  EXPECT_EQ(statusOf(request("GET", "/api/next")), 200);
}

TEST_F(FaultsTest, HostileRequestsAreAnsweredAndClosed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage request line", "\x01\x02 not http at all\r\n\r\n"},
      {"2 MiB of headers",
       "GET /api/x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n"},
      {"a header value over 64 KiB",
       "GET /api/x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n"},
      {"a trailer over 64 KiB",
       "POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\nX-Big: " +
           std::string(100000, 'a') + "\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    HttpConnection client(port());
    client.send(bytes);  // the gateway may answer and close before all of it is sent
    auto response = client.read();
    ASSERT_TRUE(response) << client.error();
    EXPECT_GE(response->status, 400);
    EXPECT_TRUE(client.waitForPeerClose());
  }
}

// A client that leaves while an answer is being relayed: the answer is abandoned (the
// recovery stage reports it), the log file gets no access line for it and the answer's
// cookies are not filed. The same every time, whichever the gateway notices first: the
// client's end of stream or a failed write.
TEST_F(FaultsTest, ClientLeavingMidAnswerAbandonsItEveryTime) {
  struct Case {
    std::string name;
    std::string head;
    // What the back end sends after the head, again and again, until the gateway closes.
    std::string piece;
    // What the client waits to have read before it leaves.
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"event stream", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nSet-Cookie: sid=stream\r\n\r\n",
       "data: tick\n\n", "data: tick"},
      {"large known length", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\nSet-Cookie: sid=large\r\n\r\n",
       std::string(256 * 1024, 'x'), std::string(64 * 1024, 'x')},
  };
  const std::string_view report = "panic recovered";
  std::size_t round = 0;
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(c.name + " #" + std::to_string(attempt));
      Signal released;
      setScript([&](const ReceivedRequest&, TargetConnection& connection) {
        if (connection.send(c.head)) {
          while (connection.send(c.piece)) {
          }
        }
        released.notify();
      });
      const std::string target = "/api/leave" + std::to_string(round);
      {
        HttpConnection client(port());
        ASSERT_TRUE(client.send(get(target)));
        ASSERT_TRUE(client.waitForBytes(c.seen)) << client.error();
      }
      ++round;
      ASSERT_TRUE(released.wait()) << "the gateway kept relaying";
      auto reported = waitForFile(gateway().process().stderrPath(), [&](std::string_view text) {
        std::size_t count = 0;
        for (auto at = text.find(report); at != std::string_view::npos; at = text.find(report, at + 1))
          ++count;
        return count >= round;
      });
      EXPECT_TRUE(reported) << gateway().process().stderrText();
      EXPECT_EQ(statusOf(request("GET", "/quorvel/health")), 200);
      EXPECT_TRUE(findLines(gateway().logText(), {"[GATEWAY]", target}).empty()) << gateway().logText();
      EXPECT_FALSE(readFile(gateway().file(".cookie.json"))) << "the abandoned answer's cookie was filed";
    }
  }
}

TEST_F(FaultsTest, WebSocketFrameAnnouncingTwoToThe63BytesEndsTheSession) {
  WsTarget target;
  ASSERT_TRUE(target.listening()) << target.error();
  registerModule("ws", target.port());
  WsOpening opened = openWebSocket(port(), "/ws/x");
  ASSERT_TRUE(opened.socket) << opened.error;
  auto service = target.nextSession();
  ASSERT_TRUE(service);

  // Binary, final, masked, 64-bit length 2^63, a mask key, and a few payload bytes.
  std::string header = "\x82\xff";
  header += std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8);
  header += "abcd";
  header += "payload";
  ASSERT_TRUE(opened.socket->sendRaw(header));
  EXPECT_TRUE(service->waitForPeerClose()) << service->error();
  auto log = gateway().waitForLog("websocket: read limit exceeded");
  EXPECT_TRUE(log) << gateway().logText();
}

TEST_F(FaultsTest, FloodOfConnectionsOpenedAndDropped) {
  // Room for the flood on this side; the gateway raises its own limit at start.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kFlood = 2000;
  if (limit.rlim_cur < kFlood + 100 && limit.rlim_max >= kFlood + 100) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(kFlood + 100)) << "this test needs 2100 descriptors";

  std::vector<int> sockets;
  sockets.reserve(kFlood);
  const std::string partial = "GET /api/flood HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connectLoopback(port());
    if (fd < 0) break;
    sockets.push_back(fd);
    // A third say nothing, a third send half a request, a third a whole one.
    if (i % 3 == 1) (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    if (i % 3 == 2) {
      const std::string whole = partial + "\r\n";
      (void)::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL);
    }
  }
  EXPECT_EQ(sockets.size(), static_cast<std::size_t>(kFlood));
  EXPECT_EQ(statusOf(request("GET", "/quorvel/health")), 200) << "served during the flood";
  for (int fd : sockets) ::close(fd);
}

}  // namespace
}  // namespace gateway_it
