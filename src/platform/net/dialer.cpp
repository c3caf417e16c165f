#include "platform/net/dialer.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "platform/awaitable.hpp"
#include "platform/net/address.hpp"
#include "platform/net/loop_socket.hpp"
#include "platform/net/socket_ops.hpp"
#include "platform/net/socks5.hpp"
#include "platform/net/tcp_stream.hpp"
#include "platform/net/timed.hpp"
#include "platform/net/tls_stream.hpp"
#include "platform/url.hpp"
#include "platform/text/text.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// A proxy's answer to CONNECT is a status line and a few headers; anything longer is
// not a proxy worth waiting for.
constexpr std::size_t kMaxProxyAnswer = 64 * 1024;

bool isSecure(std::string_view scheme) {
  std::string lower = asciiLower(scheme);
  return lower == "https" || lower == "wss";
}

std::string bareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

DialResult failed(Failure failure) { return DialResult(boost::system::in_place_error, std::move(failure)); }

DialResult connected(std::unique_ptr<Stream> stream) { return DialedStream{std::move(stream), false, {}}; }

// Whether the dialing coroutine was cancelled. Checked between steps: a cancellation
// that arrives while no operation is pending (its completion already queued) reaches
// no operation, and the next step must not start.
asio::awaitable<bool> cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Cancellation keeps asio's code, which callers test, in the wording the records use.
Failure cancelledFailure(std::string_view operation) {
  return Failure{asio::error::operation_aborted, std::string(operation), nullptr, "operation was canceled"};
}

// A limit of ours that ran out while doing `operation`.
Failure timeoutFailure(std::string operation) {
  return Failure{Error::ioTimeout, std::move(operation), nullptr, {}};
}

// `work` as the body of a coroutine of its own that reports cancellation in results
// instead of throwing it.
template <typename T>
asio::awaitable<T> quietly(asio::awaitable<T> work) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(work);
}

// Runs `work` in a coroutine of its own against a time limit; on expiry `work` is
// cancelled, waited for, and the failure `onTimeout()` makes returned instead of its
// result. A cancellation of the caller reaches `work` too.
template <typename T, typename MakeFailure>
asio::awaitable<T> withDeadline(asio::awaitable<T> work, std::chrono::steady_clock::duration limit,
                                MakeFailure onTimeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, exception, value, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, quietly(std::move(work)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (exception) std::rethrow_exception(exception);
  if (order[0] == 1 && !timerError) co_return T(boost::system::in_place_error, onTimeout());
  co_return std::move(value);
}

// The resolver runs getaddrinfo on a thread of its own and knows nothing of
// cancellation slots; it is stopped through cancel() instead.
asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> resolve(tcp::resolver& resolver,
                                                                            const std::string& host,
                                                                            const std::string& port) {
  asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
  auto [ec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (slot.is_connected()) slot.clear();
  co_return std::pair{ec, std::move(results)};
}

using TcpResult = boost::system::result<tcp::socket, Failure>;

// Resolves `host` and connects to its addresses in order, each attempt bounded by the
// connect time-out. When all fail, the first address's failure is the one reported: it
// is the address the system preferred.
asio::awaitable<TcpResult> connectTcp(const std::string& host, const std::string& port,
                                      const DialOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  // An address literal with a numeric port needs no lookup, and skipping the resolver
  // spares a hand-off to its thread on every connection to a local module.
  if (std::optional<tcp::endpoint> literal = literalEndpoint(host, port)) {
    endpoints.push_back(*literal);
  } else {
    tcp::resolver resolver(executor);
    auto [resolveError, results] = co_await resolve(resolver, host, port);
    if (resolveError == asio::error::operation_aborted || co_await cancelled()) {
      co_return cancelledFailure("dial tcp: lookup " + host);
    }
    if (resolveError == asio::error::host_not_found || (!resolveError && results.empty())) {
      co_return Failure{Error::noSuchHost, "dial tcp: lookup " + host, nullptr, {}};
    }
    // Not a system call's verdict on a peer: never worth another attempt.
    if (resolveError) co_return Failure{resolveError, "dial tcp: lookup " + host, nullptr, {}};
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  std::optional<Failure> first;
  const DialSocketOptions socketOptions{options.keepAlivePeriod, options.connectTimeout};
  for (const tcp::endpoint& endpoint : endpoints) {
    // TLS and tunnels take the socket on as Asio's.
    LoopSocket socket(executor, LoopSocket::AsioOnly{});
    auto [ec, step, sent] = co_await socket.dial(endpoint, socketOptions, {}, kTuple);
    if (!ec && co_await cancelled()) ec = asio::error::operation_aborted;
    if (!ec) co_return std::move(socket.asio());
    Failure failure = connectFailure(endpoint, step, ec);
    if (ec == asio::error::operation_aborted) co_return failure;
    if (!first) first = std::move(failure);
  }
  co_return std::move(*first);
}

// Reads the proxy's answer header and nothing after it: the bytes that follow belong to
// the tunnel. A plain socket lets us peek and take exactly the header.
asio::awaitable<std::pair<error_code, std::string>> readAnswerHead(tcp::socket& socket) {
  std::string head;
  char buffer[2048];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_receive(asio::buffer(buffer), asio::socket_base::message_peek, kTuple);
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec) co_return std::pair{ec, std::string()};
    const std::size_t before = head.size();
    head.append(buffer, n);
    std::size_t end = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    const std::size_t take = end == std::string::npos ? n : end + 4 - before;
    auto [readError, ignored] = co_await asio::async_read(socket, asio::buffer(buffer, take), kTuple);
    if (readError) co_return std::pair{readError, std::string()};
    if (end != std::string::npos) {
      head.resize(end + 4);
      co_return std::pair{error_code(), std::move(head)};
    }
    if (head.size() > kMaxProxyAnswer) {
      co_return std::pair{error_code(asio::error::message_size), std::string()};
    }
  }
}

// Over TLS there is no peeking: one byte at a time, which OpenSSL serves from the
// record it has already decrypted.
asio::awaitable<std::pair<error_code, std::string>> readAnswerHead(TlsSocket& stream) {
  std::string head;
  char byte;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > kMaxProxyAnswer) {
      co_return std::pair{error_code(asio::error::message_size), std::string()};
    }
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
    if (ec) co_return std::pair{ec, std::string()};
    head.append(&byte, n);
  }
  co_return std::pair{error_code(), std::move(head)};
}

