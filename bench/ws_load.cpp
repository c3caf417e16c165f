// WebSocket load for bench/ws.sh: an echo upstream and three kinds of client, all on one
// thread with coroutines, built on our own codec (platform::websocket).
//
//   ws_load echo-server PORT
//       Listens on 127.0.0.1:PORT. A WebSocket handshake is answered 101 and every
//       message is echoed with its type; any other request gets 200 "ok" (a readiness
//       probe).
//   ws_load pingpong URL CLIENTS SECONDS [SIZE=32]
//       Each client sends a text message of SIZE bytes and waits for its echo, over and
//       over. Prints round trips/s and the p50/p99/max round-trip latency.
//   ws_load throughput URL CLIENTS SECONDS [SIZE=65536] [WINDOW=4]
//       Each client keeps WINDOW binary messages of SIZE arbitrary bytes in flight.
//       Prints echoed messages/s and MiB/s (one direction).
//   ws_load idle URL SESSIONS HOLD_SECONDS
//       Opens SESSIONS sessions, each checked with one echoed message, prints a line
//       starting with "READY" once all are open (or failed), holds them idle with a read
//       pending for HOLD_SECONDS, then closes them.
//
// All clients connect before the clock starts, so SECONDS is pure load, and every echo
// is compared with what was sent, byte for byte. A dial, read or write that makes no
// progress for 10 s ends its client, which is counted as failed (the first failures are
// printed to stderr); the run goes on with the others. Every mode but echo-server ends
// with one line "RESULT mode=... key=value ..." for scripts. The exit status is 0 when
// at least one client got through, 1 otherwise, 2 on bad usage.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "platform/http/headers.hpp"
#include "platform/net/dialer.hpp"
#include "platform/net/prefixed_stream.hpp"
#include "platform/net/tcp_stream.hpp"
#include "platform/websocket/connection.hpp"
#include "platform/websocket/handshake.hpp"

// GCC 12 matches the aligned_alloc inside Asio's coroutine-frame allocator against the
// frame's class operator delete; the pair is Asio's own and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = platform::websocket;
namespace net = platform::net;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// An operation of a client that makes no progress for this long ends the client.
constexpr auto kStallLimit = std::chrono::seconds(10);
// Idle sessions are opened this many at a time, so that the relay's accept queue and
// its dials to the upstream are not flooded all at once.
constexpr int kOpeners = 64;

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// ---- echo upstream -------------------------------------------------------------------

asio::awaitable<void> echoSession(tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::http::request_parser<beast::http::empty_body> parser;
  parser.header_limit(16 * 1024);
  auto [readError, headBytes] = co_await beast::http::async_read(socket, buffer, parser, kTuple);
  if (readError) co_return;
  const auto& request = parser.get();
  const std::string key(request[beast::http::field::sec_websocket_key]);
  const bool upgrade = beast::http::token_list(request[beast::http::field::upgrade]).exists("websocket");
  if (!upgrade || key.empty()) {
    static constexpr std::string_view kOk =
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
    co_await asio::async_write(socket, asio::buffer(kOk), kTuple);
    co_return;
  }
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::acceptKey(key) + "\r\n\r\n";
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  if (writeError) co_return;

  std::unique_ptr<net::Stream> stream = std::make_unique<net::TcpStream>(std::move(socket));
  if (buffer.size() > 0) {
    // Frames that came in the same read as the request head.
    std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
    stream = std::make_unique<net::PrefixedStream>(std::move(stream), std::move(early));
  }
  ws::MessageStream connection(std::move(stream), ws::Role::server);
  for (;;) {
    ws::ReadResult in = co_await connection.readMessage();
    if (in.failure) break;  // a close frame is answered by the connection itself
    const net::Outcome written = co_await connection.writeMessage(in.type, in.payload);
    if (!written) break;
  }
  connection.close();
}

asio::awaitable<void> echoServer(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      // Out of descriptors or a connection gone while queued: pause instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), echoSession(std::move(socket)), asio::detached);
  }
}

// ---- clients -------------------------------------------------------------------------

// What every client shares: the start gate, the measured window and the counters.
struct Run {
  Run(asio::io_context& io, int clients, std::chrono::seconds length)
      : gate(io, Clock::time_point::max()), clients(clients), length(length) {}

