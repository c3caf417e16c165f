// The HTTP client against a raw target on loopback that answers with exact bytes.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <zlib.h>

#include "platform/http/client.hpp"
#include "test_support.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts one connection, reads the request head, writes `answer` in one write, closes.
class OneShotTarget {
 public:
  // The acceptor is bound and listening once it is constructed, so port() is valid and a client
  // can connect before the thread reaches accept(). Port 0 lets the system pick a free port.
  explicit OneShotTarget(std::string answer) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      tcp::socket socket(io_);
      // Blocks until a client connects, so each target needs its one fetch(): without it the join
      // in the destructor would wait forever.
      acceptor_.accept(socket);
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n");
      // Stored before the answer is written, so a test that already holds the answer reads a
      // `request` the thread no longer changes.
      request = std::string(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      asio::write(socket, asio::buffer(answer));
      // The end of the stream is what ends a body that has neither a Content-Length nor chunks.
      socket.shutdown(tcp::socket::shutdown_send);
    });
  }
  ~OneShotTarget() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string request;

 private:
  // Declared before acceptor_, which is built on it and must be destroyed first. Nothing runs this
  // context, because the thread makes only blocking calls.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// What fetch() saw of an answer. A status of 0 means the round trip itself failed.
struct FetchedH1 {
  int status = 0;
  std::string body;
  Headers headers;
  Headers trailers;
};

// Runs one GET to its end on the calling thread, with an io_context of its own.
FetchedH1 fetch(unsigned short port) {
  asio::io_context io;
  // The captures live in the closure, not in the coroutine's frame, so `run` must stay alive until
  // io.run() returns.
  auto run = [&]() -> asio::awaitable<FetchedH1> {
    HttpClientTransport transport({});
    OutboundRequest request;
    request.method = "GET";
    request.url = *url::parse("http://127.0.0.1:" + std::to_string(port) + "/x");
    auto result = co_await transport.RoundTrip(request);
    FetchedH1 out;
    if (!result) co_return out;
    out.status = result->status;
    out.headers = result->headers;
    char buf[7];  // small on purpose: the body comes in several reads
    for (;;) {
      auto read = co_await result->body->readSome(buf);
      // Appended before the flags are looked at, so that a read bringing both bytes and the end
      // loses nothing. A failure also ends the loop and shows up as a short body.
      out.body.append(buf, read.size);
      if (read.end || read.failure) break;
    }
    // Trailers follow the last chunk on the wire, so they are asked for only after the body was
    // read to its end.
    out.trailers = result->body->trailers();
    co_return out;
  };
  auto future = asio::co_spawn(io, run(), asio::use_future);
  // Returns once the coroutine has finished, so get() does not wait; it rethrows whatever the
  // coroutine threw.
  io.run();
  return future.get();
}

using unit_support::gzipped;

TEST(HttpClientTest, BodyBytesThatArriveWithTheHeadAreKept) {
  const std::string body = "hello, body that shares a packet with its head";
  // Head and body go out in one write. The 46 body bytes then need at least seven reads through
  // the 7-byte buffer of fetch().
  OneShotTarget target("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body);
  FetchedH1 got = fetch(target.port());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, body);
  // fetch() sets no headers itself, so what is found here was added by the client.
  EXPECT_NE(target.request.find("Accept-Encoding: gzip\r\n"), std::string::npos) << target.request;
  EXPECT_NE(target.request.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(target.request.find("User-Agent"), std::string::npos);
}

TEST(HttpClientTest, ChunkedBodyWithTrailersAndCloseDelimitedBody) {
  {
    // Chunk sizes count 5 bytes for "hello" and 6 for " world" with its leading space; the 0 chunk
    // ends the body and the trailer comes after it.
    OneShotTarget target(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");
    FetchedH1 got = fetch(target.port());
    EXPECT_EQ(got.body, "hello world");
    EXPECT_EQ(got.trailers.get("X-Sum"), "42");
  }
  {
    OneShotTarget target("HTTP/1.1 200 OK\r\n\r\nuntil the end");
    EXPECT_EQ(fetch(target.port()).body, "until the end");
  }
}

TEST(HttpClientTest, GzipAnswerIsDecodedWithoutItsEncodingHeaders) {
  // One repeated character packs very small, so the decoded body is far longer than the
  // Content-Length sent. Stopping at that length in decoded bytes would cut the text.
  std::string text(20000, 'z');
  std::string packed = gzipped(text);
  OneShotTarget target("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(packed.size()) + "\r\n\r\n" + packed);
  FetchedH1 got = fetch(target.port());
  EXPECT_EQ(got.body, text);
  // Both headers describe the packed bytes and would be false for the decoded body.
  EXPECT_FALSE(got.headers.has("Content-Encoding"));
  EXPECT_FALSE(got.headers.has("Content-Length"));
}

// Reads the request head, then does what the case says with the socket and the bytes
// read after the head.
class UploadTarget {
 public:
  using Script = std::function<void(tcp::socket&, asio::streambuf& afterHead)>;
  explicit UploadTarget(Script script) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, script = std::move(script)] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      // read_until() may read past the blank line but returns the length up to and including it.
      // Consuming just that much leaves in rest_ the body bytes that came with the head.
      rest_.consume(asio::read_until(socket, rest_, "\r\n\r\n"));
      script(socket, rest_);
    });
  }
  ~UploadTarget() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Reads until the client closes; returns the bytes read after the head.
  static std::size_t drain(tcp::socket& socket, const asio::streambuf& afterHead) {
    // Counts the early body bytes too; without them a body sent along with the head would go
    // unnoticed.
    std::size_t total = afterHead.size();
    char buffer[64 * 1024];
    // A close and a reset both end the loop, and the failing read adds 0.
    boost::system::error_code ec;
    while (!ec) total += socket.read_some(asio::buffer(buffer), ec);
    return total;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::streambuf rest_;
  std::thread thread_;
};

