// The few socket calls that Asio does not make the same way on every system, one
// implementation per system (platform/posix/socket_ops.cpp, platform/windows/socket_ops.cpp).
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace platform::net {

// The system's own socket handle: a descriptor, or Windows' SOCKET.
using NativeSocket = boost::asio::detail::socket_type;
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// TCP keep-alive on, with probes after `idle` of silence, repeated at the same period.
void setKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle);

// Connects the open `socket` to `endpoint` within `limit` (error beast::error::timeout
// after it).
boost::asio::awaitable<boost::system::error_code> connectWithin(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
    std::chrono::seconds limit);

// What a socket whose read side turned ready holds, looked at without waiting and without
// taking anything from it.
enum class Peeked { data, endOfStream, nothingYet, failed };
Peeked peekReadable(boost::asio::ip::tcp::socket& socket);

#ifndef _WIN32
// One connection taken off a listening socket without waiting, non-blocking and with
// TCP_NODELAY set. Not on Windows, which has no readiness wait for a listening socket:
// there connections are accepted through the completion port. `outOfDescriptors` means a
// connection waits that no descriptor is left for; `none`, that none waits.
struct Accepted {
  enum Outcome { accepted, none, again, outOfDescriptors, failed } outcome;
  NativeSocket socket;
  std::string peer;  // "ip:port", "[ip6]:port"; an IPv4 peer on an IPv6 socket shows as IPv4
};
Accepted acceptOne(NativeSocket listener);
#endif

void closeSocket(NativeSocket socket);

// Readies a listening socket, before bind(), to take its port as only one listener may:
// a port left in TIME_WAIT by an earlier run is taken again at once, and a port that
// another listener holds is refused (on Windows, SO_REUSEADDR would share it).
void claimPort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace platform::net
