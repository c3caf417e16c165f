// The outbound dialer against real loopback servers made here: echo servers (plain and
// TLS), a fake HTTP proxy (CONNECT and forwarding) and a fake SOCKS5 proxy. Each test
// drives its own io_context until the result arrives, bounded by a deadline.
//
// TLS trust: the dialer's context is made once per process and reads SSL_CERT_FILE at
// that moment, so a global environment below points it at tests/data/tls/ca.pem before
// any test of this binary runs. Certificates in tests/data/tls/ (valid for a hundred
// years): ca.pem signs server.pem (localhost, backend.test, 127.0.0.1, ::1);
// untrusted.pem is self-signed for the same names.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/awaitable.hpp"
#include "platform/net/address.hpp"
#include "platform/net/dialer.hpp"
#include "platform/net/failure.hpp"
#include "platform/net/tcp_stream.hpp"
#include "test_support.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;
using unit_support::kTlsData;

const ProxyEnvironment kNoProxy{};

template <typename T>
asio::awaitable<void> storeResult(asio::awaitable<T> work, std::optional<T>* result) {
  result->emplace(co_await std::move(work));
}

// Runs `work` on `io` until it finishes; throws when the deadline passes first.
template <typename T>
T runUntilDone(asio::io_context& io, asio::awaitable<T> work, asio::cancellation_slot slot = {}) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  // A context that ran out of work between two calls is stopped until restarted.
  io.restart();
  asio::co_spawn(io, storeResult(std::move(work), &result),
                 asio::bind_cancellation_slot(slot, [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("the coroutine did not finish before the deadline");
  return std::move(*result);
}

DialResult dialNow(asio::io_context& io, DialTarget target, DialOptions options = {},
                   const ProxyEnvironment& proxies = kNoProxy) {
  return runUntilDone(io, dial(target, options, proxies));
}

// Writes `text` and reads the same number of bytes back.
asio::awaitable<std::string> roundTrip(Stream& stream, std::string text) {
  if (error_code ec = co_await stream.writeAll(text)) co_return "write: " + ec.message();
  std::string back;
  std::array<char, 1024> buffer;
  while (back.size() < text.size()) {
    auto [ec, n] = co_await stream.readSome(buffer);
    if (ec) co_return back + " read: " + ec.message();
    back.append(buffer.data(), n);
  }
  co_return back;
}

std::string echoThrough(asio::io_context& io, Stream& stream, std::string text) {
  return runUntilDone(io, roundTrip(stream, std::move(text)));
}

tcp::acceptor listenOn(asio::io_context& io, const char* address = "127.0.0.1") {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0));
}

std::string portOf(const tcp::acceptor& acceptor) { return std::to_string(acceptor.local_endpoint().port()); }

// A port nobody listens on: bound once, then released.
std::string closedPort(asio::io_context& io, const char* address = "127.0.0.1") {
  return portOf(listenOn(io, address));
}

// --- Servers ----------------------------------------------------------------------

template <typename Socket>
asio::awaitable<void> echo(std::shared_ptr<Socket> socket) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kTuple);
    if (ec) co_return;
    auto [writeError, written] = co_await asio::async_write(*socket, asio::buffer(buffer, n), kTuple);
    if (writeError) co_return;
  }
}

asio::awaitable<void> serveEcho(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo(std::make_shared<tcp::socket>(std::move(socket))),
                   asio::detached);
  }
}

std::string startEcho(asio::io_context& io) {
  tcp::acceptor acceptor = listenOn(io);
  std::string port = portOf(acceptor);
  asio::co_spawn(io, serveEcho(std::move(acceptor)), asio::detached);
  return port;
}

// A TLS server context with the given certificate; records the protocols clients offer
// and picks the first.
struct TlsServer {
  ssl::context context{ssl::context::tls_server};
  std::vector<std::string> offered;

