#pragma once

#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "platform/net/loop_socket.hpp"
#include "platform/net/stream.hpp"

namespace platform::net {

// A Stream over a connected TCP socket. Its reads and writes without waiting put the
// socket in non-blocking mode the first time they are used.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  explicit TcpStream(LoopSocket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> into) override;
  boost::asio::awaitable<std::tuple<boost::system::error_code>> waitReadable() override;
  void readWhenReadable(std::span<char> into, ReadCompletion completion) override;
  std::pair<boost::system::error_code, std::size_t> readNow(std::span<char> into) override;
  std::pair<boost::system::error_code, std::size_t> writeNow(
      std::span<const boost::asio::const_buffer> pieces) override;
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view data) override;
  boost::asio::awaitable<boost::system::error_code> writeAll(
      std::span<const boost::asio::const_buffer> pieces) override;
  boost::asio::awaitable<void> shutdownSend() override;
  void close() override;
  std::string negotiatedProtocol() const override { return {}; }
  boost::asio::any_io_executor executor() const override {
    // Asio's accessor is not const, though it only copies.
    return const_cast<LoopSocket&>(socket_).get_executor();
  }

  boost::asio::ip::tcp::socket& socket() { return socket_.asio(); }
  LoopSocket* loopSocket() override { return &socket_; }

 private:
  // Non-blocking mode for the reads and writes that must not wait; false when the socket
  // refused it (`ec` then says why).
  bool nonBlocking(boost::system::error_code& ec);

  LoopSocket socket_;
};

}  // namespace platform::net
