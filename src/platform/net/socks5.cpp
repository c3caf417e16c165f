// The client side of SOCKS version 5 (RFC 1928) with username/password
// authentication (RFC 1929), enough to open one CONNECT tunnel.

#include "platform/net/socks5.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/awaitable.hpp"
#include "platform/net/address.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kUsernamePassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kPasswordVersion = 1;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIPv4 = 1;
constexpr std::uint8_t kDomainName = 3;
constexpr std::uint8_t kIPv6 = 4;

// The text becomes the failure's detail, which text() prints after the target.
const char* replyText(std::uint8_t reply) {
  switch (reply) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply";
  }
}

// An end of stream in mid-exchange is reported without a call, so osLevel() is false for it. Other
// errors name the call and may count as worth another attempt.
Failure ioFailure(const char* call, const error_code& ec) {
  if (ec == asio::error::eof) return Failure{Error::unexpectedEof, "proxy: socks5"};
  return syscallFailure("proxy: socks5", call, ec);
}

}  // namespace

// Runs the exchange in lockstep: greeting, optional login, request, reply. Port and host are
// checked before anything is sent. On success exactly the reply has been consumed, so the next
// byte read from the socket belongs to the tunnel. No time limit is set here.
asio::awaitable<Outcome> socks5Connect(tcp::socket& socket, const std::string& host, const std::string& port,
                                       const std::optional<Socks5Credentials>& credentials) {
  std::uint16_t portNumber = 0;
  auto [end, parseError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // from_chars reports values above 65535 as errors but stops quietly at a stray character, so
  // "80x" is caught only by the end check.
  if (parseError != std::errc() || end != port.data() + port.size() || port.empty()) {
    co_return Failure{Error::socksInvalidPort, {}, nullptr, port};
  }
  const std::optional<asio::ip::address> address = parseAddress(host);
  // A name's length travels in a single byte, hence the limit of 255. Address literals are sent in
  // binary and need no such check.
  if (!address && (host.empty() || host.size() > 255)) {
    co_return Failure{Error::socksInvalidHost, {}, nullptr, host};
  }

  // Greeting: the methods we can do.
  std::vector<std::uint8_t> out{kVersion, 1, kNoAuthentication};
  if (credentials) out = {kVersion, 2, kNoAuthentication, kUsernamePassword};
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple); ec) {
    co_return ioFailure("write", ec);
  }
  std::array<std::uint8_t, 2> choice{};
  // async_read completes only when the buffer is full or an error occurs, so both bytes are
  // present below.
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(choice), kTuple); ec) {
    co_return ioFailure("read", ec);
  }
  if (choice[0] != kVersion) co_return Failure{Error::socksBadVersion};
  if (choice[1] == kUsernamePassword && credentials) {
    const auto& [username, password] = *credentials;
    // Each length is sent as one byte; a longer value would be cut by the cast and garble the
    // message.
    if (username.size() > 255 || password.size() > 255) {
      co_return Failure{Error::socksCredentialsTooLong};
    }
    out = {kPasswordVersion, static_cast<std::uint8_t>(username.size())};
    out.insert(out.end(), username.begin(), username.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple); ec) {
      co_return ioFailure("write", ec);
    }
    std::array<std::uint8_t, 2> status{};
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(status), kTuple); ec) {
      co_return ioFailure("read", ec);
    }
    // Zero means accepted; any other status is a refusal.
    if (status[1] != 0) co_return Failure{Error::socksAuthenticationFailed};
  } else if (choice[1] == kNoAcceptableMethod) {
    // The same answer reads differently by what was offered: with credentials both methods were
    // turned down, without them only the anonymous one was.
    co_return Failure{credentials ? Error::socksNoAcceptableMethod : Error::socksAuthenticationRequired};
  } else if (choice[1] != kNoAuthentication) {
    // This also catches a proxy that picks username/password when no credentials were given.
    co_return Failure{Error::socksUnofferedMethod};
  }

  // The request.
  out = {kVersion, kConnect, 0};
  // A name is sent as it is, which leaves its resolution to the proxy.
  if (!address) {
    out.push_back(kDomainName);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  } else if (address->is_v4()) {
    out.push_back(kIPv4);
    auto bytes = address->to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(kIPv6);
    auto bytes = address->to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The port goes out high byte first: 8080 is 0x1f90, sent as 0x1f, 0x90.
  out.push_back(static_cast<std::uint8_t>(portNumber >> 8));
  out.push_back(static_cast<std::uint8_t>(portNumber & 0xff));
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kTuple); ec) {
    co_return ioFailure("write", ec);
  }

  // The reply: version, status, reserved, then the bound address, which we skip.
  std::array<std::uint8_t, 4> head{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kTuple); ec) {
    co_return ioFailure("read", ec);
  }
  if (head[0] != kVersion) co_return Failure{Error::socksBadVersion};
  if (head[1] != 0) {
    // Brackets keep the address's colons apart from the port's, as in "[2001:db8::1]:443".
    const bool v6 = address && address->is_v6();
    co_return Failure{Error::socksConnectRefused,
                      "proxy: socks5: connect to " + (v6 ? "[" + host + "]" : host) + ":" + port, nullptr,
                      replyText(head[1])};
  }
  // Counts the bytes still to be read: 6 for an IPv4 address, 18 for IPv6, and the name's length
  // plus 2 for a domain name.
  std::size_t rest = 2;  // The port.
  if (head[3] == kIPv4) {
    rest += 4;
  } else if (head[3] == kIPv6) {
    rest += 16;
  } else if (head[3] == kDomainName) {
    // The length byte is read on its own, so it is not part of `rest`.
    std::uint8_t length = 0;
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&length, 1), kTuple); ec) {
      co_return ioFailure("read", ec);
    }
    rest += length;
  } else {
    co_return Failure{Error::socksBadAddressType};
  }
  // Sized for the longest case, a 255-byte name and the port, so `rest` cannot exceed it.
  std::array<std::uint8_t, 255 + 2> skipped{};
  // These bytes must be taken off the socket even though they are not used; left there, they would
  // appear as the first data from the target.
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(skipped.data(), rest), kTuple); ec) {
    co_return ioFailure("read", ec);
  }
  co_return Outcome();
}

}  // namespace platform::net
