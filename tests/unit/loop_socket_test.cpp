// LoopSocket on both of its sides, a loop's ring and Asio's sockets, against real peers
// on loopback: what dial() sets up and sends, data both ways, failures, cancellation,
// close with operations in flight, and (on the ring) what the loop's thread may rely on
// when its ring waits for it: Asio's timers and posts from other threads still wake it,
// and handlers pending when the ring closes are dropped, never run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include "platform/net/loop_socket.hpp"
#include "platform/loop/uring/loop_ring.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using platform::net::DialSocketOptions;
using platform::net::DialStep;
using platform::net::LoopSocket;
using platform::net::Peeked;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kDeadline = 20s;

// One piece of bytes, as the socket's operations take them.
struct Piece {
  explicit Piece(std::string_view text) : buffer(asio::buffer(text.data(), text.size())) {}
  operator std::span<const asio::const_buffer>() const { return std::span(&buffer, 1); }
  asio::const_buffer buffer;
};

enum class Side { ring, asio };

std::string sideName(const ::testing::TestParamInfo<Side>& info) {
  return info.param == Side::ring ? "Ring" : "Asio";
}

// The timer of the established TCP connection from local port `from` to port `to`, as
// /proc/net/tcp shows it: "02:..." for keep-alive, and its remaining time in 1/100 s.
std::string keepAliveTimer(unsigned short from, unsigned short to) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    auto port = [](const std::string& address) {
      return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (state == "01" && port(local) == from && port(remote) == to) return timer;
  }
  return "";
}