  TlsServer(const std::string& certificate, const std::string& key) {
    context.use_certificate_chain_file(kTlsData + certificate);
    context.use_private_key_file(kTlsData + key, ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(context.native_handle(), &TlsServer::select, this);
  }

  static int select(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                    unsigned inLength, void* arg) {
    auto* server = static_cast<TlsServer*>(arg);
    server->offered.clear();
    for (unsigned i = 0; i < inLength; i += 1 + in[i]) {
      server->offered.emplace_back(reinterpret_cast<const char*>(in) + i + 1, in[i]);
    }
    if (inLength == 0) return SSL_TLSEXT_ERR_NOACK;
    *out = in + 1;
    *outLength = in[0];
    return SSL_TLSEXT_ERR_OK;
  }
};

template <typename Handler>
asio::awaitable<void> serveTls(tcp::acceptor acceptor, std::shared_ptr<TlsServer> server, Handler handler) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    auto tls = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), server->context);
    asio::co_spawn(
        acceptor.get_executor(),
        // `server` outlives the session: its ALPN callback points at it.
        [](auto tls, [[maybe_unused]] auto server, Handler handler) -> asio::awaitable<void> {
          auto [handshakeError] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
          if (!handshakeError) co_await handler(tls);
        }(tls, server, handler),
        asio::detached);
  }
}

struct EchoHandler {
  asio::awaitable<void> operator()(std::shared_ptr<ssl::stream<tcp::socket>> tls) const {
    co_await echo(tls);
  }
};

std::string startTlsEcho(asio::io_context& io, std::shared_ptr<TlsServer> server,
                         const char* address = "127.0.0.1") {
  tcp::acceptor acceptor = listenOn(io, address);
  std::string port = portOf(acceptor);
  asio::co_spawn(io, serveTls(std::move(acceptor), server, EchoHandler{}), asio::detached);
  return port;
}

// Copies bytes one way, then passes the end of stream on.
template <typename From, typename To>
asio::awaitable<void> pipe(std::shared_ptr<From> from, std::shared_ptr<To> to) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    auto [writeError, written] = co_await asio::async_write(*to, asio::buffer(buffer, n), kTuple);
    if (writeError) break;
  }
  error_code ignored;
  to->lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

template <typename Client>
asio::awaitable<void> relay(std::shared_ptr<Client> client, std::string backendPort, std::string firstBytes) {
  auto backend = std::make_shared<tcp::socket>(client->get_executor());
  auto [ec] = co_await backend->async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(backendPort))),
      kTuple);
  if (ec) co_return;
  if (!firstBytes.empty()) co_await asio::async_write(*backend, asio::buffer(firstBytes), kTuple);
  asio::co_spawn(client->get_executor(), pipe(client, backend), asio::detached);
  co_await pipe(backend, client);
}

// An HTTP proxy that sends every tunnel and every forwarded request to one backend.
struct FakeHttpProxy {
  std::string backendPort;
  std::string requiredAuthorization;  // Answered with 407 when it differs.
  std::vector<std::string> requestLines;
  std::vector<std::string> authorizations;
};

template <typename Client>
asio::awaitable<void> proxySession(std::shared_ptr<Client> client, std::shared_ptr<FakeHttpProxy> proxy) {
  std::string head;
  auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
  if (ec) co_return;
  std::string rest = head.substr(n);
  head.resize(n);
  proxy->requestLines.push_back(head.substr(0, head.find("\r\n")));
  std::string authorization;
  if (auto at = head.find("\r\nProxy-Authorization: "); at != std::string::npos) {
    at += 23;
    authorization = head.substr(at, head.find("\r\n", at) - at);
  }
  proxy->authorizations.push_back(authorization);
  if (authorization != proxy->requiredAuthorization) {
    co_await asio::async_write(*client,
                               asio::buffer(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                        "Proxy-Authenticate: Basic realm=\"test\"\r\n\r\n")),
                               kTuple);
    co_return;
  }
  if (head.starts_with("CONNECT ")) {
    co_await asio::async_write(
        *client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), kTuple);
    co_await relay(client, proxy->backendPort, rest);
  } else {
    co_await relay(client, proxy->backendPort, head + rest);
  }
}

asio::awaitable<void> serveHttpProxy(tcp::acceptor acceptor, std::shared_ptr<FakeHttpProxy> proxy) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(),
                   proxySession(std::make_shared<tcp::socket>(std::move(socket)), proxy), asio::detached);
  }
}

std::string startHttpProxy(asio::io_context& io, std::shared_ptr<FakeHttpProxy> proxy) {
  tcp::acceptor acceptor = listenOn(io);
  std::string port = portOf(acceptor);
  asio::co_spawn(io, serveHttpProxy(std::move(acceptor), proxy), asio::detached);
  return port;
}

struct TlsProxyHandler {
  std::shared_ptr<FakeHttpProxy> proxy;
  asio::awaitable<void> operator()(std::shared_ptr<ssl::stream<tcp::socket>> tls) const {
    co_await proxySession(tls, proxy);
  }
};

