#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace platform::net {

class LoopSocket;

// A connected byte stream to a peer: plain TCP, or TLS over TCP (directly or through a
// proxy tunnel). One reader and one writer may use it at the same time.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at most `into.size()` bytes; end of stream is boost::asio::error::eof.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> into) = 0;
  // Waits until a read may find something (bytes, end of stream or a failure) without a
  // read in flight, so that a reader that waits long holds no buffer meanwhile. It may
  // come back early, and a stream that cannot tell comes back at once: the read that
  // follows decides. One waiter or reader at a time.
  virtual boost::asio::awaitable<void> waitReadable();
  // Writes all of `data`.
  virtual boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view data) = 0;
  // Writes all of each piece in order, gathered, so that frame headers and payloads go
  // out together without first being copied into one buffer.
  virtual boost::asio::awaitable<boost::system::error_code> writeAll(
      std::span<const boost::asio::const_buffer> pieces) = 0;
  // Ends the sending direction (TCP shutdown, or TLS close_notify then shutdown).
  virtual boost::asio::awaitable<void> shutdownSend() = 0;
  // Closes at once; pending reads and writes fail.
  virtual void close() = 0;

  // The protocol agreed by TLS negotiation ("h2", "http/1.1"), empty for plain TCP.
  virtual std::string negotiatedProtocol() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
  // The socket of a plain TCP stream, for readers that use it directly; null for others.
  virtual LoopSocket* loopSocket() { return nullptr; }
};

}  // namespace platform::net
