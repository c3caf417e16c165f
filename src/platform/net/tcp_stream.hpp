#pragma once

#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "platform/net/loop_socket.hpp"
#include "platform/net/stream.hpp"

namespace platform::net {

// A Stream over a connected TCP socket.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), executor_(socket_.get_executor()) {}
  explicit TcpStream(LoopSocket socket) : socket_(std::move(socket)), executor_(socket_.get_executor()) {}

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> into) override;
  boost::asio::awaitable<void> waitReadable() override;
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view data) override;
  boost::asio::awaitable<boost::system::error_code> writeAll(
      std::span<const boost::asio::const_buffer> pieces) override;
  boost::asio::awaitable<void> shutdownSend() override;
  void close() override;
  std::string negotiatedProtocol() const override { return {}; }
  boost::asio::any_io_executor executor() const override { return executor_; }

  boost::asio::ip::tcp::socket& socket() { return socket_.asio(); }
  LoopSocket* loopSocket() override { return &socket_; }

 private:
  LoopSocket socket_;
  boost::asio::any_io_executor executor_;
  // Where waitReadable() leaves its outcome, which the read after it finds again.
  boost::system::error_code waitError_;
};

}  // namespace platform::net
