#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace platform::net {

// A failed operating-system call: its name and the system's error ("connect",
// ECONNREFUSED prints "connect: connection refused").
struct SyscallError {
  std::string call;
  boost::system::error_code code;
  std::string text() const;
};

// A failure met while reaching or talking to a peer. `message` is the whole text shown in
// records ("dial tcp 127.0.0.1:5000: connect: connection refused"); `syscall` is present
// when somewhere in its causes the operating system refused a call, which is what makes
// a failure worth another attempt.
struct Failure {
  std::string message;
  std::optional<SyscallError> syscall;
  boost::system::error_code code;

  bool osLevel() const { return syscall.has_value(); }
};

// True for failures of operating-system calls that another attempt may overcome: a
// refused, reset or aborted connection, an unreachable network or host, a broken pipe,
// a connection attempt the system gave up. Not name resolution, not our own time-outs,
// not TLS, not end of stream, not cancellation.
bool isOperatingSystemFailure(const boost::system::error_code& ec);

// The system's message for an error in lower case, the way records show it
// ("connection refused").
std::string systemMessage(const boost::system::error_code& ec);

// A failure of `call` during `operation` ("dial tcp 127.0.0.1:5000"): message
// "<operation>: <call>: <system message>", with the syscall kept when it is
// operating-system level.
Failure syscallFailure(std::string_view operation, std::string_view call,
                       const boost::system::error_code& ec);

// A failure that is not operating-system level, with the given message.
Failure plainFailure(std::string message, boost::system::error_code ec = {});

}  // namespace platform::net
