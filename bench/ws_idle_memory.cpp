// What a relayed WebSocket session costs the gateway.
//
// Idle memory: opens N pairs of loopback TCP connections (client <-> gateway front,
// gateway back <-> target), measures the resident size, then makes the gateway's two
// sockets of each pair message connections (server role at the front, client role at
// the back) and starts the gateway's session on them (proxy::startSession, as the proxy
// does: both pumps waiting for a message), and measures again. The
// difference over N is the memory an idle relayed session holds beyond its sockets and
// beyond what the HTTP server keeps for the connection that was upgraded.
//
// Relay cost: through one such session, the client sends M messages of 64 KiB, each as
// one masked frame the way browsers send them, that the target reads; the gateway (its
// session, records going nowhere) runs on a thread of its own, whose CPU time per message
// is reported with the throughput.
//
//   ws_idle_memory [PAIRS=1000] [MESSAGES=4000]
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/tcp_stream.hpp"
#include "platform/websocket/connection.hpp"
#include "proxy/ws_proxy.hpp"

namespace asio = boost::asio;
namespace ws = platform::websocket;
using tcp = asio::ip::tcp;

namespace {

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A connected pair of loopback sockets: [0] the connecting end, [1] the accepted one.
std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& io, tcp::acceptor& acceptor) {
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// Records go nowhere: what a record costs is the logger's own business.
class NullLogger final : public gateway::proxy::Logger {
 public:
  void log(gateway::proxy::LogLevel, std::string_view, std::span<const platform::FormatArg>) override {}
};

const auto nullLogger = std::make_shared<NullLogger>();

// What the gateway runs for a session once both connections stand; it goes away by
// itself once both have ended.
void startSession(std::unique_ptr<ws::MessageStream> front, std::unique_ptr<ws::MessageStream> back) {
  gateway::proxy::startSession(std::move(front), std::move(back), {}, {}, {}, nullLogger,
                               [](platform::http::ResponseWriter&, std::string_view) {});
}

struct Session {
  tcp::socket client;
  tcp::socket front;
  tcp::socket back;
  tcp::socket target;
};

Session openSession(asio::io_context& io, tcp::acceptor& acceptor) {
  auto [client, front] = connectedPair(io, acceptor);
  auto [back, target] = connectedPair(io, acceptor);
  return Session{std::move(client), std::move(front), std::move(back), std::move(target)};
}

// The gateway's part of a session: its two sockets as message connections, and the
// session on them.
void relay(Session& s) {
  startSession(std::make_unique<ws::MessageStream>(
                   std::make_unique<platform::net::TcpStream>(std::move(s.front)), ws::Role::server),
               std::make_unique<ws::MessageStream>(
                   std::make_unique<platform::net::TcpStream>(std::move(s.back)), ws::Role::client));
}

// One message as a browser sends it: a single masked frame.
std::string maskedFrame(int opcode, const std::string& payload) {
  std::string out{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int messages = argc > 2 ? std::atoi(argv[2]) : 4000;

  // Four descriptors per session.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(4096);
    // The sockets alone first.
    std::vector<Session> sessions;
    sessions.reserve(static_cast<std::size_t>(pairs));
    for (int i = 0; i < pairs; ++i) sessions.push_back(openSession(io, acceptor));
    // One session settles the allocators before the first measure.
    relay(sessions[0]);
    io.poll();
    const long before = residentBytes();
    for (int i = 1; i < pairs; ++i) relay(sessions[i]);
    io.poll();
    const long after = residentBytes();
    std::printf(
        "idle sessions: %d, resident growth %.1f KiB, %.0f bytes per session "
        "(two message connections and the session: two pumps waiting for a message)\n",
        pairs - 1, static_cast<double>(after - before) / 1024.0,
        static_cast<double>(after - before) / (pairs - 1));
    for (Session& s : sessions) {
      s.client.close();
      s.target.close();
    }
    // Every session ends as its peers leave.
    io.run();
  }

  // Relay cost: the client and the target on one thread, the gateway on another.
  asio::io_context peers;
  asio::io_context gateway;
  tcp::acceptor acceptor(peers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto [clientSocket, frontSocket] = connectedPair(peers, acceptor);
  auto [backSocket, targetSocket] = connectedPair(peers, acceptor);
  ws::MessageStream target(std::make_unique<platform::net::TcpStream>(std::move(targetSocket)),
                           ws::Role::server);
  auto front = std::make_unique<ws::MessageStream>(
      std::make_unique<platform::net::TcpStream>(tcp::socket(gateway, tcp::v4(), frontSocket.release())),
      ws::Role::server);
  auto back = std::make_unique<ws::MessageStream>(
      std::make_unique<platform::net::TcpStream>(tcp::socket(gateway, tcp::v4(), backSocket.release())),
      ws::Role::client);

  const std::string payload(64 * 1024, 'r');
  double gatewayCpu = 0;
  std::thread gatewayThread([&] {
    startSession(std::move(front), std::move(back));
    const double start = threadCpuSeconds();
    gateway.run();
    gatewayCpu = threadCpuSeconds() - start;
  });
  int received = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::string frame = maskedFrame(ws::kBinary, payload);
  asio::co_spawn(
      peers,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < messages; ++i) {
          auto [ec, n] = co_await asio::async_write(clientSocket, asio::buffer(frame),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
      },
      asio::detached);
  asio::co_spawn(
      peers,
      [&]() -> asio::awaitable<void> {
        while (received < messages) {
          ws::ReadResult in = co_await target.readMessage();
          if (in.failure || in.payload.size() != payload.size()) break;
          ++received;
        }
        clientSocket.close();
        target.close();
      },
      asio::detached);
  peers.run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The client's close ends the gateway's reading, and with it the session.
  gatewayThread.join();
  std::printf("relayed %d messages of 64 KiB in %.2f s: %.0f MiB/s, gateway CPU %.1f us per message\n",
              received, wall, received * 64.0 / 1024.0 / wall, gatewayCpu * 1e6 / received);
  return received == messages ? 0 : 1;
}