  asio::steady_timer gate;  // cancelled when the measured window opens
  int clients;
  std::chrono::seconds length;
  int ready = 0;    // connected and waiting at the gate
  int failed = 0;   // ended by a failure, at any stage
  int dropped = 0;  // idle sessions that failed during the hold (also in `failed`)
  bool open = false;
  Clock::time_point start, end;

  std::uint64_t sent = 0;      // messages written, all told
  std::uint64_t received = 0;  // echoes read, all told
  std::uint64_t inWindow = 0;  // echoes read inside [start, end)
  std::vector<std::uint32_t> latencyUs;
  std::deque<std::string> failures;  // the first few, for stderr

  void fail(std::string what) {
    ++failed;
    if (failures.size() < 5) failures.push_back(std::move(what));
  }

  // Called once a client is ready or has failed; the last one opens the window for all.
  void arrive() {
    if (ready + failed < clients || open) return;
    open = true;
    start = Clock::now();
    end = start + length;
    gate.cancel();
  }

  asio::awaitable<void> waitForStart() {
    if (!open) co_await gate.async_wait(kTuple);
  }
};

// One client's connection and the time it last made progress, for the watchdog.
struct Client {
  std::unique_ptr<ws::MessageStream> connection;
  Clock::time_point progress = Clock::now();
  bool waiting = false;  // an operation is pending that must complete within kStallLimit
  bool done = false;
  bool stalled = false;  // closed by the watchdog

  void step() { progress = Clock::now(); }

  // What a failed read or write reports: the watchdog's reason when it caused it.
  std::string why(const net::Failure& failure) const {
    return stalled ? "no progress for " + std::to_string(kStallLimit.count()) + " s" : failure.text();
  }
};

// Closes the connection of every client whose pending operation made no progress within
// kStallLimit; the operation then fails and ends the client. Returns once all are done.
asio::awaitable<void> watchdog(std::vector<Client>& clients) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    bool all = true;
    const Clock::time_point now = Clock::now();
    for (Client& c : clients) {
      if (c.done) continue;
      all = false;
      if (c.waiting && c.connection && now - c.progress > kStallLimit) {
        c.stalled = true;
        c.connection->close();
      }
    }
    if (all) co_return;
    tick.expires_after(std::chrono::milliseconds(500));
    co_await tick.async_wait(kTuple);
  }
}

// Dials URL within kStallLimit. Nothing (with the failure counted) when that fails.
asio::awaitable<bool> connect(Run& run, Client& client, const std::string& url) {
  const net::ProxyEnvironment noProxies;
  const platform::http::Headers headers;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, kStallLimit);
  auto [order, thrown, dialed, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, ws::dial(url, headers, noProxies), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !timerError) {
    run.fail("dial: no handshake within " + std::to_string(kStallLimit.count()) + " s");
    co_return false;
  }
  if (thrown || !dialed) {
    run.fail("dial: " + (thrown ? std::string("exception") : dialed.error().text()));
    co_return false;
  }
  client.connection = std::move(*dialed);
  client.step();
  co_return true;
}

// Sends a close frame and waits for the answer (bounded by the watchdog), then closes.
asio::awaitable<void> closeGracefully(Client& client) {
  ws::MessageStream& c = *client.connection;
  const std::string payload = ws::formatCloseMessage(ws::kCloseNormal, "");
  client.waiting = true;
  client.step();
  const net::Outcome closing = co_await c.writeMessage(ws::kClose, payload);
  if (closing) {
    for (;;) {
      ws::ReadResult in = co_await c.readMessage();
      if (in.failure) break;  // the close answer, or the end of the connection
    }
  }
  c.close();
}

void finish(Client& client) {
  client.done = true;
  client.waiting = false;
}

// Writes `payload` as a message of `type` and counts it; false (counted) on failure.
asio::awaitable<bool> send(Run& run, Client& client, int type, const std::string& payload) {
  if (auto written = co_await client.connection->writeMessage(type, payload); !written) {
    run.fail("write: " + client.why(written.error()));
    co_return false;
  }
  ++run.sent;
  client.step();
  co_return true;
}

