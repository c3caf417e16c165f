#include "platform/net/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::awaitable<std::pair<error_code, std::size_t>> TcpStream::readSome(std::span<char> into) {
  auto [ec, n] = co_await socket_.readSome(into, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<std::tuple<error_code>> TcpStream::waitReadable() {
  // Not a coroutine of its own: the wait is the only frame an idle reader keeps.
  return socket_.waitReadable(asio::as_tuple(asio::use_awaitable));
}

void TcpStream::readWhenReadable(std::span<char> into, ReadCompletion completion) {
  // A read, not a wait for readability: Asio re-arms its interest in the descriptor for
  // every wait (epoll_ctl), where a read is tried at once and, finding nothing, waits on
  // the interest it has, a cheaper call.
  socket_.readSome(into, ReadCompletionHandler(completion));
}

// The reads and writes that must not wait go to Asio's socket directly: LoopSocket's
// trySend() gathers fewer pieces than a batch of frames holds.
bool TcpStream::nonBlocking(error_code& ec) {
  // The flag is Asio's own record of the mode: asking costs no system call.
  if (!socket_.asio().non_blocking()) socket_.asio().non_blocking(true, ec);
  return !ec;
}

std::pair<error_code, std::size_t> TcpStream::readNow(std::span<char> into) {
  // A socket on its loop's ring reads and writes only through the ring.
  if (socket_.onRing()) return {asio::error::operation_not_supported, 0};
  error_code ec;
  if (!nonBlocking(ec)) return {ec, 0};
  const std::size_t n = socket_.asio().read_some(asio::buffer(into.data(), into.size()), ec);
  return {ec, n};
}

std::pair<error_code, std::size_t> TcpStream::writeNow(std::span<const asio::const_buffer> pieces) {
  if (socket_.onRing()) return {asio::error::operation_not_supported, 0};
  error_code ec;
  if (!nonBlocking(ec)) return {ec, 0};
  const std::size_t n = socket_.asio().write_some(pieces, ec);
  return {ec, n};
}

asio::awaitable<error_code> TcpStream::writeAll(std::string_view data) {
  const asio::const_buffer piece = asio::buffer(data.data(), data.size());
  auto [ec, n] = co_await socket_.write(std::span(&piece, 1), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> TcpStream::writeAll(std::span<const asio::const_buffer> pieces) {
  auto [ec, n] = co_await socket_.write(pieces, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> TcpStream::shutdownSend() {
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send);
  co_return;
}

void TcpStream::close() { socket_.close(); }

}  // namespace platform::net
