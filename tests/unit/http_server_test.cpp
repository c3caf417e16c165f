// The server layer on a real socket: a test engine with its own handlers, driven by a
// raw client that sends exact bytes and reads what comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/engine.hpp"
#include "platform/http/mode.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/server.hpp"
#include "test_support.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs the server on a thread of its own while the test's thread plays the client with blocking
// calls. A test registers its handlers first, then calls start(), then exchange(): once the thread
// runs, it uses engine_ without a lock.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { setMode(Mode::test); }

  void start(ServerLimits limits = {}) {
    server_ = std::make_unique<Server>(
        ioc_, [this](Request& r, ResponseWriter& w) { return engine_.serve(r, w); }, limits);
    std::string error;
    // A failed assert leaves start() before the thread exists, which is why TearDown() asks
    // joinable().
    ASSERT_FALSE(server_->listen(0, error)) << error;
    server_->start();
    // Started last, because run() returns at once on a context that has no work.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    // Stops without waiting for open connections. The join then makes sure no handler still uses
    // engine_ or report_ when the members are destroyed.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Sends `bytes` (each piece after `pause`) and reads until the server closes the
  // connection (bounded by a receive timeout so a fault can never hang the test).
  std::string exchange(const std::string& bytes, bool halfClose = false) {
    // A single piece is never preceded by a pause, so the empty duration has no effect.
    return exchange(std::vector{bytes}, {}, halfClose);
  }
  std::string exchange(const std::vector<std::string>& pieces, std::chrono::milliseconds pause,
                       bool halfClose = false) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->localPort()));
    unit_support::limitBlockingReads(socket, 10);
    // With no pieces nothing is sent and the call only waits for the server to close. The pause
    // comes before each piece but the first, so six pieces take five pauses.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(pause);
      asio::write(socket, asio::buffer(pieces[i]));
    }
    if (halfClose) socket.shutdown(tcp::socket::shutdown_send);
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      // The bytes are kept before the error is looked at. A close, a reset and a timeout all end
      // the loop alike, so the returned text does not tell which it was.
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }

  // Returns a copy made under the lock, since capture_ appends on the server's thread.
  std::string report() {
    std::lock_guard lock(mutex_);
    return report_;
  }

  // Declared ahead of server_, which is built on it and so is destroyed before it.
  asio::io_context ioc_;
  Engine engine_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::string report_;
  // Given to recoveryStage() as its output. It appends, so a report written in several pieces is
  // still kept whole.
  TextOutput capture_ = [this](std::string_view text) {
    std::lock_guard lock(mutex_);
    report_.append(text);
  };
};