class LoopSocketTest : public ::testing::TestWithParam<Side> {
 protected:
  void SetUp() override {
    if (GetParam() == Side::ring) {
      if (const char* why = platform::uring::refusal()) GTEST_SKIP() << "no ring here: " << why;
      platform::uring::prepare(loop_);
    }
    acceptor_.emplace(loop_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  // Runs `body` on the loop, waiting on its ring on the ring's side, until it ends.
  void run(std::function<asio::awaitable<void>()> body) {
    platform::uring::LoopRing ring(loop_);
    bool done = false;
    asio::co_spawn(loop_, body(), [&](std::exception_ptr fault) {
      done = true;
      if (fault) std::rethrow_exception(fault);
    });
    loop_.run_for(kDeadline);
    EXPECT_TRUE(done) << "not done within the deadline";
  }

  tcp::endpoint peer() const { return acceptor_->local_endpoint(); }
  tcp::acceptor& acceptor() { return *acceptor_; }

  // A listener whose queue is full (one connection, with a backlog of 0): it drops
  // further connections' SYNs, which then wait for their time limit.
  asio::awaitable<tcp::endpoint> silentPeer() {
    full_.emplace(loop_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    full_->listen(0);
    queued_ = std::make_unique<LoopSocket>(loop_.get_executor());
    co_await queued_->dial(full_->local_endpoint(), {}, {}, kTuple);
    co_return full_->local_endpoint();
  }

  asio::io_context loop_{1};
  // Made once the loop is prepared: the first socket makes its reactor.
  std::optional<tcp::acceptor> acceptor_;
  std::optional<tcp::acceptor> full_;
  std::unique_ptr<LoopSocket> queued_;
};

TEST_P(LoopSocketTest, DialSetsUpSendsTheFirstBytesAndCarriesDataBothWays) {
  run([&]() -> asio::awaitable<void> {
    LoopSocket socket(loop_.get_executor());
    EXPECT_EQ(socket.onRing(), GetParam() == Side::ring);
    // What the dial does not send of its first pieces is the caller's to send.
    const std::array<asio::const_buffer, 3> first = {asio::const_buffer(), asio::buffer("GET / ", 6),
                                                     asio::buffer("HTTP/1.1\r\n", 10)};
    auto [dialError, step, sent] = co_await socket.dial(peer(), DialSocketOptions{7s, 5s}, first, kTuple);
    EXPECT_FALSE(dialError) << dialError.message();
    EXPECT_EQ(step, DialStep::send);
    EXPECT_GE(sent, GetParam() == Side::ring ? 6u : 0u);
    const std::vector<asio::const_buffer> rest = platform::net::detail::after(first, sent);
    auto [restError, restSent] = co_await socket.write(rest, kTuple);
    EXPECT_FALSE(restError);
    EXPECT_EQ(sent + restSent, 16u);
    auto [acceptError, accepted] = co_await acceptor().async_accept(kTuple);
    EXPECT_FALSE(acceptError);
    tcp::socket far = std::move(accepted);
    char head[16];
    auto [readHead, n] = co_await asio::async_read(far, asio::buffer(head), kTuple);
    EXPECT_EQ(std::string(head, n), "GET / HTTP/1.1\r\n");
    // Keep-alive is on, its first probe due after at most 7 s (once the head is
    // acknowledged: until then the retransmission timer shows).
    std::string timer = keepAliveTimer(far.remote_endpoint().port(), peer().port());
    asio::steady_timer poll(loop_);
    for (int i = 0; i < 400 && !timer.starts_with("02:"); ++i) {
      poll.expires_after(5ms);
      co_await poll.async_wait(kTuple);
      timer = keepAliveTimer(far.remote_endpoint().port(), peer().port());
    }
    EXPECT_TRUE(timer.starts_with("02:")) << timer;
    if (timer.size() > 3) {
      EXPECT_LE(std::stoul(timer.substr(3), nullptr, 16), 700u) << timer;
    }

    // Many pieces, more than one sendmsg takes, and more bytes than the socket's buffer.
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
      pieces.push_back(std::string(i == 20 ? 1 << 20 : i + 1, static_cast<char>('a' + i % 26)));
      expected += pieces.back();
      if (i == 7) pieces.emplace_back();
    }
    std::vector<asio::const_buffer> buffers;
    for (const auto& p : pieces) buffers.push_back(asio::buffer(p));
    std::string received(expected.size(), '\0');
    auto reading = asio::co_spawn(
        loop_,
        [&]() -> asio::awaitable<std::size_t> {
          auto [ec, got] = co_await asio::async_read(far, asio::buffer(received), kTuple);
          co_return got;
        },
        asio::deferred);
    auto [writeError, written] = co_await socket.write(buffers, kTuple);
    EXPECT_FALSE(writeError) << writeError.message();
    EXPECT_EQ(written, expected.size());
    EXPECT_EQ(co_await std::move(reading)(asio::use_awaitable), expected.size());
    EXPECT_TRUE(received == expected);

    co_await asio::async_write(far, asio::buffer("answer", 6), kTuple);
    char answer[64];
    auto [readError, got] = co_await socket.readSome(answer, kTuple);
    EXPECT_FALSE(readError);
    EXPECT_EQ(std::string(answer, got), "answer");
    far.close();
    auto [endError, none] = co_await socket.readSome(answer, kTuple);
    EXPECT_EQ(endError, asio::error::eof);
    EXPECT_EQ(none, 0u);
  });
}

TEST_P(LoopSocketTest, DialFailuresNameTheirStep) {
  run([&]() -> asio::awaitable<void> {
    const tcp::endpoint silent = co_await silentPeer();
    tcp::endpoint refusing = peer();
    acceptor().close();
    struct Case {
      const char* name;
      tcp::endpoint to;
      std::chrono::seconds limit;
      error_code expected;
    };
    const Case cases[] = {
        {"refused", refusing, 5s, asio::error::connection_refused},
        {"no answer in time", silent, 1s, boost::beast::error::timeout},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LoopSocket socket(loop_.get_executor());
      const auto started = std::chrono::steady_clock::now();
      auto [ec, failedAt, sent] =
          co_await socket.dial(c.to, DialSocketOptions{7s, c.limit}, Piece("x"), kTuple);
      EXPECT_EQ(ec, c.expected) << ec.message();
      EXPECT_EQ(failedAt, DialStep::connect);
      EXPECT_EQ(sent, 0u);
      EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 2s);
    }
  });
}

TEST_P(LoopSocketTest, DialsStartedTogetherAllConnect) {
  // More dial chains in one pass of the loop than the ring's submission queue holds:
  // each must still go into the kernel whole.
  run([&]() -> asio::awaitable<void> {
    constexpr int kDials = 100;
    std::vector<std::unique_ptr<LoopSocket>> sockets;
    std::vector<error_code> outcomes(kDials, asio::error::would_block);
    int done = 0;
    asio::steady_timer allDone(loop_, asio::steady_timer::time_point::max());
    for (int i = 0; i < kDials; ++i) {
      sockets.push_back(std::make_unique<LoopSocket>(loop_.get_executor()));
      sockets.back()->dial(peer(), {}, {}, [&, i](error_code ec, DialStep, std::size_t) {
        outcomes[i] = ec;
        if (++done == kDials) allDone.cancel();
      });
    }
    co_await allDone.async_wait(kTuple);
    for (int i = 0; i < kDials; ++i) EXPECT_FALSE(outcomes[i]) << i << ": " << outcomes[i].message();
  });
}

TEST_P(LoopSocketTest, ACancelledOperationEndsAloneAndTheSocketGoesOn) {
  run([&]() -> asio::awaitable<void> {
    // A dial that would wait 200 s, cancelled through its handler's slot.
    const tcp::endpoint silent = co_await silentPeer();
    asio::cancellation_signal signal;
    asio::steady_timer soon(loop_, 50ms);
    soon.async_wait([&](error_code) { signal.emit(asio::cancellation_type::terminal); });
    LoopSocket stuck(loop_.get_executor());
    auto [dialError, failedAt, none] =
        co_await stuck.dial(silent, {}, {}, asio::bind_cancellation_slot(signal.slot(), kTuple));
    EXPECT_EQ(dialError, asio::error::operation_aborted) << dialError.message();

    LoopSocket socket(loop_.get_executor());
    auto [ec, step, sent] = co_await socket.dial(peer(), {}, {}, kTuple);
    EXPECT_FALSE(ec);
    auto [acceptError, far] = co_await acceptor().async_accept(kTuple);
    char byte[8];
    soon.expires_after(50ms);
    soon.async_wait([&](error_code) { signal.emit(asio::cancellation_type::terminal); });
    auto [readError, n] = co_await socket.readSome(byte, asio::bind_cancellation_slot(signal.slot(), kTuple));
    EXPECT_EQ(readError, asio::error::operation_aborted);
    soon.expires_after(50ms);
    soon.async_wait([&](error_code) { socket.cancel(); });
    auto [waitError] = co_await socket.waitReadable(kTuple);
    EXPECT_EQ(waitError, asio::error::operation_aborted);

    // Neither cancellation left anything behind that takes the next bytes.
    co_await asio::async_write(far, asio::buffer("x", 1), kTuple);
    auto [readyError] = co_await socket.waitReadable(kTuple);
    EXPECT_FALSE(readyError);
    auto [again, got] = co_await socket.readSome(byte, kTuple);
    EXPECT_FALSE(again);
    EXPECT_EQ(std::string(byte, got), "x");
  });
}

TEST_P(LoopSocketTest, ClosingWithOperationsInFlightAbortsThemAndNoOtherSocketGetsTheirBytes) {
  run([&]() -> asio::awaitable<void> {
    // A dial still connecting, closed: it ends at once, though nothing else wakes the
    // loop, and its socket must not be the next one's.
    LoopSocket dialing(loop_.get_executor());
    error_code dialOutcome = asio::error::would_block;
    asio::steady_timer dialEnded(loop_, asio::steady_timer::time_point::max());
    dialing.dial(co_await silentPeer(), {}, Piece("late"), [&](error_code ec, DialStep, std::size_t) {
      dialOutcome = ec;
      dialEnded.cancel();
    });
    dialing.close();
    const auto closed = std::chrono::steady_clock::now();
    co_await dialEnded.async_wait(kTuple);
    // Far below the second after which Asio's timed run would wake the loop anyway.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 500ms);
    auto first = std::make_unique<LoopSocket>(loop_.get_executor());
    co_await first->dial(peer(), {}, {}, kTuple);
    auto [e1, farFirst] = co_await acceptor().async_accept(kTuple);
    char into[16];
    error_code firstOutcome;
    std::size_t firstBytes = 99;
    bool firstDone = false;
    first->readSome(into, [&](error_code ec, std::size_t n) {
      firstOutcome = ec;
      firstBytes = n;
      firstDone = true;
    });
    first->close();
    LoopSocket second(loop_.get_executor());
    co_await second.dial(peer(), {}, {}, kTuple);
    auto [e2, farSecond] = co_await acceptor().async_accept(kTuple);
    co_await asio::async_write(farSecond, asio::buffer("second", 6), kTuple);
    char got[16];
    auto [ec, n] = co_await second.readSome(got, kTuple);
    EXPECT_EQ(std::string(got, n), "second");
    asio::steady_timer settle(loop_, 20ms);
    co_await settle.async_wait(kTuple);
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(firstOutcome, asio::error::operation_aborted);
    EXPECT_EQ(firstBytes, 0u);
    EXPECT_EQ(dialOutcome, asio::error::operation_aborted) << dialOutcome.message();
    first.reset();
  });
}

TEST_P(LoopSocketTest, AnAcceptedSocketIsServedAsADialedOne) {
  run([&]() -> asio::awaitable<void> {
    tcp::socket client(loop_);
    co_await client.async_connect(peer(), kTuple);
    auto [ec, accepted] = co_await acceptor().async_accept(kTuple);
    LoopSocket socket(loop_.get_executor(), accepted.release(), tcp::v4());
    EXPECT_EQ(socket.onRing(), GetParam() == Side::ring);
    co_await asio::async_write(client, asio::buffer("ping", 4), kTuple);
    auto [waitError] = co_await socket.waitReadable(kTuple);
    EXPECT_FALSE(waitError);
    EXPECT_EQ(socket.peekReadable(), Peeked::data);
    char got[8];
    auto [readError, n] = co_await socket.readSome(got, kTuple);
    EXPECT_EQ(std::string(got, n), "ping");
    EXPECT_EQ(socket.peekReadable(), Peeked::nothingYet);

    // A wait for readability beside a read, as the client watch keeps one: both end when
    // bytes come, and the read has them.
    error_code waited = asio::error::would_block;
    error_code read = asio::error::would_block;
    std::size_t readBytes = 0;
    asio::steady_timer bothDone(loop_, asio::steady_timer::time_point::max());
    auto oneDone = [&] {
      if (waited != asio::error::would_block && read != asio::error::would_block) bothDone.cancel();
    };
    socket.waitReadable([&](error_code ec) {
      waited = ec;
      oneDone();
    });
    socket.readSome(got, [&](error_code ec, std::size_t bytes) {
      read = ec;
      readBytes = bytes;
      oneDone();
    });
    co_await asio::async_write(client, asio::buffer("next", 4), kTuple);
    co_await bothDone.async_wait(kTuple);
    EXPECT_FALSE(waited);
    EXPECT_FALSE(read);
    EXPECT_EQ(std::string(got, readBytes), "next");
    EXPECT_EQ(socket.peekReadable(), Peeked::nothingYet);
    auto [writeError, written] = co_await socket.write(Piece("pong"), kTuple);
    EXPECT_EQ(written, 4u);

    // Handed on as Asio's socket (a connection taken over) with a wait pending, as the
    // client watch leaves one: the wait ends as aborted and the bytes are Asio's.
    error_code watched = asio::error::would_block;
    socket.waitReadable([&](error_code ec) { watched = ec; });
    socket.cancel();
    tcp::socket handed = std::move(socket.asio());
    EXPECT_FALSE(socket.isOpen());
    co_await asio::async_write(client, asio::buffer("more", 4), kTuple);
    auto [moreError, more] = co_await asio::async_read(handed, asio::buffer(got, 4), kTuple);
    EXPECT_EQ(std::string(got, more), "more");
    EXPECT_EQ(watched, asio::error::operation_aborted);
    handed.shutdown(tcp::socket::shutdown_send);
    std::string back;
    auto [endError, all] = co_await asio::async_read(client, asio::dynamic_buffer(back), kTuple);
    EXPECT_EQ(endError, asio::error::eof);
    EXPECT_EQ(back, "pong");
  });
}

INSTANTIATE_TEST_SUITE_P(Sides, LoopSocketTest, ::testing::Values(Side::ring, Side::asio), sideName);

// The loop's own thread waits on the ring: whatever would end Asio's epoll_wait must
// end that wait too.
class RingLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = platform::uring::refusal()) GTEST_SKIP() << "no ring here: " << why;
    platform::uring::prepare(loop_);
  }
  asio::io_context loop_{1};
};