// A SOCKS5 proxy that connects every request to one backend.
struct FakeSocks5 {
  std::string backendPort;
  std::optional<std::pair<std::string, std::string>> credentials;  // Required when set.
  std::vector<std::string> requests;                               // "<address type> <host>:<port>"
};

asio::awaitable<void> socksSession(std::shared_ptr<tcp::socket> client, std::shared_ptr<FakeSocks5> proxy) {
  auto read = [&](std::size_t n) -> asio::awaitable<std::string> {
    std::string bytes(n, '\0');
    auto [ec, got] = co_await asio::async_read(*client, asio::buffer(bytes), kTuple);
    if (ec) bytes.clear();
    co_return bytes;
  };
  auto write = [&](std::string bytes) -> asio::awaitable<void> {
    co_await asio::async_write(*client, asio::buffer(bytes), kTuple);
  };
  std::string greeting = co_await read(2);
  if (greeting.size() != 2 || greeting[0] != 5) co_return;
  std::string methods = co_await read(static_cast<unsigned char>(greeting[1]));
  if (proxy->credentials) {
    if (methods.find('\x02') == std::string::npos) {
      co_await write(std::string("\x05\xff", 2));
      co_return;
    }
    co_await write(std::string("\x05\x02", 2));
    std::string head = co_await read(2);
    if (head.size() != 2) co_return;
    std::string user = co_await read(static_cast<unsigned char>(head[1]));
    std::string length = co_await read(1);
    if (length.size() != 1) co_return;
    std::string password = co_await read(static_cast<unsigned char>(length[0]));
    bool good = std::pair{user, password} == *proxy->credentials;
    co_await write(std::string(good ? "\x01\x00" : "\x01\x01", 2));
    if (!good) co_return;
  } else {
    co_await write(std::string("\x05\x00", 2));
  }
  std::string request = co_await read(4);
  if (request.size() != 4) co_return;
  std::string host;
  std::string type;
  if (request[3] == 3) {
    type = "name";
    std::string length = co_await read(1);
    if (length.size() != 1) co_return;
    host = co_await read(static_cast<unsigned char>(length[0]));
  } else if (request[3] == 1) {
    type = "ipv4";
    std::string raw = co_await read(4);
    if (raw.size() != 4) co_return;
    std::array<unsigned char, 4> bytes;
    std::copy(raw.begin(), raw.end(), bytes.begin());
    host = asio::ip::address_v4(bytes).to_string();
  } else {
    co_return;
  }
  std::string port = co_await read(2);
  if (port.size() != 2) co_return;
  proxy->requests.push_back(
      type + " " + host + ":" +
      std::to_string(static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1])));
  co_await write(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  co_await relay(client, proxy->backendPort, "");
}

std::string startSocks5(asio::io_context& io, std::shared_ptr<FakeSocks5> proxy) {
  tcp::acceptor acceptor = listenOn(io);
  std::string port = portOf(acceptor);
  asio::co_spawn(
      io,
      [](tcp::acceptor acceptor, std::shared_ptr<FakeSocks5> proxy) -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(kTuple);
          if (ec) co_return;
          asio::co_spawn(acceptor.get_executor(),
                         socksSession(std::make_shared<tcp::socket>(std::move(socket)), proxy),
                         asio::detached);
        }
      }(std::move(acceptor), proxy),
      asio::detached);
  return port;
}

// --- Failure classification and proxy choice ----------------------------------------

TEST(DialFailureTest, ClassifiesOperatingSystemFailures) {
  // The system's own code, which Asio has no name for.
#ifdef _WIN32
  const error_code kAddressNotAvailable(WSAEADDRNOTAVAIL, boost::system::system_category());
#else
  const error_code kAddressNotAvailable(EADDRNOTAVAIL, boost::system::system_category());
#endif
  struct Case {
    error_code code;
    bool osLevel;
  };
  const Case cases[] = {
      {asio::error::connection_refused, true},
      {asio::error::connection_reset, true},
      {asio::error::connection_aborted, true},
      {asio::error::network_unreachable, true},
      {asio::error::host_unreachable, true},
      {asio::error::network_down, true},
      {asio::error::broken_pipe, true},
      {asio::error::timed_out, true},
      {kAddressNotAvailable, true},
      {asio::error::network_reset, true},
      {asio::error::eof, false},
      {asio::error::operation_aborted, false},
      {asio::error::host_not_found, false},
      {asio::error::host_not_found_try_again, false},
      {ssl::error::stream_truncated, false},
      {error_code(1, asio::error::get_ssl_category()), false},
      {asio::error::access_denied, false},
      {error_code(), false},
      // Our own verdicts: time-outs, ends of stream, refusals by a proxy or TLS.
      {Error::ioTimeout, false},
      {Error::unexpectedEof, false},
      {Error::proxyRefusedTunnel, false},
      {Error::tlsHandshakeTimeout, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOperatingSystemFailure(c.code), c.osLevel) << c.code.message();
  }
}