// Reads the echo of `expected` (same type, same bytes); false (counted) otherwise.
asio::awaitable<bool> readEcho(Run& run, Client& client, int type, const std::string& expected) {
  ws::ReadResult in = co_await client.connection->readMessage();
  if (in.failure) {
    run.fail("read: " + client.why(*in.failure));
    co_return false;
  }
  if (in.type != type || in.payload != expected) {
    run.fail("read: the echo differs from the message (type " + std::to_string(in.type) + ", " +
             std::to_string(in.payload.size()) + " bytes)");
    co_return false;
  }
  ++run.received;
  client.step();
  co_return true;
}

// Writes the message number into the first 16 bytes, so that an echo out of order or from
// another client shows.
void stamp(std::string& payload, int client, std::uint64_t sequence) {
  char text[17];
  std::snprintf(text, sizeof text, "%04x%012llx", client & 0xffff,
                static_cast<unsigned long long>(sequence & 0xffffffffffffULL));
  std::memcpy(payload.data(), text, std::min<std::size_t>(16, payload.size()));
}

asio::awaitable<void> pingpongClient(Run& run, Client& client, int id, std::string url, std::size_t size) {
  client.waiting = true;
  const bool connected = co_await connect(run, client, url);
  if (connected) ++run.ready;
  client.waiting = false;
  run.arrive();
  if (!connected) {
    finish(client);
    co_return;
  }
  co_await run.waitForStart();
  std::string payload(size, 'p');
  bool ok = true;
  client.waiting = true;
  client.step();
  for (std::uint64_t seq = 0; ok && Clock::now() < run.end; ++seq) {
    stamp(payload, id, seq);
    const Clock::time_point sentAt = Clock::now();
    ok = co_await send(run, client, ws::kText, payload);
    if (ok) ok = co_await readEcho(run, client, ws::kText, payload);
    const Clock::time_point now = Clock::now();
    if (ok && now < run.end) {
      ++run.inWindow;
      run.latencyUs.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt).count()));
    }
  }
  if (ok) {
    co_await closeGracefully(client);
  } else {
    client.connection->close();
  }
  finish(client);
}

asio::awaitable<void> throughputClient(Run& run, Client& client, int id, std::string url, std::size_t size,
                                       int window) {
  client.waiting = true;
  const bool connected = co_await connect(run, client, url);
  if (connected) ++run.ready;
  client.waiting = false;
  run.arrive();
  if (!connected) {
    finish(client);
    co_return;
  }
  co_await run.waitForStart();
  client.waiting = true;
  client.step();

  // A writer keeps `window` messages in flight; this coroutine reads their echoes. The
  // timer wakes whichever waits when the other changes the count.
  struct Shared {
    asio::steady_timer changed;
    int inFlight = 0;
    bool writerDone = false;
    bool failed = false;
    std::uint64_t nextExpected = 0;
  };
  auto executor = co_await asio::this_coro::executor;
  Shared shared{asio::steady_timer(executor, Clock::time_point::max())};

  // Arbitrary bytes, as binary messages carry: whatever the relay does with a payload (its
  // log escapes what is not text) meets the bytes it would meet in use.
  std::string content(size, '\0');
  std::mt19937 random(static_cast<unsigned>(id));
  for (char& c : content) c = static_cast<char>(random());

  auto writer = [&]() -> asio::awaitable<void> {
    std::string payload = content;
    for (std::uint64_t seq = 0; !shared.failed && Clock::now() < run.end; ++seq) {
      while (shared.inFlight >= window && !shared.failed) {
        co_await shared.changed.async_wait(kTuple);
      }
      if (shared.failed) break;
      stamp(payload, id, seq);
      if (!co_await send(run, client, ws::kBinary, payload)) {
        shared.failed = true;
        client.connection->close();
        break;
      }
      ++shared.inFlight;
      shared.changed.cancel();
    }
    shared.writerDone = true;
    shared.changed.cancel();
  };
  asio::co_spawn(executor, writer(), asio::detached);

  std::string expected = content;
  for (;;) {
    while (shared.inFlight == 0 && !shared.writerDone && !shared.failed) {
      co_await shared.changed.async_wait(kTuple);
    }
    if (shared.failed || shared.inFlight == 0) break;
    stamp(expected, id, shared.nextExpected++);
    if (!co_await readEcho(run, client, ws::kBinary, expected)) {
      shared.failed = true;
      client.connection->close();
      break;
    }
    if (Clock::now() < run.end) ++run.inWindow;
    --shared.inFlight;
    shared.changed.cancel();
  }
  shared.changed.cancel();
  // The writer ends within one write once it sees the failure or the end, and says so
  // through the timer; its frame refers to `shared`, so this frame waits for it.
  while (!shared.writerDone) co_await shared.changed.async_wait(kTuple);
  if (!shared.failed) {
    co_await closeGracefully(client);
  } else {
    client.connection->close();
  }
  finish(client);
}