TEST_F(RingLoopTest, TimersPostsFromOtherThreadsAndStopWakeTheWaitingLoop) {
  platform::uring::LoopRing ring(loop_);
  auto guard = asio::make_work_guard(loop_);
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration timerAfter{};
  std::atomic<int> posted = 0;
  asio::steady_timer timer(loop_, 100ms);
  timer.async_wait([&](error_code) {
    timerAfter = std::chrono::steady_clock::now() - started;
    EXPECT_NE(platform::uring::ringOf(loop_), nullptr);
  });
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    asio::post(loop_, [&] { ++posted; });
    while (posted == 0 && std::chrono::steady_clock::now() - started < kDeadline) std::this_thread::yield();
    loop_.stop();
  });
  loop_.run();
  other.join();
  EXPECT_GE(timerAfter, 100ms);
  EXPECT_LT(timerAfter, 2s);
  EXPECT_EQ(posted, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(RingLoopTest, TheRunEndsWithTheLastRingOperationAndHandlersLeftAtCloseAreDropped) {
  tcp::acceptor acceptor(loop_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto token = std::make_shared<int>(0);
  bool ran = false;
  {
    platform::uring::LoopRing ring(loop_);
    LoopSocket socket(loop_.get_executor());
    ASSERT_TRUE(socket.onRing());
    // Nothing but the dial keeps the loop running: run() returns once it has completed.
    error_code dialed = asio::error::would_block;
    socket.dial(acceptor.local_endpoint(), {}, {},
                [&](error_code ec, DialStep, std::size_t) { dialed = ec; });
    loop_.run_for(kDeadline);
    EXPECT_FALSE(dialed) << dialed.message();
    // A read that nothing answers is in the ring when the ring closes.
    char byte;
    socket.readSome(std::span(&byte, 1), [&ran, token](error_code, std::size_t) { ran = true; });
    loop_.restart();
    loop_.poll();
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