TEST(DialFailureTest, WritesSystemMessagesInLowerCase) {
  // The same words on every system, whatever the system's own messages say.
  EXPECT_EQ(systemMessage(asio::error::connection_reset), "connection reset by peer");
  EXPECT_EQ(systemMessage(asio::error::broken_pipe), "broken pipe");
  EXPECT_EQ(systemMessage(asio::error::address_in_use), "address already in use");
  EXPECT_EQ(systemMessage(asio::error::timed_out), "connection timed out");
  EXPECT_EQ(systemMessage(asio::error::host_unreachable), "no route to host");

  Failure refused = syscallFailure("dial tcp 127.0.0.1:5000", "connect", asio::error::connection_refused);
  EXPECT_EQ(refused.text(), "dial tcp 127.0.0.1:5000: connect: connection refused");
  EXPECT_EQ(refused.syscallText(), "connect: connection refused");
  EXPECT_TRUE(refused.osLevel());
  Failure aborted = syscallFailure("dial tcp 127.0.0.1:5000", "connect", asio::error::operation_aborted);
  EXPECT_FALSE(aborted.osLevel());
  EXPECT_EQ(aborted.code, asio::error::operation_aborted);
  // A retryable code that no system call of ours returned (a client's body read) is not
  // the target's system talking.
  EXPECT_FALSE(Failure(asio::error::connection_refused, "http: request body").osLevel());
}

TEST(DialFailureTest, RendersContextCallAndWording) {
  struct Case {
    Failure failure;
    std::string text;
  };
  const Case cases[] = {
      {Failure(Error::proxyRefusedTunnel, {}, nullptr, "407 Proxy Authentication Required"),
       "proxy: CONNECT answered 407 Proxy Authentication Required"},
      {Failure(Error::proxyRefusedTunnel), "proxy: CONNECT refused"},
      {Failure(Error::ioTimeout, "dial tcp 10.0.0.1:80"), "dial tcp 10.0.0.1:80: i/o timeout"},
      {Failure(Error::noSuchHost, "dial tcp: lookup x.invalid").within("proxyconnect tcp"),
       "proxyconnect tcp: dial tcp: lookup x.invalid: no such host"},
      {Failure(Error::tlsHandshakeTimeout).within("proxyconnect tcp"),
       "proxyconnect tcp: tls: handshake timeout"},
      {Failure(Error::socksConnectRefused, "proxy: socks5: connect to [::1]:80", nullptr,
               "connection refused"),
       "proxy: socks5: connect to [::1]:80: connection refused"},
      // Codes not ours: the detail, when given, in place of the code's own message.
      {Failure(asio::error::operation_aborted, "tls", nullptr, "handshake canceled"),
       "tls: handshake canceled"},
      {Failure(asio::error::connection_reset, "http: request body", nullptr, "Connection reset by peer"),
       "http: request body: Connection reset by peer"},
      {Failure(asio::error::connection_reset, "proxy: socks5", "read"),
       "proxy: socks5: read: connection reset by peer"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.failure.text(), c.text);
}

TEST(AddressTest, ReadsOnlyTheStandardForms) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: not an address
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"2001:DB8::5", "2001:db8::5"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"fe80::1%99999", "fe80::1%99999"},
      // Forms some systems' parsers read as addresses, which are names here everywhere.
      {"2130706433", nullptr},
      {"127.1", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"0177.0.0.1", nullptr},
      {"127.0.0.01", nullptr},
      {"127.0.0.256", nullptr},
      {"127.0.0.1:80", nullptr},
      {"127.0.0.1 ", nullptr},
      {"[::1]", nullptr},
      {"[::1]:80", nullptr},
      {"::1:", nullptr},
      {"1::2::3", nullptr},
      {"127.0.0.1%1", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<asio::ip::address> address = platform::net::parseAddress(c.text);
    EXPECT_EQ(address ? address->to_string() : "(none)", c.shown ? c.shown : "(none)") << c.text;
  }
}