// Opens an idle session and checks it with one echoed message; true when it is open.
asio::awaitable<bool> openIdle(Run& run, Client& client, int id, const std::string& url) {
  client.waiting = true;
  bool ok = co_await connect(run, client, url);
  std::string payload(32, 'i');
  stamp(payload, id, 0);
  if (ok) ok = co_await send(run, client, ws::kText, payload);
  if (ok) ok = co_await readEcho(run, client, ws::kText, payload);
  client.waiting = false;  // idle from here on, for as long as the hold lasts
  if (!ok) {
    if (client.connection) client.connection->close();
    finish(client);
  }
  co_return ok;
}

// An open idle session keeps a read pending until the close frame that ends the hold is
// answered, or the connection fails.
asio::awaitable<void> holdIdle(Run& run, Client& client) {
  for (;;) {
    ws::ReadResult in = co_await client.connection->readMessage();
    if (in.failure) {
      if (in.closeCode != ws::kCloseNormal) {
        ++run.dropped;
        run.fail("idle read: " + client.why(*in.failure));
      }
      break;
    }
  }
  client.connection->close();
  finish(client);
}

// Opens sessions one after another while any is left; kOpeners of these run at once.
asio::awaitable<void> idleOpener(Run& run, std::vector<Client>& clients, const std::string& url, int& next) {
  auto executor = co_await asio::this_coro::executor;
  while (next < static_cast<int>(clients.size())) {
    const int id = next++;
    Client& client = clients[static_cast<std::size_t>(id)];
    if (co_await openIdle(run, client, id, url)) {
      ++run.ready;
      asio::co_spawn(executor, holdIdle(run, client), asio::detached);
    }
    run.arrive();
  }
}

