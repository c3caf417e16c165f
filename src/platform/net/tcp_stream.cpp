#include "platform/net/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace platform::net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::awaitable<std::pair<error_code, std::size_t>> TcpStream::readSome(std::span<char> into) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<std::tuple<error_code>> TcpStream::waitReadable() {
  // Not a coroutine of its own: the wait is the only frame an idle reader keeps.
  return socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

void TcpStream::readWhenReadable(std::span<char> into, ReadCompletion completion) {
  // A read, not a wait for readability: Asio re-arms its interest in the descriptor for
  // every wait (epoll_ctl), where a read is tried at once and, finding nothing, waits on
  // the interest it has, a cheaper call.
  socket_.async_read_some(asio::buffer(into.data(), into.size()), ReadCompletionHandler(completion));
}

bool TcpStream::nonBlocking(error_code& ec) {
  // The flag is Asio's own record of the mode: asking costs no system call.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  return !ec;
}

std::pair<error_code, std::size_t> TcpStream::readNow(std::span<char> into) {
  error_code ec;
  if (!nonBlocking(ec)) return {ec, 0};
  const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
  return {ec, n};
}

std::pair<error_code, std::size_t> TcpStream::writeNow(std::span<const asio::const_buffer> pieces) {
  error_code ec;
  if (!nonBlocking(ec)) return {ec, 0};
  const std::size_t n = socket_.write_some(pieces, ec);
  return {ec, n};
}

asio::awaitable<error_code> TcpStream::writeAll(std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> TcpStream::writeAll(std::span<const asio::const_buffer> pieces) {
  auto [ec, n] = co_await asio::async_write(socket_, pieces, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> TcpStream::shutdownSend() {
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return;
}

void TcpStream::close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace platform::net