Failure proxyIoFailure(const char* call, const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return Failure{Error::proxyClosedEarly};
  if (ec == asio::error::message_size) return Failure{Error::proxyAnswerTooLarge};
  return syscallFailure("proxyconnect tcp", call, ec);
}

// Asks the HTTP proxy on `stream` for a tunnel to `authority` ("host:port").
template <typename ProxyStream>
asio::awaitable<Outcome> openTunnel(ProxyStream& stream, const std::string& authority,
                                    const std::string& authorization) {
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
  request += "\r\n";
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), kTuple); ec) {
    co_return proxyIoFailure("write", ec);
  }
  auto [ec, head] = co_await readAnswerHead(stream);
  if (ec) co_return proxyIoFailure("read", ec);

  // "HTTP/1.1 200 Connection established"
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  std::size_t space = line.find(' ');
  if (!line.starts_with("HTTP/1.") || space == std::string_view::npos || line.size() < space + 4 ||
      !std::all_of(line.begin() + space + 1, line.begin() + space + 4,
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (line.size() > space + 4 && line[space + 4] != ' ')) {
    co_return Failure{Error::proxyAnswerMalformed};
  }
  std::string_view status = line.substr(space + 1);
  if (status.starts_with("200")) co_return Outcome();
  co_return Failure{Error::proxyRefusedTunnel, {}, nullptr, std::string(status)};
}

struct ProxySpec {
  std::string scheme;
  std::string host;
  std::string port;
  std::optional<Socks5Credentials> credentials;
};

boost::system::result<ProxySpec, Failure> parseProxy(std::string text, bool webSocketRules) {
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto parsed = url::parse(text);
  // The URL may carry a password: it stays out of the message.
  if (!parsed) return Failure{Error::invalidProxyUrl};
  const url::Url& proxyUrl = *parsed;
  ProxySpec spec;
  spec.scheme = proxyUrl.scheme;
  const bool known = spec.scheme == "http" || spec.scheme == "socks5" ||
                     (!webSocketRules && (spec.scheme == "https" || spec.scheme == "socks5h"));
  if (!known) return Failure{Error::unknownProxyScheme, {}, nullptr, spec.scheme};
  spec.host = proxyUrl.hostname();
  if (spec.host.empty()) return Failure{Error::proxyUrlWithoutHost};
  spec.port = proxyUrl.port();
  if (spec.port.empty()) {
    spec.port = spec.scheme == "http" ? "80" : spec.scheme == "https" ? "443" : "1080";
  }
  if (proxyUrl.hasUser) spec.credentials = Socks5Credentials{proxyUrl.username, proxyUrl.password};
  return spec;
}

// TLS with the target over `next` (a TCP socket, or a TLS session with the proxy).
template <typename NextLayer>
asio::awaitable<DialResult> secure(NextLayer next, const std::string& host, const DialOptions& options) {
  ssl::stream<NextLayer> stream(std::move(next), clientTlsContext());
  if (auto done = co_await tlsHandshake(stream, host, options.alpn, options.tlsHandshakeTimeout); !done) {
    co_return failed(done.error());
  }
  if (co_await cancelled()) co_return failed(cancelledFailure("tls: handshake"));
  co_return connected(std::make_unique<TlsStream<NextLayer>>(std::move(stream)));
}

asio::awaitable<DialResult> overSocket(tcp::socket socket, const std::string& host, bool tls,
                                       const DialOptions& options) {
  if (!tls) co_return connected(std::make_unique<TcpStream>(std::move(socket)));
  co_return co_await secure(std::move(socket), host, options);
}

