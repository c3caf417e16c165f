#include "platform/net/failure.hpp"

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "platform/text/text.hpp"

namespace platform::net {
namespace {

// Two kernel verdicts that Asio has no name for.
#ifdef _WIN32
constexpr int kHostDown = WSAEHOSTDOWN;
constexpr int kAddressNotAvailable = WSAEADDRNOTAVAIL;
#else
constexpr int kHostDown = EHOSTDOWN;
constexpr int kAddressNotAvailable = EADDRNOTAVAIL;
#endif

// Maps each Error value to its wording. The switch has no default label, so a compiler can warn
// when a new enumerator is left out.
class NetCategory final : public FailureCategory {
 public:
  const char* name() const noexcept override { return "gateway.net"; }
  Wording wording(int value) const noexcept override {
    switch (static_cast<Error>(value)) {
      case Error::ioTimeout: return {"i/o timeout"};
      case Error::eof: return {"EOF"};
      case Error::unexpectedEof: return {"unexpected EOF"};
      case Error::noSuchHost: return {"no such host"};
      case Error::invalidProxyUrl: return {"proxy: invalid proxy URL"};
      case Error::proxyUrlWithoutHost: return {"proxy: invalid proxy URL: no host"};
      // With a detail the second string is the lead-in: detail "ftp" gives "proxy: unknown scheme:
      // ftp", while an empty detail gives the first string alone.
      case Error::unknownProxyScheme: return {"proxy: unknown scheme", "proxy: unknown scheme: "};
      case Error::proxyClosedEarly: return {"proxy: connection closed before the CONNECT answer"};
      case Error::proxyAnswerTooLarge: return {"proxy: CONNECT answer header too large"};
      case Error::proxyAnswerMalformed: return {"proxy: malformed answer to CONNECT"};
      case Error::proxyRefusedTunnel: return {"proxy: CONNECT refused", "proxy: CONNECT answered "};
      case Error::socksInvalidPort: return {"proxy: socks5: invalid port", "proxy: socks5: invalid port "};
      case Error::socksInvalidHost:
        return {"proxy: socks5: host name too long or empty", "proxy: socks5: host name too long or empty: "};
      case Error::socksBadVersion: return {"proxy: socks5: unexpected protocol version"};
      case Error::socksCredentialsTooLong: return {"proxy: socks5: username or password too long"};
      case Error::socksAuthenticationFailed:
        return {"proxy: socks5: username/password authentication failed"};
      case Error::socksNoAcceptableMethod: return {"proxy: socks5: no acceptable authentication methods"};
      case Error::socksAuthenticationRequired: return {"proxy: socks5: proxy requires authentication"};
      case Error::socksUnofferedMethod:
        return {"proxy: socks5: proxy chose an authentication method we did not offer"};
      case Error::socksBadAddressType: return {"proxy: socks5: unknown address type in reply"};
      // The detail is the proxy's reply ("connection refused"), the context the target.
      case Error::socksConnectRefused: return {"proxy: socks5: the proxy could not connect", ""};
      case Error::tlsHandshakeTimeout: return {"tls: handshake timeout"};
      case Error::tlsUnverified:
        return {"tls: failed to verify certificate", "tls: failed to verify certificate: x509: "};
      case Error::tlsBadServerName:
        return {"tls: cannot verify server name", "tls: cannot verify server name "};
      case Error::tlsAlpnRefused: return {"tls: cannot offer application protocols"};
    }
    // Reached for a number that is no Error value, such as 0.
    return {"unknown dial failure"};
  }
};

}  // namespace

const FailureCategory& netCategory() noexcept {
  // Error categories compare by address, so every code made by make_error_code() must refer to
  // this one object. Its initialisation is thread-safe.
  static const NetCategory category;
  return category;
}

// Checks the category before the number, because the same number means different things in
// different categories.
bool isOperatingSystemFailure(const boost::system::error_code& ec) {
  // Only errors the kernel reports for a peer or a path that may behave differently on
  // the next attempt. Resolver (netdb/addrinfo), TLS, end-of-stream and our own
  // time-out codes live in other categories and fall through; ECANCELED is our own
  // cancellation, not the system's verdict.
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category()) {
    return false;
  }
  // Asio's names stand for the system's own numbers: errno values here, Winsock's on
  // Windows (where a refused connection is 10061).
  namespace error = boost::asio::error;
  switch (ec.value()) {
    case error::connection_refused:
    case error::connection_reset:
    case error::connection_aborted:
    case error::network_unreachable:
    case error::host_unreachable:
    case error::network_down:
    case kHostDown:
    case error::broken_pipe:
    // This is the system's own connection time-out; Error::ioTimeout belongs to netCategory() and
    // has already been turned away above.
    case error::timed_out:
    case kAddressNotAvailable:
    case error::network_reset: return true;
    default: return false;
  }
}