TEST(ProxyForTest, ChoosesByTargetSchemeAndNoProxy) {
  struct Case {
    std::string noProxy;
    std::string scheme;
    std::string host;
    std::string port;
    bool proxied;
  };
  const Case cases[] = {
      {"", "http", "example.com", "80", true},
      {"", "ws", "example.com", "80", true},
      {"", "https", "example.com", "443", true},
      {"", "wss", "example.com", "443", true},
      {"", "ftp", "example.com", "21", false},
      // Local targets never go through a proxy.
      {"", "http", "localhost", "80", false},
      {"", "https", "LocalHost", "443", false},
      {"", "http", "127.0.0.1", "80", false},
      {"", "http", "127.8.9.10", "80", false},
      {"", "http", "::1", "80", false},
      {"", "http", "[::1]", "80", false},
      {"", "http", "::ffff:127.0.0.1", "80", false},
      {"", "http", "localhost.example.com", "80", true},
      {"", "http", "2130706433", "80", true},
      {"*", "https", "example.com", "443", false},
      // Domains, with or without a leading dot or star, cover their subdomains.
      {"example.com", "http", "example.com", "80", false},
      {"example.com", "http", "api.example.com", "80", false},
      {"example.com", "http", "badexample.com", "80", true},
      {".example.com", "http", "example.com", "80", false},
      {".example.com", "http", "a.b.example.com", "80", false},
      {"*.example.com", "http", "example.com", "80", false},
      {"*.example.com", "http", "api.example.com", "80", false},
      {"*.example.com", "http", "example.org", "80", true},
      {" Example.COM , other.org", "http", "API.example.com", "80", false},
      {"a.org,  other.org  ", "https", "other.org", "443", false},
      // A port narrows the entry to that port; the scheme's default port counts.
      {"example.com:8080", "http", "example.com", "8080", false},
      {"example.com:8080", "http", "example.com", "80", true},
      {"example.com:443", "https", "example.com", "", false},
      // Addresses and ranges.
      {"192.0.2.7", "http", "192.0.2.7", "80", false},
      {"192.0.2.7", "http", "192.0.2.8", "80", true},
      {"192.0.2.7:81", "http", "192.0.2.7", "80", true},
      {"10.0.0.0/8", "http", "10.20.30.40", "80", false},
      {"10.0.0.0/8", "http", "11.0.0.1", "80", true},
      {"10.0.0.0/8", "http", "ten.example", "80", true},
      {"2001:db8::/32", "http", "2001:db8::5", "80", false},
      {"2001:db8::5", "http", "2001:db8::5", "80", false},
      {"[2001:db8::5]:80", "http", "2001:db8::5", "80", false},
      {"[2001:db8::5]:81", "http", "2001:db8::5", "80", true},
  };
  for (const Case& c : cases) {
    const ProxyEnvironment env{"http://hp:3128", "http://sp:3128", c.noProxy};
    const std::string expected = !c.proxied                                   ? ""
                                 : (c.scheme == "https" || c.scheme == "wss") ? env.httpsProxy
                                                                              : env.httpProxy;
    EXPECT_EQ(proxyFor(env, {c.scheme, c.host, c.port}), expected)
        << c.scheme << "://" << c.host << ":" << c.port << " with NO_PROXY=" << c.noProxy;
  }
  EXPECT_EQ(proxyFor({"", "http://sp:3128", ""}, {"http", "example.com", "80"}), "");
}

// --- Direct connections -------------------------------------------------------------

TEST(DialTest, ConnectsDirectlyToLoopbackEvenWithAProxySet) {
  asio::io_context io;
  const std::string port = startEcho(io);
  const ProxyEnvironment proxies{"http://127.0.0.1:1", "http://127.0.0.1:1", ""};

  DialResult result = dialNow(io, {"http", "127.0.0.1", port}, {}, proxies);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->viaForwardProxy);
  Stream& stream = *result->stream;
  EXPECT_EQ(stream.negotiatedProtocol(), "");
  EXPECT_EQ(echoThrough(io, stream, "ping"), "ping");

  // Keep-alive probes after 200 s of silence, every 200 s; no Nagle delay.
  auto* tcpStream = dynamic_cast<TcpStream*>(&stream);
  ASSERT_NE(tcpStream, nullptr);
  tcp::socket& socket = tcpStream->socket();
  tcp::no_delay noDelay;
  asio::socket_base::keep_alive keepAlive;
  socket.get_option(noDelay);
  socket.get_option(keepAlive);
  EXPECT_TRUE(noDelay.value());
  EXPECT_TRUE(keepAlive.value());