asio::awaitable<DialResult> dialSteps(DialTarget target, DialOptions options,
                                      const ProxyEnvironment& proxies) {
  const bool tls = isSecure(target.scheme);
  const std::string host = bareHost(target.host);
  const std::string port = !target.port.empty() ? target.port : tls ? "443" : "80";
  const std::string proxy = proxyFor(proxies, target);
  if (proxy.empty()) {
    TcpResult direct = co_await connectTcp(host, port, options);
    if (!direct) co_return failed(direct.error());
    co_return co_await overSocket(std::move(*direct), host, tls, options);
  }

  auto parsed = parseProxy(proxy, options.webSocketProxyRules);
  if (!parsed) co_return failed(parsed.error());
  const ProxySpec& spec = *parsed;
  TcpResult toProxy = co_await connectTcp(spec.host, spec.port, options);
  if (!toProxy) co_return failed(toProxy.error().within("proxyconnect tcp"));
  tcp::socket socket = std::move(*toProxy);
  // A proxy that accepts the connection and then says nothing gets as long as a connect.
  const auto silentProxy = [] { return timeoutFailure("proxyconnect tcp"); };

  if (spec.scheme == "socks5" || spec.scheme == "socks5h") {
    if (auto done = co_await withDeadline(socks5Connect(socket, host, port, spec.credentials),
                                          options.connectTimeout, silentProxy);
        !done) {
      co_return failed(done.error());
    }
    if (co_await cancelled()) co_return failed(cancelledFailure("proxy: socks5"));
    co_return co_await overSocket(std::move(socket), host, tls, options);
  }

  std::string authorization;
  if (spec.credentials) {
    authorization = "Basic " + base64Encode(spec.credentials->username + ":" + spec.credentials->password);
  }
  // Plain HTTP goes to the proxy as it is, with the absolute URL in the request line;
  // everything else needs a tunnel. The WebSocket dial always tunnels.
  const bool tunnel = tls || options.webSocketProxyRules;
  const std::string authority = joinHostPort(host, port);

  if (spec.scheme == "http") {
    if (!tunnel) {
      co_return DialedStream{std::make_unique<TcpStream>(std::move(socket)), true, authorization};
    }
    if (auto done = co_await withDeadline(openTunnel(socket, authority, authorization),
                                          options.connectTimeout, silentProxy);
        !done) {
      co_return failed(done.error());
    }
    if (co_await cancelled()) co_return failed(cancelledFailure("proxy: CONNECT"));
    co_return co_await overSocket(std::move(socket), host, tls, options);
  }

  // An "https" proxy: TLS with the proxy itself first.
  TlsSocket proxyTls(std::move(socket), clientTlsContext());
  static const std::vector<std::string> kProxyProtocols{"http/1.1"};
  if (auto done = co_await tlsHandshake(proxyTls, spec.host, kProxyProtocols, options.tlsHandshakeTimeout);
      !done) {
    co_return failed(done.error().within("proxyconnect tcp"));
  }
  if (!tunnel) {
    co_return DialedStream{std::make_unique<TlsStream<tcp::socket>>(std::move(proxyTls)), true,
                           authorization};
  }
  if (auto done = co_await withDeadline(openTunnel(proxyTls, authority, authorization),
                                        options.connectTimeout, silentProxy);
      !done) {
    co_return failed(done.error());
  }
  if (co_await cancelled()) co_return failed(cancelledFailure("proxy: CONNECT"));
  if (!tls) co_return connected(std::make_unique<TlsStream<tcp::socket>>(std::move(proxyTls)));
  co_return co_await secure(std::move(proxyTls), host, options);
}

}  // namespace

Failure connectFailure(const tcp::endpoint& endpoint, DialStep step, const error_code& ec) {
  const std::string operation = "dial tcp " + endpointText(endpoint);
  if (ec == boost::beast::error::timeout) return timeoutFailure(operation);
  return syscallFailure(operation, step == DialStep::socket ? "socket" : "connect", ec);
}

asio::awaitable<DialResult> dial(const DialTarget& target, const DialOptions& options,
                                 const ProxyEnvironment& proxies) {
  // Cancellation is reported as a failure, never thrown: the steps inspect the results
  // of cancelled operations themselves. The caller's setting comes back before we return.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto overallTimeout = [&target] {
    const std::string port = !target.port.empty() ? target.port : isSecure(target.scheme) ? "443" : "80";
    return timeoutFailure("dial tcp " + joinHostPort(bareHost(target.host), port));
  };
  DialResult result;
  if (options.overallTimeout) {
    result =
        co_await withDeadline(dialSteps(target, options, proxies), *options.overallTimeout, overallTimeout);
  } else {
    result = co_await dialSteps(target, options, proxies);
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return result;
}

asio::awaitable<DialResult> dial(const DialTarget& target, const DialOptions& options) {
  return dial(target, options, ProxyEnvironment::fromProcess());
}

}  // namespace platform::net
