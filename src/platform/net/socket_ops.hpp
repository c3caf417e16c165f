// The few socket calls that Asio does not make the same way on every system, one
// implementation per system (platform/posix/socket_ops.cpp, platform/windows/socket_ops.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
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

// Opens `socket` for `protocol`, non-blocking, with TCP_NODELAY and keep-alive probes
// after `keepAlive` of silence (the options every upstream connection gets).
void openTuned(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
               std::chrono::seconds keepAlive, boost::system::error_code& ec);

// How connecting an open socket began: it is connected, or failed (`ec`), at once; it
// connects in the background (wait until the socket is writable, then connectOutcome());
// or the system connects only through Asio's own async_connect (Windows' completion port).
enum class ConnectStart { done, inProgress, useAsync };
ConnectStart startConnect(boost::asio::ip::tcp::socket& socket,
                          const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);
// The outcome of a connect in progress, once its socket turned writable.
boost::system::error_code connectOutcome(boost::asio::ip::tcp::socket& socket);

// Sends what the socket takes without waiting, of the pieces in order; returns the bytes
// sent (fewer than all when it had no room). `ec` is set for a failure, not for a full
// send buffer. Sends nothing on systems where only Asio's own writes go (Windows).
std::size_t sendNow(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> pieces,
                    boost::system::error_code& ec);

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