#ifndef _WIN32
  // (Windows sets both through a control code and has no portable way to read them back.)
  for (int option : {TCP_KEEPIDLE, TCP_KEEPINTVL}) {
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, option, &value, &length), 0);
    EXPECT_EQ(value, 200) << option;
  }
#endif
}

TEST(DialTest, ReportsConnectAndLookupFailures) {
  asio::io_context io;
  const std::string port = closedPort(io);

  DialResult refused = dialNow(io, {"http", "127.0.0.1", port});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  EXPECT_TRUE(refused.error().osLevel());
  EXPECT_STREQ(refused.error().call, "connect");
  EXPECT_EQ(refused.error().code, asio::error::connection_refused);

  // IPv6 addresses are bracketed; whether ::1 refuses or is unreachable depends on the
  // machine, the form does not.
  DialResult v6 = dialNow(io, {"http", "::1", port});
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().text().starts_with("dial tcp [::1]:" + port + ": connect: ")) << v6.error().text();

  DialResult unknown = dialNow(io, {"https", "nosuch.invalid", "443"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("dial tcp: lookup nosuch.invalid: "))
      << unknown.error().text();
  EXPECT_FALSE(unknown.error().osLevel());
}

// --- TLS ----------------------------------------------------------------------------

TEST(DialTlsTest, VerifiesTheServerAndNegotiatesProtocols) {
  asio::io_context io;
  auto server = std::make_shared<TlsServer>("server.pem", "server-key.pem");
  const std::string port = startTlsEcho(io, server);
  DialOptions options;
  options.alpn = {"h2", "http/1.1"};

  // By name (SNI and name check) and by address (address check).
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    server->offered.clear();
    DialResult result = dialNow(io, {"https", host, port}, options);
    ASSERT_TRUE(result) << result.error().text();
    Stream& stream = *result->stream;
    EXPECT_EQ(server->offered, options.alpn);
    EXPECT_EQ(stream.negotiatedProtocol(), "h2");
    EXPECT_EQ(echoThrough(io, stream, "over tls"), "over tls");
    runUntilDone(io, [](Stream& s) -> asio::awaitable<int> {
      co_await s.shutdownSend();
      std::array<char, 16> buffer;
      auto [ec, n] = co_await s.readSome(buffer);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      co_return 0;
    }(stream));
  }
}

