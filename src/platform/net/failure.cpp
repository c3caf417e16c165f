#include "platform/net/failure.hpp"

#include <cerrno>
#include <utility>

#include "platform/text.hpp"

namespace platform::net {

bool isOperatingSystemFailure(const boost::system::error_code& ec) {
  // Only errors the kernel reports for a peer or a path that may behave differently on
  // the next attempt. Resolver (netdb/addrinfo), TLS, end-of-stream and our own
  // time-out codes live in other categories and fall through; ECANCELED is our own
  // cancellation, not the system's verdict.
  if (ec.category() != boost::system::system_category() &&
      ec.category() != boost::system::generic_category()) {
    return false;
  }
  switch (ec.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EPIPE:
    case ETIMEDOUT:
    case EADDRNOTAVAIL:
    case ENETRESET:
      return true;
    default:
      return false;
  }
}

std::string systemMessage(const boost::system::error_code& ec) { return lowerFirst(ec.message()); }

std::string SyscallError::text() const { return call + ": " + systemMessage(code); }

Failure syscallFailure(std::string_view operation, std::string_view call,
                       const boost::system::error_code& ec) {
  Failure failure;
  SyscallError syscall{std::string(call), ec};
  failure.message = std::string(operation) + ": " + syscall.text();
  failure.code = ec;
  if (isOperatingSystemFailure(ec)) failure.syscall = std::move(syscall);
  return failure;
}

Failure plainFailure(std::string message, boost::system::error_code ec) {
  return Failure{std::move(message), std::nullopt, ec};
}

}  // namespace platform::net
