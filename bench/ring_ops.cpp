// What a loop's waiting and its socket operations cost, apart from the gateway's own
// work: the upstream side of a forwarded request, done COUNT times in a row on one loop
// (dial with the four options, send a 200-byte head, read a 100-byte answer, close),
// against an upstream in a process of its own.
//
//   ring_ops MODE COUNT      MODE: epoll   Asio's sockets on Asio's epoll reactor
//                                  waiter  Asio's sockets on a loop that waits on its ring
//                                  ring    LoopSocket's ring operations
//
// bench/ring_ops.sh runs it under callgrind and perf for the figures per request.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/loop_socket.hpp"
#include "platform/loop/uring/loop_ring.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kHead = [] {
  std::string head = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ring-ops\r\n";
  head += "X-Filler: " + std::string(200 - head.size() - 14, 'x') + "\r\n\r\n";
  return head;
}();
const std::string kAnswer = [] {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  answer += "Content-Length: " + std::to_string(100 - answer.size() - 20) + "\r\n\r\n";
  return answer + std::string(100 - answer.size(), 'a');
}();

// The upstream: answers each head and closes once the client has.
asio::awaitable<void> answer(tcp::socket socket) {
  std::string in;
  for (;;) {
    char buffer[1024];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
    in.append(buffer, n);
    if (in.find("\r\n\r\n") != std::string::npos) break;
  }
  co_await asio::async_write(socket, asio::buffer(kAnswer), kTuple);
  char rest[64];
  co_await socket.async_read_some(asio::buffer(rest), kTuple);
}

asio::awaitable<void> upstream(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket)), asio::detached);
  }
}

// One request's upstream side through Asio's socket, as the dialer does it today.
asio::awaitable<bool> throughAsio(asio::io_context& loop, const tcp::endpoint& peer) {
  tcp::socket socket(loop);
  socket.open(tcp::v4());
  socket.set_option(tcp::no_delay(true));
  platform::net::setKeepAlive(socket, std::chrono::seconds(200));
  auto [connectError] = co_await socket.async_connect(peer, kTuple);
  if (connectError) co_return false;
  co_await asio::async_write(socket, asio::buffer(kHead), kTuple);
  char answer[100];
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(answer), kTuple);
  co_return !ec && n == sizeof answer;
}

asio::awaitable<bool> throughLoopSocket(asio::io_context& loop, const tcp::endpoint& peer) {
  platform::net::LoopSocket socket(loop.get_executor());
  const asio::const_buffer head = asio::buffer(kHead);
  auto [dialError, step, sent] = co_await socket.dial(peer, {}, std::span(&head, 1), kTuple);
  if (dialError || sent != head.size()) co_return false;
  char answer[100];
  std::size_t got = 0;
  while (got < sizeof answer) {
    auto [ec, n] = co_await socket.readSome(std::span(answer + got, sizeof answer - got), kTuple);
    if (ec) co_return false;
    got += n;
  }
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ring_ops epoll|waiter|ring COUNT\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const long count = std::atol(argv[2]);

  asio::io_context upstreamLoop(1);
  tcp::acceptor acceptor(upstreamLoop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint peer = acceptor.local_endpoint();
  const pid_t child = ::fork();
  if (child == 0) {
    asio::co_spawn(upstreamLoop, upstream(acceptor), asio::detached);
    upstreamLoop.run();
    return 0;
  }
  acceptor.close();

  asio::io_context loop(1);
  if (mode != "epoll") platform::uring::prepare(loop);
  int failures = 0;
  {
    platform::uring::LoopRing ring(loop);
    if (mode != "epoll" && platform::uring::ringOf(loop) == nullptr) {
      std::fprintf(stderr, "ring_ops: no ring here\n");
      return 1;
    }
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          for (long i = 0; i < count; ++i) {
            const bool ok =
                mode == "ring" ? co_await throughLoopSocket(loop, peer) : co_await throughAsio(loop, peer);
            if (!ok) ++failures;
          }
        },
        asio::detached);
    loop.run();
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  if (failures > 0) std::fprintf(stderr, "ring_ops: %d of %ld requests failed\n", failures, count);
  return failures > 0 ? 1 : 0;
}