TEST(DialTlsTest, RejectsUntrustedOrMismatchedCertificates) {
  asio::io_context io;
  const std::string untrustedPort =
      startTlsEcho(io, std::make_shared<TlsServer>("untrusted.pem", "untrusted-key.pem"));
  // Trusted, but for 127.0.0.1 and not for the address we reach it at.
  const std::string elsewherePort =
      startTlsEcho(io, std::make_shared<TlsServer>("server.pem", "server-key.pem"), "127.0.0.2");

  struct Case {
    DialTarget target;
    std::string message;
  };
  const Case cases[] = {
      {{"https", "localhost", untrustedPort},
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {{"wss", "127.0.0.2", elsewherePort},
       "tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.2"},
  };
  for (const Case& c : cases) {
    DialResult result = dialNow(io, c.target);
    ASSERT_FALSE(result) << c.target.host;
    EXPECT_EQ(result.error().text(), c.message);
    EXPECT_FALSE(result.error().osLevel());
  }
}

// A server that completes TCP connections (the kernel does) but never answers TLS.
TEST(DialTlsTest, StopsASilentHandshakeOnTimeOutsAndCancellation) {
  asio::io_context io;
  tcp::acceptor silent = listenOn(io);
  const DialTarget target{"https", "127.0.0.1", portOf(silent)};
  const auto tooLong = 5s;  // Well below the default 10 s handshake limit.

  DialOptions shortHandshake;
  shortHandshake.tlsHandshakeTimeout = 1s;
  DialOptions shortOverall;
  shortOverall.overallTimeout = 1s;
  struct Case {
    DialOptions options;
    std::string message;
  };
  for (const Case& c :
       {Case{shortHandshake, "tls: handshake timeout"},
        Case{shortOverall, "dial tcp " + target.host + ":" + target.port + ": i/o timeout"}}) {
    const auto start = std::chrono::steady_clock::now();
    DialResult result = dialNow(io, target, c.options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.message);
    EXPECT_FALSE(result.error().osLevel());
    EXPECT_LT(std::chrono::steady_clock::now() - start, tooLong);
  }

  // The caller's coroutine is cancelled while awaiting the dial.
  asio::cancellation_signal signal;
  asio::steady_timer trigger(io, 100ms);
  trigger.async_wait([&](error_code) { signal.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  DialResult result = runUntilDone(
      io,
      [](DialTarget target, DialOptions options) -> asio::awaitable<DialResult> {
        co_return co_await dial(target, options, kNoProxy);
      }(target, DialOptions()),
      signal.slot());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, asio::error::operation_aborted) << result.error().text();
  EXPECT_FALSE(result.error().osLevel());
  EXPECT_LT(std::chrono::steady_clock::now() - start, tooLong);
}

// --- Proxies ------------------------------------------------------------------------

// "user:pass"
constexpr char kBasicUserPass[] = "Basic dXNlcjpwYXNz";

TEST(DialProxyTest, TunnelsHttpsThroughConnectWithCredentials) {
  asio::io_context io;
  auto server = std::make_shared<TlsServer>("server.pem", "server-key.pem");
  auto proxy = std::make_shared<FakeHttpProxy>();
  proxy->backendPort = startTlsEcho(io, server);
  proxy->requiredAuthorization = kBasicUserPass;
  // Without a scheme the proxy is taken to be an HTTP one.
  const ProxyEnvironment proxies{"", "user:pass@127.0.0.1:" + startHttpProxy(io, proxy), ""};

  DialResult result = dialNow(io, {"https", "backend.test", "8443"}, {}, proxies);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->viaForwardProxy);
  EXPECT_EQ(proxy->requestLines, std::vector<std::string>{"CONNECT backend.test:8443 HTTP/1.1"});
  EXPECT_EQ(proxy->authorizations, std::vector<std::string>{kBasicUserPass});
  EXPECT_EQ(result->stream->negotiatedProtocol(), "http/1.1");
  EXPECT_EQ(echoThrough(io, *result->stream, "tunnelled"), "tunnelled");
}

TEST(DialProxyTest, TunnelsHttpsThroughATlsProxy) {
  asio::io_context io;
  auto server = std::make_shared<TlsServer>("server.pem", "server-key.pem");
  auto proxy = std::make_shared<FakeHttpProxy>();
  proxy->backendPort = startTlsEcho(io, server);
  tcp::acceptor acceptor = listenOn(io);
  const std::string proxyPort = portOf(acceptor);
  asio::co_spawn(io,
                 serveTls(std::move(acceptor), std::make_shared<TlsServer>("server.pem", "server-key.pem"),
                          TlsProxyHandler{proxy}),
                 asio::detached);
  const ProxyEnvironment proxies{"", "https://127.0.0.1:" + proxyPort, ""};

  DialResult result = dialNow(io, {"https", "backend.test", "443"}, {}, proxies);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(proxy->requestLines, std::vector<std::string>{"CONNECT backend.test:443 HTTP/1.1"});
  EXPECT_EQ(echoThrough(io, *result->stream, "tls in tls"), "tls in tls");
}

TEST(DialProxyTest, SendsPlainHttpToTheProxyAsItIs) {
  asio::io_context io;
  auto proxy = std::make_shared<FakeHttpProxy>();
  proxy->backendPort = startEcho(io);
  proxy->requiredAuthorization = kBasicUserPass;
  const ProxyEnvironment proxies{"http://user:pass@127.0.0.1:" + startHttpProxy(io, proxy), "", ""};

  DialResult result = dialNow(io, {"http", "backend.test", "8080"}, {}, proxies);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->viaForwardProxy);
  EXPECT_EQ(result->proxyAuthorization, kBasicUserPass);
  // The connection is the proxy's: the caller's request goes there verbatim.
  const std::string request =
      "GET http://backend.test:8080/ HTTP/1.1\r\nHost: backend.test:8080\r\n"
      "Proxy-Authorization: " +
      std::string(kBasicUserPass) + "\r\n\r\n";
  EXPECT_EQ(echoThrough(io, *result->stream, request), request);
  EXPECT_EQ(proxy->requestLines, std::vector<std::string>{"GET http://backend.test:8080/ HTTP/1.1"});
}