TEST(HttpClientTest, AnUploadMeetsTheAnswerWhenItComes) {
  const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    std::string name;
    bool expectContinue;
    // Twenty seconds where the timeout must not decide the outcome, 50 ms where it must.
    std::chrono::milliseconds continueTimeout;
    std::size_t bodySize;
    // What the target does after the head; it sets `received` to the bytes it read
    // after the head.
    std::function<void(tcp::socket&, asio::streambuf&, std::size_t& received)> script;
    int status;
    bool bodySent;
  };
  const std::vector<Case> cases = {
      {"100 Continue, then the body", true, std::chrono::seconds(20), 1000,
       [&](tcp::socket& s, asio::streambuf& rest, std::size_t& received) {
         asio::write(s, asio::buffer(continued));
         // Waits for the last chunk. The line break before the 0 closes the chunk ahead of it.
         asio::read_until(s, rest, "\r\n0\r\n\r\n");
         received = rest.size();
         asio::write(s, asio::buffer(ok));
       },
       200, true},
      {"a final answer instead of 100 Continue", true, std::chrono::seconds(20), 1000,
       [&](tcp::socket& s, asio::streambuf& rest, std::size_t& received) {
         asio::write(
             s, asio::buffer(std::string("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n")));
         // Waits for the client to close, so a body sent despite the 417 would be counted.
         received = UploadTarget::drain(s, rest);
       },
       417, false},
      {"no interim answer: the body goes after a while", true, std::chrono::milliseconds(50), 1000,
       [&](tcp::socket& s, asio::streambuf& rest, std::size_t& received) {
         asio::read_until(s, rest, "\r\n0\r\n\r\n");
         received = rest.size();
         asio::write(s, asio::buffer(ok));
       },
       200, true},
      // The target's close with the body unread resets the connection while the client
      // still sends; the answer is still read.
      {"an answer before the body is read, then a close", false, std::chrono::seconds(20), 32 << 20,
       [&](tcp::socket& s, asio::streambuf&, std::size_t&) {
         asio::write(s, asio::buffer(std::string("HTTP/1.1 413 Too Large\r\nContent-Length: 3\r\n\r\nbig")));
       },
       413, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t received = 0;
    std::optional<int> status;
    {
      // Leaving this scope joins the target's thread, so `received` is final when the checks below
      // read it without a lock.
      UploadTarget target([&](tcp::socket& s, asio::streambuf& rest) { c.script(s, rest, received); });
      asio::io_context io;
      auto run = [&]() -> asio::awaitable<std::optional<int>> {
        HttpClientTransport::Settings settings;
        settings.expectContinueTimeout = c.continueTimeout;
        HttpClientTransport transport(settings);
        OutboundRequest request;
        request.method = "POST";
        request.url = *url::parse("http://127.0.0.1:" + std::to_string(target.port()) + "/x");
        if (c.expectContinue) request.headers.add("Expect", "100-continue");
        // The request holds only a pointer to this body, so it lives in the coroutine's frame
        // beyond the whole exchange.
        BufferBody body(std::make_shared<const std::string>(c.bodySize, 'x'));
        request.body = &body;
        // No length is announced; the scripts rely on the body coming in chunks, as they wait for
        // the last one.
        request.contentLength = -1;
        auto result = co_await transport.RoundTrip(request);
        if (!result) {
          ADD_FAILURE() << result.error().text();
          // An empty optional equals no expected status, so the check after the scope fails as
          // well.
          co_return std::nullopt;
        }
        char buffer[64];
        while (!(co_await result->body->readSome(buffer)).end) {
        }
        co_return result->status;
      };
      auto future = asio::co_spawn(io, run(), asio::use_future);
      io.run();
      status = future.get();
    }
    EXPECT_EQ(status, c.status);
    if (c.bodySent) {
      // Greater, not equal: the count includes the chunk framing around the 1000 bytes.
      EXPECT_GT(received, c.bodySize);
    } else {
      EXPECT_EQ(received, 0u);
    }
  }
}

}  // namespace
}  // namespace platform::http