std::uint32_t percentile(std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

void printFailures(const Run& run) {
  for (const std::string& f : run.failures) std::fprintf(stderr, "ws_load: failure: %s\n", f.c_str());
}

int usage() {
  std::fprintf(stderr,
               "usage: ws_load echo-server PORT\n"
               "       ws_load pingpong URL CLIENTS SECONDS [SIZE=32]\n"
               "       ws_load throughput URL CLIENTS SECONDS [SIZE=65536] [WINDOW=4]\n"
               "       ws_load idle URL SESSIONS HOLD_SECONDS\n");
  return 2;
}

// A positive decimal argument, or nothing.
std::optional<long> positive(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  asio::io_context io(1);

  if (mode == "echo-server") {
    const auto port = positive(argv[2]);
    if (!port || *port > 65535) return usage();
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(4096);
    std::printf("echo-server listening on 127.0.0.1:%ld\n", *port);
    std::fflush(stdout);
    asio::co_spawn(io, echoServer(acceptor), asio::detached);
    io.run();
    return 0;
  }

  if (argc < 5) return usage();
  const std::string url = argv[2];
  const auto count = positive(argv[3]);
  const auto seconds = positive(argv[4]);
  if (!count || !seconds) return usage();
  const int clients = static_cast<int>(*count);
  std::vector<Client> state(static_cast<std::size_t>(clients));
  Run run(io, clients, std::chrono::seconds(*seconds));

  if (mode == "idle") {
    int next = 0;
    for (int i = 0; i < std::min(kOpeners, clients); ++i) {
      asio::co_spawn(io, idleOpener(run, state, url, next), asio::detached);
    }
    asio::co_spawn(io, watchdog(state), asio::detached);
    // The hold starts when every session is open or has failed; it ends with a close
    // frame on each, whose answer ends the session's pending read.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await run.waitForStart();
          std::printf("READY open=%d failed=%d\n", run.ready, run.failed);
          std::fflush(stdout);
          if (run.ready == 0) co_return;
          asio::steady_timer hold(io, run.length);
          co_await hold.async_wait(kTuple);
          const std::string bye = ws::formatCloseMessage(ws::kCloseNormal, "");
          for (Client& c : state) {
            if (c.done || !c.connection) continue;
            c.waiting = true;
            c.step();
            co_await c.connection->writeMessage(ws::kClose, bye);
          }
        },
        asio::detached);
    io.run();
    printFailures(run);
    std::printf("idle: %d sessions, %d open, %d failed to open, %d dropped while idle\n", clients, run.ready,
                run.failed - run.dropped, run.dropped);
    std::printf("RESULT mode=idle sessions=%d open=%d failed=%d dropped=%d\n", clients, run.ready, run.failed,
                run.dropped);
    return run.ready > 0 ? 0 : 1;
  }

  std::size_t size = 0;
  int window = 1;
  if (mode == "pingpong") {
    size = 32;
    if (argc > 5) {
      const auto s = positive(argv[5]);
      if (!s) return usage();
      size = static_cast<std::size_t>(*s);
    }
    size = std::max<std::size_t>(size, 16);  // room for the stamp
    for (int i = 0; i < clients; ++i) {
      asio::co_spawn(io, pingpongClient(run, state[i], i, url, size), asio::detached);
    }
  } else if (mode == "throughput") {
    size = 65536;
    window = 4;
    if (argc > 5) {
      const auto s = positive(argv[5]);
      if (!s) return usage();
      size = std::max<std::size_t>(static_cast<std::size_t>(*s), 16);
    }
    if (argc > 6) {
      const auto w = positive(argv[6]);
      if (!w) return usage();
      window = static_cast<int>(*w);
    }
    for (int i = 0; i < clients; ++i) {
      asio::co_spawn(io, throughputClient(run, state[i], i, url, size, window), asio::detached);
    }
  } else {
    return usage();
  }
  asio::co_spawn(io, watchdog(state), asio::detached);
  io.run();

  // The window ends early when every client failed before its end.
  const double window_s = std::chrono::duration<double>(std::min(run.end, Clock::now()) - run.start).count();
  const double rate = window_s > 0 ? static_cast<double>(run.inWindow) / window_s : 0;
  printFailures(run);
  if (mode == "pingpong") {
    std::sort(run.latencyUs.begin(), run.latencyUs.end());
    const std::uint32_t p50 = percentile(run.latencyUs, 0.50);
    const std::uint32_t p99 = percentile(run.latencyUs, 0.99);
    const std::uint32_t max = run.latencyUs.empty() ? 0 : run.latencyUs.back();
    std::printf(
        "pingpong: %d clients (%d failed), %zu-byte text messages, %.1f s: "
        "%.0f round trips/s, latency p50 %u us, p99 %u us, max %u us\n",
        clients, run.failed, size, window_s, rate, p50, p99, max);
    std::printf(
        "RESULT mode=pingpong clients=%d failed=%d seconds=%.3f round_trips=%llu "
        "rate=%.1f p50_us=%u p99_us=%u max_us=%u sent=%llu received=%llu\n",
        clients, run.failed, window_s, static_cast<unsigned long long>(run.inWindow), rate, p50, p99, max,
        static_cast<unsigned long long>(run.sent), static_cast<unsigned long long>(run.received));
  } else {
    const double mib = rate * static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf(
        "throughput: %d clients (%d failed), %zu-byte binary messages, window %d, "
        "%.1f s: %.0f messages/s, %.1f MiB/s each way\n",
        clients, run.failed, size, window, window_s, rate, mib);
    std::printf(
        "RESULT mode=throughput clients=%d failed=%d seconds=%.3f messages=%llu "
        "rate=%.1f mib_s=%.2f sent=%llu received=%llu\n",
        clients, run.failed, window_s, static_cast<unsigned long long>(run.inWindow), rate, mib,
        static_cast<unsigned long long>(run.sent), static_cast<unsigned long long>(run.received));
  }
  return run.ready > 0 ? 0 : 1;
}
