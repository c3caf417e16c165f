// Request framings that a sound HTTP/1.1 server refuses: each is answered and its
// connection closed, and nothing of it, least of all a request hidden in its body,
// reaches a target.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

// Sends handwritten request bytes to a running gateway and checks both sides of it: what the
// client reads back and what arrives at a fake target. SetUp starts the target and registers it as
// module "m", so a badly framed request has a working route it could slip through. framed() builds
// each request for that route, and the target's connection count then shows whether anything got
// past the gateway. A second test turns the direction round and has a target send the odd framing.
class FramingTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // A fatal assertion inside the base SetUp returns only from that function, so without this
    // check the registration would go on against a gateway that failed to start.
    if (HasFatalFailure()) return;
    target_ = std::make_unique<FakeTarget>(answerWith(httpAnswer(200, {}, "ok")));
    ASSERT_TRUE(target_->listening()) << target_->error();
    auto registered = request("POST", "/quorvel/registry", {}, registration("m", target_->port()));
    ASSERT_EQ(statusOf(registered), 200);
  }

  // A request for the module with `framing` (header lines) and `body` as given.
  std::string framed(std::string_view version, const std::vector<std::string>& framing,
                     std::string_view body) {
    // Host is always present and nothing is derived from the body, so the lines in `framing` are
    // the only ones that state a length.
    std::string out = "POST /m/upload " + std::string(version) + "\r\nHost: " + gateway().hostPort() + "\r\n";
    for (const auto& line : framing) out += line + "\r\n";
    return out + "\r\n" + std::string(body);
  }

  std::unique_ptr<FakeTarget> target_;
};

TEST_F(FramingTest, AmbiguousFramingsAreRefusedAndClosed) {
  // What a request smuggler hides in the body: a request of its own for the same module.
  const std::string hidden = "GET /m/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // A reader that goes by chunks stops after the first 15 bytes, leaving the hidden request to be
  // taken as the next one.
  const std::string hiddenChunk = "5\r\nhello\r\n0\r\n\r\n" + hidden;
  // This gives 37, the size of `hidden` alone. Beside hiddenChunk, which is 52 bytes, it
  // contradicts the chunked end at 15, so two readers would split the stream at different places.
  const std::string length = "Content-Length: " + std::to_string(hidden.size());
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // 400 covers framings whose end is undefined or disputed; "gzip, chunked" ends clearly but needs
  // a coding the gateway does not handle, hence 501. The oversized chunk size is 1 and sixteen
  // zeros in hexadecimal, which is 2^64: a 64-bit counter that wrapped would read it as 0, the
  // last chunk.
  const std::vector<Case> cases = {
      {"final coding gzip", framed("HTTP/1.1", {"Transfer-Encoding: gzip"}, hidden), 400},
      {"identity", framed("HTTP/1.1", {"Transfer-Encoding: identity"}, hidden), 400},
      {"chunked then gzip", framed("HTTP/1.1", {"Transfer-Encoding: chunked, gzip"}, hidden), 400},
      {"unknown coding", framed("HTTP/1.1", {"Transfer-Encoding: x-custom"}, hidden), 400},
      {"empty coding", framed("HTTP/1.1", {"Transfer-Encoding: "}, hidden), 400},
      {"coding before length", framed("HTTP/1.1", {"Transfer-Encoding: gzip", length}, hidden), 400},
      {"chunked before length", framed("HTTP/1.1", {"Transfer-Encoding: chunked", length}, hiddenChunk), 400},
      {"length before chunked", framed("HTTP/1.1", {length, "Transfer-Encoding: chunked"}, hiddenChunk), 400},
      {"chunked twice",
       framed("HTTP/1.1", {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, hiddenChunk), 400},
      {"HTTP/1.0 chunked", framed("HTTP/1.0", {"Transfer-Encoding: chunked"}, hiddenChunk), 400},
      {"gzip under chunked", framed("HTTP/1.1", {"Transfer-Encoding: gzip, chunked"}, hiddenChunk), 501},
      {"chunk size past 64 bits",
       framed("HTTP/1.1", {"Transfer-Encoding: chunked"}, "1" + std::string(16, '0') + "\r\nx\r\n0\r\n\r\n"),
       400},
      {"chunk extension past the header limit",
       framed("HTTP/1.1", {"Transfer-Encoding: chunked"},
              "5;" + std::string((1 << 20) + 16, 'a') + "\r\nhello\r\n0\r\n\r\n"),
       400},
      {"trailers past the header limit",
       framed("HTTP/1.1", {"Transfer-Encoding: chunked"},
              "5\r\nhello\r\n0\r\nX-Trailer: " + std::string((1 << 20) + 16, 'b') + "\r\n\r\n"),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own, because the one before must end closed.
    HttpConnection client(port());
    ASSERT_TRUE(client.connected()) << client.error();
    client.send(c.bytes);  // the gateway may refuse before it has read everything
    auto answer = client.read();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("Connection").value_or(""), "close");
    EXPECT_TRUE(client.waitForPeerClose()) << "the connection stayed open";
  }
  // Counting connections is stricter than counting requests: one opened and left unused would fail
  // too. The check has to come before the valid request below, which does reach the target.
  EXPECT_EQ(target_->connections(), 0u) << "a refused request reached the target";
  // The gateway still serves a sound chunked request on the same route.
  HttpConnection client(port());
  ASSERT_TRUE(client.send(framed("HTTP/1.1", {"Transfer-Encoding: chunked"}, chunkedBody({"hello"}))));
  EXPECT_EQ(statusOf(client.read()), 200);
  // The wait also guards the index on the next line, which would be invalid on an empty list.
  ASSERT_TRUE(target_->waitForRequests(1));
  EXPECT_EQ(target_->requests()[0].body, "hello");
}

TEST_F(FramingTest, ARepeatedIdenticalContentLengthReachesTheClientOnce) {
  FakeTarget twice(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(twice.listening()) << twice.error();
  ASSERT_EQ(statusOf(request("POST", "/quorvel/registry", {}, registration("twice", twice.port()))), 200);
  auto answer = request("GET", "/twice/x");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // Comparing the whole list of values catches a second field as well as a joined "2, 2".
  EXPECT_EQ(answer->headerValues("Content-Length"), std::vector<std::string>{"2"});
  EXPECT_EQ(answer->body, "ok");
}

}  // namespace
}  // namespace gateway_it