namespace {

// Socket failures, and the file failures that records show, as the records word them on
// every system. Windows' own messages differ in wording and follow the user's language,
// and Wine has none for Winsock's codes; these are the C library's texts, which the
// records always had.
const char* fixedWording(const boost::system::error_code& ec) {
  // A null result tells systemMessage() to use the code's own message. Codes of the generic
  // category take that way too.
  if (ec.category() != boost::system::system_category()) return nullptr;
  namespace error = boost::asio::error;
  switch (ec.value()) {
    case error::access_denied: return "permission denied";
    case error::address_family_not_supported: return "address family not supported by protocol";
    case error::address_in_use: return "address already in use";
    case error::broken_pipe: return "broken pipe";
    case error::connection_aborted: return "software caused connection abort";
    case error::connection_refused: return "connection refused";
    case error::connection_reset: return "connection reset by peer";
    case error::host_unreachable: return "no route to host";
    case error::network_down: return "network is down";
    case error::network_reset: return "network dropped connection on reset";
    case error::network_unreachable: return "network is unreachable";
    case error::no_buffer_space: return "no buffer space available";
    case error::no_descriptors: return "too many open files";
    case error::not_connected: return "transport endpoint is not connected";
    case error::shut_down: return "cannot send after transport endpoint shutdown";
    case error::timed_out: return "connection timed out";
    case kAddressNotAvailable: return "cannot assign requested address";
    case kHostDown: return "host is down";
#ifdef _WIN32
    // File calls report Win32 codes, which are numbered apart from Winsock's; that is why denied
    // access appears a second time here.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such file or directory";
    case ERROR_ACCESS_DENIED: return "permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "no space left on device";
#endif
    default: return nullptr;
  }
}

}  // namespace

std::string systemMessage(const boost::system::error_code& ec) {
  if (const char* wording = fixedWording(ec)) return wording;
  return lowerFirst(ec.message());
}

// Joins context, call and reason with ": ", in that order. The reason comes from one of three
// places: the wording of one of our own codes, the detail, or the system's message.
std::string Failure::text() const {
  std::string out = context;
  auto part = [&out](std::string_view piece) {
    // The separator goes in only when something precedes the piece, so an empty context leaves no
    // leading ": ".
    if (!out.empty()) out += ": ";
    out += piece;
  };
  if (call) part(call);
  // The cast recognises the category of any layer that derives from FailureCategory, not just the
  // one in this file.
  if (const auto* ours = dynamic_cast<const FailureCategory*>(&code.category())) {
    const Wording wording = ours->wording(code.value());
    // A null `before` means that the wording takes no detail, and a detail given anyway is
    // dropped. An empty `before` is different: the detail then stands alone, so
    // socksConnectRefused with context "proxy: socks5: connect to db:5432" and detail "host
    // unreachable" reads "proxy: socks5: connect to db:5432: host unreachable".
    if (detail.empty() || !wording.before) {
      part(wording.text);
    } else {
      part(wording.before);
      out += detail;
      out += wording.after;
    }
  } else if (!detail.empty()) {
    part(detail);
  } else {
    part(systemMessage(code));
  }
  return out;
}

std::string Failure::syscallText() const {
  // Context and detail are left out. The null check is needed because a std::string must not be
  // built from a null pointer.
  return std::string(call ? call : "") + ": " + systemMessage(code);
}

// The code alone is not enough: connection_refused stored without a call yields false.
bool Failure::osLevel() const { return call != nullptr && isOperatingSystemFailure(code); }

Failure Failure::within(std::string_view operation) && {
  context.insert(0, context.empty() ? std::string(operation) : std::string(operation) + ": ");
  return std::move(*this);
}

// Boost finds this function by argument-dependent lookup, so it has to stay in the namespace of
// Failure. system_error adds its own description of the code after the text passed here.
void throw_exception_from_error(const Failure& failure, const boost::source_location& location) {
  boost::throw_exception(boost::system::system_error(failure.code, failure.text()), location);
}

Failure syscallFailure(std::string_view operation, const char* call, const boost::system::error_code& ec) {
  // `call` is kept as a bare pointer and must outlive the failure. The empty detail lets text()
  // take the reason from `ec`.
  return Failure{ec, std::string(operation), call, {}};
}

}  // namespace platform::net
