#include "platform/net/socket_ops.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>

#include <boost/asio/deferred.hpp>

#include "platform/net/timed.hpp"

namespace platform::net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

void setKeepAlive(tcp::socket& socket, std::chrono::seconds idle) {
  // Windows has no TCP_KEEPIDLE: the idle time and the interval are set together.
  const auto ms = static_cast<ULONG>(std::clamp<long long>(idle.count(), 1, 4'000'000) * 1000);
  tcp_keepalive values{1, ms, ms};
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
             nullptr, nullptr);
}

void openTuned(tcp::socket& socket, const tcp& protocol, std::chrono::seconds keepAlive, error_code& ec) {
  socket.open(protocol, ec);
  if (ec) return;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  setKeepAlive(socket, keepAlive);
}

// Connects go through the completion port only.
ConnectStart startConnect(tcp::socket&, const tcp::endpoint&, error_code&) { return ConnectStart::useAsync; }

error_code connectOutcome(tcp::socket&) { return {}; }

// Writes go through the completion port only.
std::size_t sendNow(tcp::socket&, std::span<const asio::const_buffer>, error_code&) { return 0; }

asio::awaitable<error_code> connectWithin(tcp::socket& socket, const tcp::endpoint& endpoint,
                                          std::chrono::seconds limit) {
  co_return co_await runWithin(socket.async_connect(endpoint, asio::deferred), limit);
}

Peeked peekReadable(tcp::socket& socket) {
  // Asio's sockets block here, so the look asks first whether a read would return at once
  // (bytes, the peer's end or a failure), then peeks only then.
  WSAPOLLFD entry{socket.native_handle(), POLLRDNORM, 0};
  const int ready = ::WSAPoll(&entry, 1, 0);
  if (ready == 0) return Peeked::nothingYet;
  if (ready < 0 || (entry.revents & (POLLRDNORM | POLLHUP)) == 0) return Peeked::failed;
  char byte;
  const int n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK);
  if (n > 0) return Peeked::data;
  return n == 0 ? Peeked::endOfStream : Peeked::failed;
}

void closeSocket(NativeSocket socket) { ::closesocket(socket); }

void claimPort(tcp::acceptor& acceptor, error_code& ec) {
  // SO_REUSEADDR would let a second process bind the same port and take part of the
  // connections; exclusive use makes a second instance fail, as it does elsewhere.
  BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    ec = error_code(::WSAGetLastError(), boost::system::system_category());
  }
}

}  // namespace platform::net
