// Opening handshakes on real sockets: our server side behind the HTTP server, driven by a
// raw client sending exact bytes; our dial against a raw target answering exact bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>

#include "platform/awaitable.hpp"
#include "platform/http/server.hpp"
#include "platform/text/text.hpp"
#include "platform/websocket/handshake.hpp"
#include "test_support.hpp"

// GCC 12 matches the aligned_alloc inside Asio's coroutine-frame allocator against the
// frame's class operator delete and warns when both are inlined into one coroutine;
// the pair is Asio's own and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::websocket {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The example key and answer from the protocol's description.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The accept key is base64 of SHA-1 over the key and the protocol's GUID; the digest is
// our own, checked against the library's at every length around the ends of its blocks.
TEST(WebSocketAcceptKeyTest, IsTheProtocolsDigestOfTheKey) {
  EXPECT_EQ(acceptKey(kKey), kAccept);
  const std::string guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // With the 36-byte GUID appended, the hashed text runs from 36 to 236 bytes. That crosses the
  // 64-byte block ends at 64, 128 and 192, and the points just before them where the padding's
  // length field spills into another block.
  for (std::size_t length = 0; length <= 200; ++length) {
    std::string key(length, '\0');
    // The bytes depend on position and length, so no two lengths share a prefix by design of the
    // formula: length 3 gives 3, 40, 77 and length 4 starts at 4. Unprintable values are included
    // on purpose of covering raw bytes.
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<char>(i * 37 + length);
    const std::string text = key + guid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The view carries an explicit size because the 20 digest bytes may include zeros.
    EXPECT_EQ(acceptKey(key), base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)))
        << "key of " << length << " bytes";
  }
}

// Our server side: every request is upgraded; a connection that opens echoes messages
// until its reading fails. The outcome of the last upgrade and the last read failure are
// kept for the test.
class WebSocketUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<http::Server>(
        ioc_, [this](http::Request& request, http::ResponseWriter& writer) -> asio::awaitable<void> {
          // Set before the upgrade is tried, so that a refusal has to carry it along, while the
          // exact comparison of the 101 answer shows that the switch leaves it out.
          writer.header().set("X-Before", "kept");
          UpgradeResult result = co_await upgrade(writer, request);
          if (!result) {
            outcome_.set_value(!result ? result.error().text() : "no failure");
            co_return;
          }
          // The way out of this loop is a failed read, and a close frame from the peer counts as
          // one: code 1000 ends it with "websocket: close 1000 (normal)".
          for (;;) {
            ReadResult in = co_await (*result)->readMessage();
            if (in.failure) {
              // The prefix tells a connection that opened and later ended from an upgrade that was
              // refused, whose text is stored bare.
              outcome_.set_value("opened, then: " + in.failure->text());
              co_return;
            }
            co_await (*result)->writeMessage(in.type, in.payload);
          }
        });
    std::string error;
    // Port 0 lets the system pick a free port, so localPort() can be asked for it only after
    // listening has succeeded. A true result from listen() means failure.
    ASSERT_FALSE(server_->listen(0, error)) << error;
    server_->start();
    thread_ = std::thread([this] { ioc_.run(); });
    client_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->localPort()));
    unit_support::limitBlockingReads(client_, 10);
  }

  // Stopping the context makes run() return even with connections pending. The join must come
  // before the members go, since the handler uses them from that thread and destroying a joinable
  // std::thread ends the process.
  void TearDown() override {
    ioc_.stop();
    thread_.join();
  }

  // Waits for the handler on the server's thread, and turns a missing result into a text that
  // fails the comparison instead of hanging. Call it once per test, as a promise hands out its
  // future a single time.
  std::string outcome() {
    auto future = outcome_.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "timed out";
    return future.get();
  }

  void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

  // Reads until `n` bytes came, or to the end of the connection.
  std::string receive(std::size_t n = SIZE_MAX) {
    std::string out;
    char buffer[4096];
    boost::system::error_code ec;
    // An error of whatever kind, end of stream included, ends the loop and returns what came so
    // far, so a short result is possible. With the default count there is no other way out.
    while (out.size() < n) {
      // Capping the read at what is still wanted leaves later bytes in the socket for the next
      // call. For 5000 bytes, a first read that fills the buffer with 4096 is followed by one of
      // at most 904.
      std::size_t got = client_.read_some(asio::buffer(buffer, std::min(sizeof buffer, n - out.size())), ec);
      if (ec) break;
      out.append(buffer, got);
    }
    return out;
  }

  // Declared before the server built on it, and therefore destroyed after it; the same holds for
  // clientIo_ and client_.
  asio::io_context ioc_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  // Takes one value only: a second set_value() would throw, so a test makes a single upgrade on
  // its fixture.
  std::promise<std::string> outcome_;
  // No thread runs this context; the client's connect, reads and writes are all blocking calls.
  asio::io_context clientIo_;
  tcp::socket client_{clientIo_};
};