TEST(DialProxyTest, WebSocketRulesTunnelEveryTargetAndRefuseOtherSchemes) {
  asio::io_context io;
  auto proxy = std::make_shared<FakeHttpProxy>();
  proxy->backendPort = startEcho(io);
  DialOptions webSocket;
  webSocket.webSocketProxyRules = true;

  DialResult result = dialNow(io, {"ws", "backend.test", "80"}, webSocket,
                              {"http://127.0.0.1:" + startHttpProxy(io, proxy), "", ""});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->viaForwardProxy);
  EXPECT_EQ(proxy->requestLines, std::vector<std::string>{"CONNECT backend.test:80 HTTP/1.1"});
  EXPECT_EQ(echoThrough(io, *result->stream, "frame"), "frame");

  struct Case {
    std::string proxy;
    bool webSocketRules;
    std::string message;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:1", true, "proxy: unknown scheme: ftp"},
      {"https://127.0.0.1:1", true, "proxy: unknown scheme: https"},
      {"socks5h://127.0.0.1:1", true, "proxy: unknown scheme: socks5h"},
      {"ftp://127.0.0.1:1", false, "proxy: unknown scheme: ftp"},
  };
  for (const Case& c : cases) {
    DialOptions options;
    options.webSocketProxyRules = c.webSocketRules;
    DialResult refused = dialNow(io, {"wss", "backend.test", "443"}, options, {"", c.proxy, ""});
    ASSERT_FALSE(refused) << c.proxy;
    EXPECT_EQ(refused.error().text(), c.message);
    EXPECT_FALSE(refused.error().osLevel());
  }
}

TEST(DialProxyTest, ReportsProxyRefusals) {
  asio::io_context io;
  auto proxy = std::make_shared<FakeHttpProxy>();
  proxy->backendPort = closedPort(io);
  proxy->requiredAuthorization = kBasicUserPass;
  const std::string proxyPort = startHttpProxy(io, proxy);

  DialResult denied =
      dialNow(io, {"https", "backend.test", "443"}, {}, {"", "http://127.0.0.1:" + proxyPort, ""});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "proxy: CONNECT answered 407 Proxy Authentication Required");
  EXPECT_FALSE(denied.error().osLevel());

  // A proxy that is not there is an operating-system failure like any other connect.
  const std::string nobody = closedPort(io);
  DialResult absent =
      dialNow(io, {"https", "backend.test", "443"}, {}, {"", "http://127.0.0.1:" + nobody, ""});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            "proxyconnect tcp: dial tcp 127.0.0.1:" + nobody + ": connect: connection refused");
  EXPECT_TRUE(absent.error().osLevel());
}

TEST(DialProxyTest, ConnectsThroughSocks5) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> required;
    std::string userinfo;
    std::string scheme;
    DialTarget target;
    std::string request;  // As the proxy saw it; empty when the dial must fail.
  };
  const Case cases[] = {
      {std::nullopt, "", "socks5", {"http", "backend.test", "8080"}, "name backend.test:8080"},
      {std::pair{"user", "pass"},
       "user:pass@",
       "socks5h",
       {"https", "backend.test", "443"},
       "name backend.test:443"},
      {std::nullopt, "", "socks5", {"http", "198.51.100.7", "80"}, "ipv4 198.51.100.7:80"},
      {std::pair{"user", "pass"}, "user:wrong@", "socks5", {"http", "backend.test", "80"}, ""},
      {std::pair{"user", "pass"}, "", "socks5", {"http", "backend.test", "80"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userinfo + c.target.host);
    asio::io_context io;
    auto proxy = std::make_shared<FakeSocks5>();
    const bool tls = c.target.scheme == "https";
    proxy->backendPort =
        tls ? startTlsEcho(io, std::make_shared<TlsServer>("server.pem", "server-key.pem")) : startEcho(io);
    proxy->credentials = c.required;
    const std::string url = c.scheme + "://" + c.userinfo + "127.0.0.1:" + startSocks5(io, proxy);

    DialResult result = dialNow(io, c.target, {}, {url, url, ""});
    if (c.request.empty()) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().text().starts_with("proxy: socks5: ")) << result.error().text();
      EXPECT_FALSE(result.error().osLevel());
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(result->viaForwardProxy);
    EXPECT_EQ(proxy->requests, std::vector<std::string>{c.request});
    EXPECT_EQ(echoThrough(io, *result->stream, "socks"), "socks");
  }
}

}  // namespace
}  // namespace platform::net
