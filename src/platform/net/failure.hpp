#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace boost {
struct source_location;
}

namespace platform::net {

// How one of our own codes reads: `text` alone, or `before` + the failure's detail +
// `after` when the failure carries a detail ("proxy: CONNECT answered " + "407 ...").
struct Wording {
  const char* text;
  const char* before = nullptr;
  const char* after = "";
};

// The category of the gateway's own failure codes; each layer has one, with the wording
// of its codes.
class FailureCategory : public boost::system::error_category {
 public:
  virtual Wording wording(int value) const noexcept = 0;
  std::string message(int value) const override { return wording(value).text; }
};

// Failures of reaching a peer (name lookup, the proxy by CONNECT or SOCKS5, TLS), our
// own time-outs, and the end of a stream where it ends what was expected.
enum class Error {
  ioTimeout = 1,            // "i/o timeout"
  eof,                      // "EOF"
  unexpectedEof,            // "unexpected EOF"
  noSuchHost,               // "no such host"
  invalidProxyUrl,          // "proxy: invalid proxy URL"
  proxyUrlWithoutHost,      // "proxy: invalid proxy URL: no host"
  unknownProxyScheme,       // "proxy: unknown scheme: <scheme>"
  proxyClosedEarly,         // "proxy: connection closed before the CONNECT answer"
  proxyAnswerTooLarge,      // "proxy: CONNECT answer header too large"
  proxyAnswerMalformed,     // "proxy: malformed answer to CONNECT"
  proxyRefusedTunnel,       // "proxy: CONNECT answered <status>"
  socksInvalidPort,         // "proxy: socks5: invalid port <port>"
  socksInvalidHost,         // "proxy: socks5: host name too long or empty: <host>"
  socksBadVersion,          // "proxy: socks5: unexpected protocol version"
  socksCredentialsTooLong,  // "proxy: socks5: username or password too long"
  socksAuthenticationFailed,
  socksNoAcceptableMethod,
  socksAuthenticationRequired,
  socksUnofferedMethod,
  socksBadAddressType,
  socksConnectRefused,  // the proxy's reply, after "proxy: socks5: connect to <host:port>"
  tlsHandshakeTimeout,  // "tls: handshake timeout"
  tlsUnverified,        // "tls: failed to verify certificate: x509: <reason>"
  tlsBadServerName,     // "tls: cannot verify server name <name>"
  tlsAlpnRefused,       // "tls: cannot offer application protocols"
};

const FailureCategory& netCategory() noexcept;
inline boost::system::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), netCategory()};
}

// A failure met while reaching or talking to a peer, rendered by text() as
// "<context>: <call>: <what>", the empty parts left out:
//   {connection_refused, "dial tcp 127.0.0.1:5000", "connect"}
//       "dial tcp 127.0.0.1:5000: connect: connection refused"
//   {Error::proxyRefusedTunnel, "", nullptr, "407 Proxy Authentication Required"}
//       "proxy: CONNECT answered 407 Proxy Authentication Required"
// `code` is one of our own codes, or the code an operation failed with (the system's,
// a library's, asio's operation_aborted for cancellation). For our codes `detail` is the
// argument of the code's wording; for other codes it replaces the code's own message
// (a library's reason, or a wording the records have always used).
struct Failure {
  Failure() = default;
  explicit Failure(boost::system::error_code code, std::string context = {}, const char* call = nullptr,
                   std::string detail = {})
      : code(code), context(std::move(context)), call(call), detail(std::move(detail)) {}

  boost::system::error_code code;
  std::string context;
  // The operating-system call that failed with `code`, when one did.
  const char* call = nullptr;
  std::string detail;

  std::string text() const;
  // "<call>: <system message>" ("connect: connection refused"), the part of the text
  // that names the system's verdict.
  std::string syscallText() const;
  // Whether another attempt may overcome this: a system call failed with one of the
  // codes isOperatingSystemFailure() accepts.
  bool osLevel() const;
  // The same failure met while doing `operation`: "proxyconnect tcp" before "dial tcp ...".
  Failure within(std::string_view operation) &&;
};

// What an operation that only succeeds or fails comes back with.
using Outcome = boost::system::result<void, Failure>;

// Failure has no exception of its own: result<T, Failure>::value() on a failure throws
// system_error with its code and text.
[[noreturn]] void throw_exception_from_error(const Failure& failure, const boost::source_location& location);

// True for failures of operating-system calls that another attempt may overcome: a
// refused, reset or aborted connection, an unreachable network or host, a broken pipe,
// a connection attempt the system gave up. Not name resolution, not our own time-outs,
// not TLS, not end of stream, not cancellation.
bool isOperatingSystemFailure(const boost::system::error_code& ec);

// The system's message for an error in lower case, the way records show it
// ("connection refused").
std::string systemMessage(const boost::system::error_code& ec);

// A failure of the system call `call` (a string literal) during `operation`
// ("dial tcp 127.0.0.1:5000").
Failure syscallFailure(std::string_view operation, const char* call, const boost::system::error_code& ec);

}  // namespace platform::net

template <>
struct boost::system::is_error_code_enum<platform::net::Error> : std::true_type {};