// One refused request: the raw bytes sent, what the client must see, and in `failure` the text the
// handler gets from upgrade(). The name becomes the suffix of the test's name.
struct Refusal {
  const char* name;
  std::string request;
  const char* statusLine;
  const char* body;
  const char* failure;
};

class WebSocketRefusalTest : public WebSocketUpgradeTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WebSocketRefusalTest, IsAnsweredThroughTheOrdinaryPath) {
  const Refusal& r = GetParam();
  send(r.request);
  std::string answer = receive();
  EXPECT_TRUE(answer.starts_with(r.statusLine)) << answer;
  // The comparison is case-sensitive, and the CRLF on both sides pins a whole header line. The
  // order of the lines is left open.
  for (const char* line :
       {"\r\nX-Before: kept\r\n", "\r\nSec-Websocket-Version: 13\r\n",
        "\r\nContent-Type: text/plain; charset=utf-8\r\n", "\r\nX-Content-Type-Options: nosniff\r\n"}) {
    EXPECT_NE(answer.find(line), std::string::npos) << line << " missing in " << answer;
  }
  // Having the blank line directly before the body shows that the body is sent plain, without
  // chunk sizes around it.
  EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + r.body)) << answer;
  // The handler learns the precise reason, while the client was sent just the status text.
  EXPECT_EQ(outcome(), r.failure);
}

