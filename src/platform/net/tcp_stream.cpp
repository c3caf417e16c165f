#include "platform/net/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

asio::awaitable<std::pair<error_code, std::size_t>> TcpStream::readSome(std::span<char> into) {
  auto [ec, n] = co_await socket_.readSome(into, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<void> TcpStream::waitReadable() {
  // Not a coroutine of its own: the wait is the only frame an idle reader keeps.
  return socket_.waitReadable(asio::redirect_error(asio::use_awaitable, waitError_));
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
