// Feeds arbitrary bytes to the gateway as one client connection: a real loopback socket
// into the HTTP server, through the whole chain the gateway runs (recovery, access lines,
// private-network and cross-origin headers, cookie relay, health probe, registrations,
// both forwarding proxies). Each input is written, the sending side is shut, and the
// answers are read until the server closes. Checked on the way:
//  - the server closes the connection within a deadline (nothing hangs on a client that
//    has said all it will say);
//  - what it sent is a sequence of well-formed HTTP/1.1 answers, each complete, up to a
//    "101 Switching Protocols" (after which WebSocket frames follow) or the end.
//
// Forwarding goes nowhere: every outbound connection is refused at once by the connect()
// below, so a registration in the input can never point the gateway at a real service on
// this machine. The pauses between attempts are taken out so that a refused target costs
// microseconds, not a second and a half. The route tables are set back before each input,
// so that an input's outcome never depends on the inputs before it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "dispatcher.hpp"
#include "logging.hpp"
#include "platform/http/server.hpp"
#include "proxy/http_proxy.hpp"
#include "proxy/http_transport.hpp"
#include "proxy/ws_proxy.hpp"
#include "route_tables.hpp"

namespace {

namespace http = platform::http;
namespace bhttp = boost::beast::http;
using namespace gateway;

// Inputs beyond this are cut: everything fits in the socket buffers, so writing never
// waits for a server that has stopped reading.
constexpr std::size_t kMaxInput = 64 * 1024;
// A sanitized server under a loaded machine answers within milliseconds; this much
// silence means it hangs.
constexpr auto kDeadline = std::chrono::seconds(10);

std::atomic<int> serverPort{0};

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view answer) {
  std::fprintf(stderr, "http_server: %s\n--- input (%zu bytes)\n%.*s\n--- answer (%zu bytes)\n%.*s\n", what,
               input.size(), static_cast<int>(std::min<std::size_t>(input.size(), 2048)), input.data(),
               answer.size(), static_cast<int>(std::min<std::size_t>(answer.size(), 2048)), answer.data());
  __builtin_trap();
}

void seedRoutes() {
  httpConfigMap.clear();
  wsConfigMap.clear();
  for (const char* key : {"api", "zov-server"}) {
    httpConfigMap.store(key, proxy::ConfigMap{"http://127.0.0.1:1", {}, {}});
    wsConfigMap.store(key, proxy::ConfigMap{"ws://127.0.0.1:1", {}, {}});
  }
}

// The gateway with its chain, served by one thread of its own for the whole run.
struct Gateway {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<http::Engine> engine;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  Gateway() {
    auto logger = std::make_shared<JsonLineLogger>();
    logger->setOutput(::open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null");
    auto httpProxy = proxy::NewSimpleRpaHttpProxy({[logger](proxy::Options& o) {
      o.targetConfigMap = &httpConfigMap;
      o.logger = logger;
    }});
    // The proxy's own engine, with no pause between attempts.
    auto transport = std::make_shared<proxy::SimpleRpaHttpProxyTransport>(proxy::newInnerTransport(), logger,
                                                                          3, std::chrono::milliseconds(0));
    proxy::SimpleRpaHttpProxy* p = httpProxy.get();
    httpProxy->ReverseProxy = std::make_unique<http::ReverseProxy>(
        [p](const http::Request& in, http::OutboundRequest& out) {
          proxy::rpaRewrite(*p->options.logger, in, out);
        },
        transport, [p](http::ResponseWriter& w, std::string_view error) { p->rpaErrorHandler(w, error); },
        [](std::string_view) {});
    auto wsProxy = proxy::NewSimpleRpaWsProxy({[logger](proxy::Options& o) {
      o.targetConfigMap = &wsConfigMap;
      o.logger = logger;
    }});
    wsProxy->WsReverseProxy->trySleepTime = std::chrono::milliseconds(0);

    auto quiet = [](std::string_view) {};
    engine = newGatewayEngine(ChainOutputs{quiet, false, quiet, quiet}, httpProxy, wsProxy);
    server =
        std::make_unique<http::Server>(ioc, [this](http::Request& request, http::ResponseWriter& writer) {
          return engine->serve(request, writer);
        });
    std::string error;
    if (server->listen(0, error)) {
      std::fprintf(stderr, "http_server: %s\n", error.c_str());
      std::abort();
    }
    serverPort = server->localPort();
    server->start();
    thread = std::thread([this] { ioc.run(); });
  }
};

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

// Writes the input, shuts the sending side and reads until the server closes. Nothing
// when the deadline passed first.
std::optional<std::string> exchange(std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(serverPort.load()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("http_server: connect");
    std::abort();
  }
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (std::size_t sent = 0; sent < input.size();) {
    if (!waitFor(fd, POLLOUT, deadline)) break;
    ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The server closed after refusing what it read so far.
    if (n < 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  std::optional<std::string> result;
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) break;
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of stream, or a reset after the server closed with our bytes unread.
      result = std::move(answer);
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

// Parses the answers one after another; returns what is wrong, or nothing.
const char* checkAnswers(std::string_view answers, bool sawHead) {
  // An answer to HEAD carries no body whatever its headers say, so where the next answer
  // begins depends on which request it answers; that is not worth working out here.
  if (sawHead) {
    return answers.empty() || answers.starts_with("HTTP/1.1 ") ? nullptr : "an answer is not HTTP/1.1";
  }
  while (!answers.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      std::size_t n = 0;
      if (used < answers.size()) {
        n = parser.put(boost::asio::buffer(answers.data() + used, answers.size() - used), ec);
        used += n;
        if (ec && ec != bhttp::error::need_more) return "an answer does not parse";
      }
      if (n == 0) {
        // Out of bytes: only an answer that ends with the connection is complete here.
        ec = {};
        parser.put_eof(ec);
        if (ec) return "an answer is cut short";
        break;
      }
    }
    if (parser.get().version() != 11) return "an answer is not HTTP/1.1";
    if (parser.get().result_int() == 101) return nullptr;
    answers.remove_prefix(used);
  }
  return nullptr;
}

}  // namespace

// Every connection other than the harness's own is refused, whatever its address.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static Connect real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  if (address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(in->sin_port) == serverPort.load()) {
      return real(fd, address, length);
    }
  }
  errno = ECONNREFUSED;
  return -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The development notices would print a line per route and per request.
  ::setenv("GATEWAY_MODE", "release", 1);
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  static Gateway* gateway = new Gateway;
  (void)gateway;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));
  seedRoutes();
  auto answer = exchange(input);
  if (!answer) fail("the server did not close the connection in time", input, {});
  if (const char* fault = checkAnswers(*answer, input.find("HEAD") != std::string_view::npos)) {
    fail(fault, input, *answer);
  }
  return 0;
}
