/*
 * Makes direct system calls on sockets, most of them owned by Asio, to tune, connect, send, peek
 * and accept without blocking the thread. An outgoing connection goes through openTuned, then
 * startConnect and, if that is still in progress, connectOutcome once the socket is writable;
 * connectWithin does the start, the wait and the verdict in one coroutine. Incoming ones leave
 * acceptOne as bare descriptors that the caller owns. Failures of tuning options are dropped, as a
 * connection works without them.
 */
#include "platform/net/socket_ops.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <fmt/format.h>

#include "platform/net/timed.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Gives "address:port", with IPv6 in brackets so that the port's colon stands apart from the
// address's own; empty for any other family.
std::string formatPeer(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    // An IPv4 peer on a dual-stack IPv6 socket has its address in the last 4 of the 16 bytes,
    // hence offset 12. Shown as plain IPv4, a client reads the same whichever kind of listener
    // took it.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, ntohs(in6.sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6.sin6_port));
  }
  return {};
}

}  // namespace

void setKeepAlive(tcp::socket& socket, std::chrono::seconds idle) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // One value serves as idle time and probe interval: with 30, probing starts after 30 s of
  // silence and repeats every 30 s while unanswered. Zero or less becomes 1, and a count too large
  // for an int is capped rather than wrapped.
  int seconds = static_cast<int>(std::clamp<long long>(idle.count(), 1, INT_MAX));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

void openTuned(tcp::socket& socket, const tcp& protocol, std::chrono::seconds keepAlive, error_code& ec) {
  // Opened by Asio rather than handed to it, which would make its close ask the kernel
  // to forget the descriptor first: one system call more per connection.
  socket.open(protocol, ec);
  if (ec) return;
  // Said through Asio, so that its own waits set nothing again.
  socket.native_non_blocking(true, ec);
  // On this return the socket is already open, so closing it is left to the caller.
  if (ec) return;
  const int fd = socket.native_handle();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int seconds = static_cast<int>(std::clamp<long long>(keepAlive.count(), 1, INT_MAX));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Needs a non-blocking socket, or the call would hold the thread until the handshake ends. `done`
// covers failure too: `ec` is written only then, so it must come in clear.
ConnectStart startConnect(tcp::socket& socket, const tcp::endpoint& endpoint, error_code& ec) {
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    return ConnectStart::done;
  }
  if (errno == EINPROGRESS) return ConnectStart::inProgress;
  ec = error_code(errno, boost::system::system_category());
  return ConnectStart::done;
}

// Only meaningful once the socket is writable: while the handshake is still running, SO_ERROR
// reads 0, which looks like success. Reading it also clears it, so a second call would lose the
// failure.
error_code connectOutcome(tcp::socket& socket) {
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
  return error_code(failure, boost::system::system_category());
}

// Returns how many bytes the kernel took, possibly fewer than offered; the caller sends the rest
// later. 0 with `ec` untouched means a full send buffer or nothing to send.
std::size_t sendNow(tcp::socket& socket, std::span<const asio::const_buffer> pieces, error_code& ec) {
  constexpr std::size_t kMaxPieces = 16;
  iovec vectors[kMaxPieces];
  std::size_t count = 0;
  for (const auto& piece : pieces) {
    // Of 20 non-empty pieces the first 16 go out now; the others count as unsent.
    if (count == kMaxPieces) break;
    if (piece.size() == 0) continue;
    vectors[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a departed peer into EPIPE instead of a signal.
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

// Without the readiness poll that a generic connect makes after the socket turns
// writable: the kernel's verdict is read once, with SO_ERROR.
asio::awaitable<error_code> connectWithin(tcp::socket& socket, const tcp::endpoint& endpoint,
                                          std::chrono::seconds limit) {
  error_code ec;
  // Must precede the connect, which would otherwise block the thread where `limit` has no hold.
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    co_return error_code{};
  }
  if (errno != EINPROGRESS) co_return error_code(errno, boost::system::system_category());
  ec = co_await runWithin(socket.async_wait(tcp::socket::wait_write, asio::deferred), limit);
  // A failed wait leaves the socket open, its connect perhaps still under way.
  if (ec) co_return ec;
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
  co_return error_code(failure, boost::system::system_category());
}

// The byte stays queued for the next real read. Data that arrived before the peer closed is
// reported first; endOfStream shows only once it has been read.
Peeked peekReadable(tcp::socket& socket) {
  for (;;) {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Peeked::data;
    if (n == 0) return Peeked::endOfStream;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Peeked::nothingYet : Peeked::failed;
  }
}

Accepted acceptOne(NativeSocket listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Both flags are set in the same call, so no child process started in between can inherit the
  // descriptor.
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Accepted::none, kNoSocket, {}};
    // These concern one connection or an interrupted call, not the listener, so the next attempt
    // may succeed at once.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) return {Accepted::again, kNoSocket, {}};
    const bool exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    if (!exhausted) return {Accepted::failed, kNoSocket, {}};
    // The kernel takes a descriptor before it looks at the queue, so a full table fails
    // even when nobody waits: then nothing needs room.
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 0) return {Accepted::none, kNoSocket, {}};
    return {Accepted::outOfDescriptors, kNoSocket, {}};
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {Accepted::accepted, fd, formatPeer(address)};
}

void closeSocket(NativeSocket socket) { ::close(socket); }

// Has to run before the bind. It lets a restarted process take its port while old connections
// linger in TIME_WAIT.
void claimPort(tcp::acceptor& acceptor, error_code& ec) {
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
}

}  // namespace platform::net
