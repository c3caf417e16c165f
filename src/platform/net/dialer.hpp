#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "platform/net/failure.hpp"
#include "platform/net/loop_socket.hpp"
#include "platform/net/stream.hpp"

namespace platform::net {

// What to connect to. `scheme` is "http", "https", "ws" or "wss" ("ws" is reached like
// "http", "wss" like "https"); `host` is a name or address (IPv6 without brackets);
// `port` is decimal text.
struct DialTarget {
  std::string scheme;
  std::string host;
  std::string port;
};

struct DialOptions {
  std::chrono::seconds connectTimeout{200};
  std::chrono::seconds keepAlivePeriod{200};
  std::chrono::seconds tlsHandshakeTimeout{10};
  // When set, one limit over the whole dial (connect, proxy tunnel, TLS).
  std::optional<std::chrono::seconds> overallTimeout;
  // Protocols offered by TLS negotiation, in order of preference.
  std::vector<std::string> alpn{"http/1.1"};
  // Proxy schemes accepted: the HTTP client accepts "http", "https", "socks5" and
  // "socks5h"; the WebSocket dial only "http" and "socks5" (others fail with
  // "proxy: unknown scheme: <scheme>").
  bool webSocketProxyRules = false;
};

struct DialedStream {
  std::unique_ptr<Stream> stream;
  // Set when an "http"/"ws" target is reached through an HTTP proxy without a tunnel:
  // the request line must then carry the absolute URL, plus this Proxy-Authorization
  // value when not empty. (The WebSocket dial always tunnels with CONNECT.)
  bool viaForwardProxy = false;
  std::string proxyAuthorization;
};

using DialResult = boost::system::result<DialedStream, Failure>;

// The outbound proxy settings from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and
// NO_PROXY/no_proxy, read once, on first use.
struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  static const ProxyEnvironment& fromProcess();
};

// The proxy URL text to use for the target, or empty for a direct connection.
// "localhost" and loopback addresses are always direct. NO_PROXY holds comma-separated
// entries, trimmed and compared without regard to case: "*" (everything), a domain
// ("example.com", ".example.com" and "*.example.com" all match example.com and every
// name below it), "host:port" (that port only), an IP address, a CIDR range
// ("10.0.0.0/8", matching IP hosts inside it).
std::string proxyFor(const ProxyEnvironment& env, const DialTarget& target);

// Resolves and connects, through the proxy that the environment chooses for the target,
// then runs TLS for "https"/"wss" (system trust store, SNI, host-name verification).
// Cancellation (a cancellation slot bound to the awaiting coroutine) stops it at once
// and yields a failure with code operation_aborted; nothing is thrown for it.
//
//   DialResult r = co_await dial({"https", "example.com", "443"}, {});
//   if (!r) { retry = r.error().osLevel(); ... }
boost::asio::awaitable<DialResult> dial(const DialTarget& target, const DialOptions& options);

// The same with the given proxy settings in place of the process's.
boost::asio::awaitable<DialResult> dial(const DialTarget& target, const DialOptions& options,
                                        const ProxyEnvironment& proxies);

// The failure of a TCP connection to `endpoint` that failed in `step` (a socket or the
// connect): "dial tcp <endpoint>: connect: <message>", or "dial tcp <endpoint>: i/o
// timeout" for a connect that ran out of time.
Failure connectFailure(const boost::asio::ip::tcp::endpoint& endpoint, DialStep step,
                       const boost::system::error_code& ec);

}  // namespace platform::net
