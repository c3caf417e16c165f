// HTTP/1.x connection handling as clients see it on the wire: pipelining, persistence,
// HEAD framing and refused requests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

// Writes requests straight onto client connections and checks the answers together with what
// becomes of the connection afterwards. The health route serves as the known good request
// throughout, and this constant is its exact body, 15 bytes long. Where a connection should stay
// open, a further answer is read from it; where it should not, the test waits for the gateway to
// close it.
constexpr std::string_view kOk = R"({"status":"OK"})";

using Http1Test = GatewayTest;

TEST_F(Http1Test, PipelinedRequestsAreAnsweredInOrder) {
  const std::string host = gateway().hostPort();
  HttpConnection connection(port());
  ASSERT_TRUE(connection.connected()) << connection.error();
  // All four go out before any answer is read. The seven bytes of "payload" must be consumed even
  // though that request ends in 502, or the next request line would begin "payloadGET".
  ASSERT_TRUE(connection.send(
      buildRequest("GET", "/quorvel/health", host) + buildRequest("PROPFIND", "/x", host) +
      buildRequest("POST", "/api/x", host, {}, "payload") + buildRequest("GET", "/nokey/x", host)));
  struct Expected {
    int status;
    std::string body;
  };
  // Neighbouring answers differ in status and the two 404s differ in body, so any swap shows up.
  const std::vector<Expected> expected = {
      {200, std::string(kOk)}, {404, "404 page not found"}, {502, ""}, {404, ""}};
  for (const auto& e : expected) {
    auto response = connection.read();
    ASSERT_TRUE(response) << connection.error();
    EXPECT_EQ(response->status, e.status);
    EXPECT_EQ(response->body, e.body);
  }
}

TEST_F(Http1Test, ConnectionPersistsUnlessTheRequestEndsIt) {
  const std::string target = "GET /quorvel/health ";
  const std::string host = "Host: " + gateway().hostPort() + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    // Empty means that the answer must carry no Connection field at all, which differs from a
    // field with an empty value.
    std::optional<std::string> connectionHeader;
    bool closes;
  };
  // The 1.0 requests leave out Host, which is mandatory only from HTTP/1.1 on.
  const std::vector<Case> cases = {
      {"1.1 default", target + "HTTP/1.1\r\n" + host + "\r\n", std::nullopt, false},
      {"1.1 close", target + "HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "close", true},
      {"1.0 default", target + "HTTP/1.0\r\n\r\n", "close", true},
      {"1.0 keep-alive", target + "HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port());
    ASSERT_TRUE(connection.connected()) << connection.error();
    ASSERT_TRUE(connection.send(c.request)) << connection.error();
    auto response = connection.read();
    ASSERT_TRUE(response) << connection.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, kOk);
    EXPECT_EQ(response->header("Connection"), c.connectionHeader);
    if (c.closes) {
      EXPECT_TRUE(connection.waitForPeerClose()) << connection.error();
    } else {
      // Only a second answer on the same connection proves that it persisted; the header alone
      // would be just a promise.
      ASSERT_TRUE(connection.send(c.request)) << connection.error();
      auto again = connection.read();
      ASSERT_TRUE(again) << connection.error();
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST_F(Http1Test, HeadAnswerHasHeadersButNoBody) {
  const std::string host = gateway().hostPort();
  HttpConnection connection(port());
  ASSERT_TRUE(connection.connected()) << connection.error();
  // The GET behind it reads wrong if any body byte follows the HEAD answer.
  ASSERT_TRUE(connection.send(buildRequest("HEAD", "/quorvel/health", host) +
                              buildRequest("GET", "/quorvel/health", host)));
  // The flag tells the reader that no body follows. Otherwise Content-Length: 15 would make it
  // take the first 15 bytes of the GET answer as a body.
  auto head = connection.read(/*toHead=*/true);
  ASSERT_TRUE(head) << connection.error();
  EXPECT_EQ(head->status, 200);
  // HEAD states the length that GET would send, which is the size of kOk, not 0.
  EXPECT_EQ(head->header("Content-Length"), "15");
  EXPECT_EQ(head->header("Content-Type"), "application/json; charset=utf-8");
  auto get = connection.read();
  ASSERT_TRUE(get) << connection.error();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, kOk);
}

TEST_F(Http1Test, UnparsableRequestIsRefusedAndTheConnectionClosed) {
  const std::string host = "Host: " + gateway().hostPort() + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The cases with an extra word, two Host lines or a large header are otherwise well formed, so
  // the refusal can come only from the named fault. The two Host lines are identical, which shows
  // that agreeing duplicates are refused too. The X-Big value has 1049600 bytes, over the limit on
  // its own, and gets 431 instead of 400.
  const std::vector<Case> cases = {
      {"no method token", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /quorvel/health\r\n\r\n", 400},
      {"extra word", "GET /quorvel/health HTTP/1.1 extra\r\n" + host + "\r\n", 400},
      {"1.1 without Host", "GET /quorvel/health HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", "GET /quorvel/health HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"header block over 1 MiB",
       "GET /quorvel/health HTTP/1.1\r\n" + host + "X-Big: " + std::string((1 << 20) + 1024, 'a') +
           "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port());
    ASSERT_TRUE(connection.connected()) << connection.error();
    // The gateway may answer and close before it has read everything; the answer is
    // what counts.
    (void)connection.send(c.request);
    auto response = connection.read();
    // A fatal failure here ends the whole test, so later cases do not run; the trace names the
    // case that stopped it.
    ASSERT_TRUE(response) << connection.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(connection.waitForPeerClose()) << connection.error();
  }
  // The refusals hurt nothing else.
  EXPECT_EQ(statusOf(request("GET", "/quorvel/health")), 200);
}

}  // namespace
}  // namespace gateway_it