// Each request ends its connection with a "close" token so the answer can be read to
// the end; "upgrade" and "websocket" are matched in any case among other tokens.
INSTANTIATE_TEST_SUITE_P(
    WebSocketHandshake, WebSocketRefusalTest,
    ::testing::Values(
        Refusal{"NoUpgradeInConnection",
                "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n", "Bad Request\n",
                "websocket: the client is not using the websocket protocol: 'upgrade' token not "
                "found in 'Connection' header"},
        Refusal{"NoWebsocketInUpgrade",
                "GET / HTTP/1.1\r\nHost: h\r\nConnection: UPGRADE, close\r\nUpgrade: h2c\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n", "Bad Request\n",
                "websocket: the client is not using the websocket protocol: 'websocket' token not "
                "found in 'Upgrade' header"},
        Refusal{"NotGet",
                "POST / HTTP/1.1\r\nHost: h\r\nConnection: upgrade, close\r\nUpgrade: WebSocket\r\n"
                "Content-Length: 0\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n\r\n",
                "HTTP/1.1 405 Method Not Allowed\r\n", "Method Not Allowed\n",
                "websocket: the client is not using the websocket protocol: request method is not "
                "GET"},
        Refusal{"OtherVersion",
                "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade, close\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 8, 12\r\nSec-WebSocket-Key: k\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n", "Bad Request\n",
                "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
        Refusal{"BlankKey",
                "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade, close\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: \r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n", "Bad Request\n",
                "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or "
                "blank"}),
    [](const auto& info) { return std::string(info.param.name); });

// The origin differs from the host, and the upgrade is still expected to succeed. There is no
// "close" token here, so the connection stays open for frames.
const std::string kHandshake = std::string(
                                   "GET /chat HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\n"
                                   "Upgrade: websocket\r\nOrigin: http://elsewhere.example\r\n"
                                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ") +
                               kKey + "\r\n\r\n";

TEST_F(WebSocketUpgradeTest, AcceptedAnswerIsExactlyTheSwitch) {
  send(kHandshake);
  const std::string expected =
      std::string(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: ") +
      kAccept + "\r\n\r\n";
  // Reads exactly the answer's length, so that frame bytes would be left for the reads below.
  EXPECT_EQ(receive(expected.size()), expected);
  // A masked "hi" comes back unmasked, and a close is answered with its code.
  send(std::string("\x81\x82\x01\x02\x03\x04", 6) + "\x69\x6b");
  // In the frame just sent, 0x81 is a final text frame and 0x82 the mask bit with length 2.
  // Unmasking gives 0x69 ^ 0x01 = 'h' and 0x6b ^ 0x02 = 'i'; the echo has no mask bit, hence the
  // plain 0x02.
  EXPECT_EQ(receive(4), "\x81\x02hi");
  // The payload 0x03 0xe8 is 1000 in network byte order. The explicit size 8 is needed because the
  // literal contains zero bytes, at which a C string would end.
  send(std::string("\x88\x82\0\0\0\0\x03\xe8", 8));
  // Reading to the end also shows that the server closes the connection after its four-byte reply.
  EXPECT_EQ(receive(), "\x88\x02\x03\xe8");
  EXPECT_EQ(outcome(), "opened, then: websocket: close 1000 (normal)");
}

TEST_F(WebSocketUpgradeTest, DataBeforeTheAnswerClosesTheConnection) {
  // An empty masked text frame goes out in the same write as the request, so that it can arrive
  // before the upgrade is answered. The client then gets no bytes at all, not even an error
  // status.
  send(kHandshake + std::string("\x81\x80\0\0\0\0", 6));
  EXPECT_EQ(receive(), "");
  EXPECT_EQ(outcome(), "websocket: client sent data before handshake is complete");
}

// A target that accepts one connection, keeps its request and answers with `answer(key)`.
class WebSocketDialTest : public ::testing::Test {
 protected:
  // Only queues the coroutine: nothing is accepted until dialNow() runs the context. `answer` is
  // captured by copy because serve() has returned by then.
  void serve(std::function<std::string(const std::string& key)> answer) {
    asio::co_spawn(
        io_,
        [this, answer]() -> asio::awaitable<void> {
          // Errors come back as values here, so closing the acceptor while this waits simply ends
          // the coroutine.
          auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
          if (ec) co_return;
          asio::streambuf buffer;
          auto [readError, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", kTuple);
          if (readError) co_return;
          // `n` counts up to and including the blank line; the buffer may hold more than that.
          request_ = std::string(static_cast<const char*>(buffer.data().data()), n);
          std::string key;
          if (auto at = request_.find("Sec-WebSocket-Key: "); at != std::string::npos) {
            // 19 is the length of "Sec-WebSocket-Key: ". With the header at 60 and its CRLF at
            // 103, the key's length is 103 - 60 - 19 = 24.
            key = request_.substr(at + 19, request_.find("\r\n", at) - at - 19);
          }
          std::string reply = answer(key);
          co_await asio::async_write(socket, asio::buffer(reply), kTuple);
          // Stay until the client goes.
          char sink[64];
          // Returning destroys the socket and so closes the connection; this read holds it open
          // until the client sends something or leaves.
          co_await socket.async_read_some(asio::buffer(sink), kTuple);
        },
        asio::detached);
  }

  ClientDialResult dialNow(const std::string& url, const http::Headers& headers = {}) {
    ClientDialResult result;
    // The coroutine refers to the result and the arguments on this frame, so it has to finish
    // within the run below.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          const net::ProxyEnvironment noProxies;
          result = co_await dial(url, headers, noProxies);
          if (result) {
            ReadResult first = co_await (*result)->readMessage();
            firstMessage_ = first.failure ? first.failure->text() : first.payload;
            (*result)->close();
          }
          // Cancels an accept still waiting, so that the context runs out of work and the run ends
          // before its deadline. It also means url() must be called before dialNow(), as a closed
          // acceptor has no local endpoint.
          acceptor_.close();
        },
        asio::detached);
    io_.run_for(std::chrono::seconds(20));
    // A context that ran out of work stays stopped, and without this the next dialNow() would
    // return at once with nothing run.
    io_.restart();
    return result;
  }

  std::string url(const std::string& path = "/") {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

  asio::io_context io_;
  // Listening from construction on, so the port is known before serve() is called.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string request_;
  std::string firstMessage_;
};

TEST_F(WebSocketDialTest, MalformedUrlsFailAtOnce) {
  // A wrong scheme, then user information without and with a password. No target is served, as
  // these must fail before any connection.
  for (const char* bad : {"http://127.0.0.1:1/", "ws://user@127.0.0.1:1/", "wss://u:p@h/"}) {
    ClientDialResult result = dialNow(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().text(), "malformed ws or wss URL") << bad;
    EXPECT_FALSE(result.error().osLevel());
  }
}

TEST_F(WebSocketDialTest, RefusedConnectionKeepsItsSyscall) {
  // The URL is taken while the port is still open; closing the acceptor then leaves a port that
  // refuses.
  const std::string closedPort = url();
  acceptor_.close();
  ClientDialResult result = dialNow(closedPort);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().osLevel()) << result.error().text();
}

TEST_F(WebSocketDialTest, SendsItsOwnHeadersThenTheGivenOnesAndKeepsWhatFollowsTheAnswer) {
  serve([](const std::string& key) {
    // The mixed case of the header values must be accepted. The text frame "hello" goes out in the
    // same write as the answer, so the dial may read both together and must keep the frame for
    // readMessage().
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           acceptKey(key) + "\r\n\r\n\x81\x05hello";
  });
  http::Headers headers;
  // The two X-A values stand around Origin to show that the given order is kept and equal names
  // are not grouped.
  headers.add("X-A", "1");
  headers.add("Origin", "http://front.example");
  headers.add("X-A", "2");
  const std::string port = std::to_string(acceptor_.local_endpoint().port());
  ClientDialResult result = dialNow(url("/p/a%2Fb?q=1"), headers);
  ASSERT_TRUE(result) << result.error().text();
  const std::string keyLine = "Sec-WebSocket-Key: ";
  const auto at = request_.find(keyLine);
  ASSERT_NE(at, std::string::npos) << request_;
  // 16 bytes make five groups of three and one byte over: 6 * 4 = 24 characters, the last two of
  // them padding.
  const std::string key = request_.substr(at + keyLine.size(), 24);
  EXPECT_TRUE(key.ends_with("==")) << "16 bytes in base64: " << key;
  // The key differs from dial to dial, so it is copied from the request itself; the escaped %2F
  // must go out undecoded.
  EXPECT_EQ(request_, "GET /p/a%2Fb?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + keyLine + key +
                          "\r\nSec-WebSocket-Version: 13\r\nX-A: 1\r\nOrigin: http://front.example\r\n"
                          "X-A: 2\r\n\r\n");
  EXPECT_EQ(firstMessage_, "hello");
}

TEST_F(WebSocketDialTest, AnswersOtherThanAValidSwitchAreABadHandshake) {
  std::vector<std::string> keys;
  // Each answer differs from a valid switch in one deciding way: a plain 404, an accept value for
  // another key, no Upgrade header, and status 200 with otherwise correct headers.
  const std::vector<std::function<std::string(const std::string&)>> answers = {
      [](const std::string&) { return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"; },
      [](const std::string& key) {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               acceptKey(key + "x") + "\r\n\r\n";
      },
      [](const std::string& key) {
        return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               acceptKey(key) + "\r\n\r\n";
      },
      [](const std::string& key) {
        return "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               acceptKey(key) + "\r\n\r\n";
      },
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    // The previous dialNow() closed the acceptor, so each round needs a new one, on a port of its
    // own.
    acceptor_ = tcp::acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    serve(answers[i]);
    ClientDialResult result = dialNow(url());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "websocket: bad handshake");
    EXPECT_FALSE(result.error().osLevel());
    keys.push_back(request_.substr(request_.find("Sec-WebSocket-Key: ") + 19, 24));
  }
  EXPECT_NE(keys[0], keys[1]) << "every dial needs a fresh key";
}

}  // namespace
}  // namespace platform::websocket