TEST_F(ServerTest, FaultBeforeTheStatusLineIsAnswered500WithAnEmptyBody) {
  engine_.use(recoveryStage(capture_));
  engine_.handle(
      "GET", "/*path",
      [](Context& ctx) -> asio::awaitable<void> {
        ctx.writer.header().set("X-Before", "1");
        throw std::runtime_error("handler broke");
        // Never reached, but it makes the lambda a coroutine, so the throw happens while the
        // handler is awaited and not in the call that creates it.
        co_return;
      },
      "test");
  start();
  std::string answer = exchange(
      "GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: secret\r\nProxy-Authorization: p\r\n"
      "Cookie: c=1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
  // A length of 0 together with an answer that ends at the blank line shows that the error text
  // does not reach the client.
  EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  std::string r = report();
  EXPECT_TRUE(r.starts_with("\n\n\x1b[31m")) << r;
  EXPECT_NE(r.find("[Recovery] "), std::string::npos);
  // In test mode the error follows the heading directly, with no request dump between them; the
  // next test shows the debug form.
  EXPECT_NE(r.find("panic recovered:\nhandler broke\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("secret"), std::string::npos) << "credentials must never reach the report";
}

TEST_F(ServerTest, DevelopmentReportDumpsTheRequestWithCredentialsMasked) {
  engine_.use(recoveryStage(capture_));
  engine_.handle(
      "GET", "/*path",
      [](Context&) -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      },
      "test");
  start();
  // Switched after the stage was built and the server started, so the test also shows that the
  // mode is not fixed at either point.
  setMode(Mode::debug);
  exchange(
      "GET /x?q=1 HTTP/1.1\r\nHost: h\r\nAuthorization: secret\r\nProxy-Authorization: p\r\n"
      "Cookie: c=1\r\nX-Other: v\r\nConnection: close\r\n\r\n");
  setMode(Mode::test);
  std::string r = report();
  // The dump puts Host first and the other headers in alphabetical order, not in the order sent:
  // Connection was sent last but stands second among them. Masked headers keep their names and
  // lose only their values.
  EXPECT_NE(r.find("panic recovered:\nGET /x?q=1 HTTP/1.1\r\nHost: h\r\nAuthorization: *\r\n"
                   "Connection: close\r\nCookie: *\r\nProxy-Authorization: *\r\nX-Other: v\r\n\r\n\nboom\n"),
            std::string::npos)
      << r;
  EXPECT_TRUE(r.ends_with("\x1b[0m\n")) << r;
}

TEST_F(ServerTest, FaultAfterTheStatusLineKeepsItAndClosesWithWhatWasSent) {
  engine_.use(recoveryStage(capture_));
  engine_.handle(
      "GET", "/*path",
      [](Context& ctx) -> asio::awaitable<void> {
        ctx.writer.writeHeader(200);
        co_await ctx.writer.write("partial");
        // Pushes the status line and the first chunk out before the throw; from then on the answer
        // cannot be turned into a 500.
        co_await ctx.writer.flush();
        throw AbandonAnswer();
      },
      "test");
  start();
  // Keep-alive on purpose: only closing the connection may end this answer.
  std::string answer = exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << answer;
  // The 7 is the length of "partial". A final 0 chunk would tell the client that the answer is
  // complete, so its absence is how the client learns that it was cut off.
  EXPECT_TRUE(answer.ends_with("7\r\npartial\r\n")) << "no final chunk may follow: " << answer;
  EXPECT_NE(report().find("net/http: abort Handler"), std::string::npos);
}

TEST_F(ServerTest, TakenOverConnectionKeepsTheBytesAlreadyRead) {
  engine_.handle(
      "GET", "/*path",
      [](Context& ctx) -> asio::awaitable<void> {
        auto taken = ctx.writer.takeOver();
        if (!taken) co_return;
        // `buffered` holds what the server had read beyond the request head. Without it the new
        // owner of the socket would lose "early bytes", which were sent in the same write as the
        // head.
        std::string reply = "taken:" + taken->buffered;
        co_await asio::async_write(taken->socket, asio::buffer(reply), asio::use_awaitable);
        // The handler owns the socket now; closing it is what ends the client's read loop.
        taken->socket.close();
      },
      "test");
  start();
  // Compared whole, so the server may not add a status line or anything else to a connection that
  // was taken over.
  EXPECT_EQ(exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\nearly bytes"), "taken:early bytes");
}

TEST_F(ServerTest, BodyIsReadOnDemandAfterContinue) {
  engine_.handle(
      "POST", "/*path",
      [](Context& ctx) -> asio::awaitable<void> {
        std::string body;
        co_await readAll(*ctx.request.body, body);
        co_await ctx.writer.write("got:" + body);
      },
      "test");
  start();
  // The client sends the body along without waiting for the 100, yet the interim answer is still
  // expected ahead of the 200.
  std::string answer = exchange(
      "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
  // The text stands right after the blank line and ends the answer, so this short answer, never
  // flushed by the handler, is not sent in chunks.
  EXPECT_TRUE(answer.ends_with("\r\n\r\ngot:hello")) << answer;
}

TEST_F(ServerTest, UnreadBodyIsDrainedSoTheNextRequestIsServed) {
  engine_.handle(
      "POST", "/*path",
      [](Context& ctx) -> asio::awaitable<void> { co_await ctx.writer.write("ignored body"); }, "test");
  start();
  // If the first body stayed unread on the connection, the next request line would begin with
  // "helloPOST /b". The second request asks for the close that ends exchange().
  std::string answer = exchange(
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto first = answer.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << answer;
  // The search starts one character past the first match, so only a second answer can satisfy it.
  EXPECT_NE(answer.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << answer;
}

TEST_F(ServerTest, StatusSetAfterTheAnswerBeganDoesNotChangeIt) {
  engine_.handle(
      "GET", "/*path",
      [](Context& ctx) -> asio::awaitable<void> {
        ctx.writer.writeHeader(201);
        // Sends the head with 201, which the later writeHeader(502) must change neither on the
        // wire nor in status().
        co_await ctx.writer.flush();
        ctx.writer.writeHeader(502);
        EXPECT_EQ(ctx.writer.status(), 201);
      },
      "test");
  start();
  EXPECT_TRUE(exchange("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 201 Created\r\n"));
}

// Limits short enough for a test; the server's own are a minute and more.
ServerLimits shortLimits() {
  return ServerLimits{.headTimeout = std::chrono::milliseconds(300),
                      .idleTimeout = std::chrono::milliseconds(300),
                      .bodyTimeout = std::chrono::milliseconds(300)};
}

TEST_F(ServerTest, WaitsOnTheClientEndAtTheirLimits) {
  std::string bodyError;
  engine_.handle(
      "POST", "/*path",
      [&](Context& ctx) -> asio::awaitable<void> {
        std::string body;
        auto ec = co_await readAll(*ctx.request.body, body);
        // Taken after the co_await, so the mutex is not held while the coroutine is suspended.
        std::lock_guard lock(mutex_);
        bodyError = ec.message();
      },
      "test");
  start(shortLimits());
  // Nothing sent: the idle connection is closed without an answer.
  EXPECT_EQ(exchange(std::vector<std::string>{}, {}), "");
  // A head that does not complete in time is answered 408.
  EXPECT_TRUE(exchange("GET /x HTTP/1.1\r\nHost: h\r\n").starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  // After an answer, a kept-alive connection that stays idle is closed.
  std::string kept = exchange("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok");
  // The handler writes nothing, and the request is still answered with 200.
  EXPECT_TRUE(kept.starts_with("HTTP/1.1 200 OK\r\n")) << kept;
  // Running out of idle time after a complete exchange is a plain close, unlike a head that was
  // begun and not finished.
  EXPECT_EQ(kept.find("HTTP/1.1 408"), std::string::npos) << kept;
  // A body that stops moving ends the request as if the client had gone.
  std::string stalled = exchange("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten..");
  // Only 10 of the 100 announced bytes were sent, so the read in the handler cannot complete.
  EXPECT_EQ(stalled, "") << "no answer goes to a client whose body stalled";
  // The handler learns of it as of a client gone (it may do so after the client saw the
  // connection end).
  const std::string cancelled = boost::system::error_code(asio::error::operation_aborted).message();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The earlier POST already left its own message here, so the loop waits for the expected
      // text and not just for any text. The deadline turns a missing one into a failed check
      // instead of an endless loop.
      if (bodyError == cancelled || std::chrono::steady_clock::now() > until) {
        EXPECT_EQ(bodyError, cancelled);
        break;
      }
    }
    // Sleeps outside the locked block, so that the handler can take the mutex and store its
    // result.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(ServerTest, KeptAliveConnectionIsServedAgainAfterItWentCold) {
  engine_.handle(
      "GET", "/*path",
      [](Context& ctx) -> asio::awaitable<void> { co_await ctx.writer.write("path:" + ctx.request.path); },
      "test");
  // Idle connections give their buffer back after a second; the idle limit is far off.
  start(ServerLimits{.idleTimeout = std::chrono::seconds(5)});
  // The pause of 1500 ms lies between the one second after which the buffer is given back and the
  // idle limit of five seconds.
  std::string answers = exchange({"GET /first HTTP/1.1\r\nHost: h\r\n\r\n",
                                  "GET /second HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"},
                                 std::chrono::milliseconds(1500));
  EXPECT_NE(answers.find("path:/first"), std::string::npos) << answers;
  // The second answer is complete only if its request was read correctly into a buffer obtained
  // anew.
  EXPECT_TRUE(answers.ends_with("path:/second")) << answers;
}

TEST_F(ServerTest, ExchangesInProgressAreNeverCut) {
  engine_.handle(
      "POST", "/*path",
      [](Context& ctx) -> asio::awaitable<void> {
        std::string body;
        co_await readAll(*ctx.request.body, body);
        // Longer than every limit before the answer, then an answer read slowly.
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(1));
        // This second is longer than the limits of 300, 300 and 600 ms set below, and neither side
        // sends anything during it.
        co_await wait.async_wait(asio::use_awaitable);
        co_await ctx.writer.write("got:" + body);
      },
      "test");
  start(ServerLimits{.headTimeout = std::chrono::milliseconds(300),
                     .idleTimeout = std::chrono::milliseconds(300),
                     .bodyTimeout = std::chrono::milliseconds(600)});
  // A body that keeps moving, slower in all than the body limit.
  std::vector<std::string> pieces{
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"};
  for (char c : std::string("hello")) pieces.emplace_back(1, c);
  // Six pieces make five pauses of 200 ms, so the body takes about 1000 ms against a limit of 600
  // ms. Each gap stays well below the limit, so the test passes only if the limit starts again
  // whenever bytes arrive.
  std::string answer = exchange(pieces, std::chrono::milliseconds(200));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("got:hello")) << answer;
}

}  // namespace
}  // namespace platform::http
