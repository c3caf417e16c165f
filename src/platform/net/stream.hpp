#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace platform::net {

class LoopSocket;

// Whom a stream calls back once it may have become readable: `call(context, true)`, or
// `call(context, false)` when the wait is given up without an outcome (its loop is being
// destroyed). Exactly one of the two, once.
struct ReadinessCallback {
  void (*call)(void* context, bool ready) = nullptr;
  void* context = nullptr;
};

// Whom a stream calls back once a read that waited has an outcome: `call(context, true,
// error, count)`, or `call(context, false, {}, 0)` when the read is given up without one
// (its loop is being destroyed). Exactly one of the two, once.
struct ReadCompletion {
  void (*call)(void* context, bool done, const boost::system::error_code& ec, std::size_t n) = nullptr;
  void* context = nullptr;
};

// An Asio completion handler that passes its outcome to a ReadinessCallback: ready when
// it is invoked, not ready when it is destroyed without that (its operation was
// abandoned with its loop).
class ReadinessHandler {
 public:
  explicit ReadinessHandler(ReadinessCallback callback) : callback_(callback) {}
  ReadinessHandler(ReadinessHandler&& other) noexcept : callback_(std::exchange(other.callback_, {})) {}
  ReadinessHandler& operator=(ReadinessHandler&&) = delete;
  ~ReadinessHandler() {
    if (callback_.call) callback_.call(callback_.context, false);
  }

  void operator()() {
    const ReadinessCallback callback = std::exchange(callback_, {});
    callback.call(callback.context, true);
  }

 private:
  ReadinessCallback callback_;
};

// The same for a ReadCompletion.
class ReadCompletionHandler {
 public:
  explicit ReadCompletionHandler(ReadCompletion completion) : completion_(completion) {}
  ReadCompletionHandler(ReadCompletionHandler&& other) noexcept
      : completion_(std::exchange(other.completion_, {})) {}
  ReadCompletionHandler& operator=(ReadCompletionHandler&&) = delete;
  ~ReadCompletionHandler() {
    if (completion_.call) completion_.call(completion_.context, false, {}, 0);
  }

  void operator()(const boost::system::error_code& ec, std::size_t n) {
    const ReadCompletion completion = std::exchange(completion_, {});
    completion.call(completion.context, true, ec, n);
  }

 private:
  ReadCompletion completion_;
};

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
  // follows decides. The error is the wait's own (a closed stream, cancellation). One
  // waiter or reader at a time.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code>> waitReadable();
  // The same wait with a callback in place of a coroutine, which reads what has arrived
  // into `into` (at most its size) once the stream is readable, and calls back with the
  // count, or with end of stream or a failure: all an idle reader then holds is the
  // pending read and `into`, which must stay until the call. A stream that cannot read
  // without waiting calls back at once with boost::asio::error::operation_not_supported,
  // having read nothing.
  virtual void readWhenReadable(std::span<char> into, ReadCompletion completion);

  // Reads what has arrived without waiting: at most `into.size()` bytes, end of stream,
  // a failure, or boost::asio::error::would_block when nothing is there yet. A stream
  // that cannot read without waiting (TLS keeps bytes of its own) answers
  // boost::asio::error::operation_not_supported, and readSome() is the way to read.
  virtual std::pair<boost::system::error_code, std::size_t> readNow(std::span<char> into);
  // Writes as much of the pieces, in order, as the stream takes without waiting: the
  // count written, with boost::asio::error::would_block when that was nothing.
  // operation_not_supported as for readNow(): writeAll() is then the way to write.
  virtual std::pair<boost::system::error_code, std::size_t> writeNow(
      std::span<const boost::asio::const_buffer> pieces);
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
