// A TCP socket of one loop, with the few operations the serving core makes on sockets,
// as Asio-style asynchronous operations that take a completion token (use_awaitable,
// as_tuple(use_awaitable), a callback):
//
//   readSome(into, token)         -> (error_code, bytes), the end of the stream as eof
//   write(pieces, token)          -> (error_code, bytes), all of the pieces in order
//   waitReadable(token)           -> (error_code)
//   dial(endpoint, options, first, token)
//                                 -> (error_code, DialStep, bytes): a socket, its
//                                    options, the connect within its limit, then what
//                                    the socket takes at once of `first`
//   trySend(pieces, ec)           -> what the socket takes at once (maybe nothing)
//   cancel(), shutdown(), close()
//
// Everything a connection does with its socket goes through these, so that a loop that
// serves sockets another way (a ring of its own) replaces this type alone. This one makes
// the system calls itself where they cannot wait (a write that the send buffer takes, a
// connect, the socket options) and leaves waits to Asio's reactor; an operation that
// completes at once completes its handler at once, within a bound on nesting.
//
// Cancellation: a cancellation slot bound to the handler cancels a pending wait, which
// then completes with operation_aborted; so do cancel() and close().
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

#include "platform/loop_tick.hpp"
#include "platform/net/socket_ops.hpp"

namespace platform::net {

// The options of an upstream connection.
struct DialSocketOptions {
  // TCP keep-alive probes after this much silence, repeated at the same period.
  std::chrono::seconds keepAlive{200};
  // The connect ends with boost::beast::error::timeout after this long (within the loop's
  // tick).
  std::chrono::steady_clock::duration connectLimit = std::chrono::seconds(200);
};

// The call a dial failed in.
enum class DialStep { socket, connect, send };

namespace detail {

// Calls a handler whose operation completed at once. Nested completions (a coroutine
// that goes on at once into the next operation that also completes at once) run inline
// up to a depth, then go through the executor, so that the stack stays bounded.
class Immediate {
 public:
  template <class Handler, class... Args>
  static void complete(Handler&& handler, const boost::asio::any_io_executor& fallback, Args... args) {
    if (depth_ < kMaxDepth) {
      Nesting nesting;
      std::forward<Handler>(handler)(std::move(args)...);
      return;
    }
    auto executor = boost::asio::get_associated_executor(handler, fallback);
    boost::asio::post(executor, [h = std::forward<Handler>(handler), args...]() mutable {
      std::move(h)(std::move(args)...);
    });
  }

 private:
  static constexpr int kMaxDepth = 8;
  struct Nesting {
    Nesting() { ++depth_; }
    ~Nesting() { --depth_; }
  };
  static thread_local int depth_;
};

// A handler that goes on with `next(handler, results...)`, with the associated
// executor, allocator and cancellation slot of the handler it holds.
template <class Handler, class Next>
class Continuation {
 public:
  using executor_type = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
  using allocator_type = boost::asio::associated_allocator_t<Handler>;
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;

  Continuation(Handler handler, Next next, boost::asio::any_io_executor io)
      : handler_(std::move(handler)), next_(std::move(next)), io_(std::move(io)) {}

  executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler_, io_); }
  allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler_); }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  template <class... Args>
  void operator()(Args&&... args) {
    next_(std::move(handler_), std::forward<Args>(args)...);
  }

 private:
  Handler handler_;
  Next next_;
  boost::asio::any_io_executor io_;
};

template <class Handler, class Next>
Continuation<std::decay_t<Handler>, Next> continueWith(Handler&& handler, Next next,
                                                       const boost::asio::any_io_executor& io) {
  return {std::forward<Handler>(handler), std::move(next), io};
}

// The pieces after their first `skip` bytes.
std::vector<boost::asio::const_buffer> after(std::span<const boost::asio::const_buffer> pieces,
                                             std::size_t skip);

}  // namespace detail

class LoopSocket {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit LoopSocket(const executor_type& executor) : socket_(executor) {}
  explicit LoopSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // Moved only while no operation is pending.
  LoopSocket(LoopSocket&& other) noexcept : socket_(std::move(other.socket_)) {}
  LoopSocket& operator=(LoopSocket&& other) noexcept {
    socket_ = std::move(other.socket_);
    return *this;
  }

  executor_type get_executor() { return socket_.get_executor(); }
  // The socket itself, for what only Asio's own socket does (TLS, handing it on).
  boost::asio::ip::tcp::socket& asio() { return socket_; }
  bool isOpen() const { return socket_.is_open(); }

  template <class Token>
  auto readSome(std::span<char> into, Token&& token) {
    return socket_.async_read_some(boost::asio::buffer(into.data(), into.size()), std::forward<Token>(token));
  }

  template <class Token>
  auto waitReadable(Token&& token) {
    return socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
  }

  // The pieces must stay as they are until the operation completes.
  template <class Token>
  auto write(std::span<const boost::asio::const_buffer> pieces, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::span<const boost::asio::const_buffer> all) {
          this->startWrite(std::move(handler), all, 0);
        },
        token, pieces);
  }

  // Sends what the socket takes without waiting, of the pieces in order: the bytes sent,
  // fewer than all (none, even) when it has no room, or on a socket served in a way that
  // has no such send. `ec` tells a failure apart from a full send buffer.
  std::size_t trySend(std::span<const boost::asio::const_buffer> pieces, boost::system::error_code& ec) {
    return sendNow(socket_, pieces, ec);
  }

  // The pieces of `first` must stay as they are until the operation completes; what of
  // them it did not send (the bytes it reports are those sent) is the caller's to send.
  // A dial on a socket that is open replaces that socket.
  template <class Token>
  auto dial(const boost::asio::ip::tcp::endpoint& endpoint, const DialSocketOptions& options,
            std::span<const boost::asio::const_buffer> first, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, DialStep, std::size_t)>(
        [this](auto handler, const boost::asio::ip::tcp::endpoint& to, const DialSocketOptions& with,
               std::span<const boost::asio::const_buffer> pieces) {
          this->startDial(std::move(handler), to, with, pieces);
        },
        token, endpoint, options, first);
  }

  void cancel() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  void shutdown(boost::asio::ip::tcp::socket::shutdown_type what) {
    boost::system::error_code ignored;
    socket_.shutdown(what, ignored);
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // The connect's limit, with the way back to its socket.
  struct ConnectDeadline : LoopTick::Deadline {
    LoopSocket* socket = nullptr;
    bool expired = false;
  };

  template <class Handler>
  void startWrite(Handler handler, std::span<const boost::asio::const_buffer> pieces, std::size_t before) {
    boost::system::error_code ec;
    const std::size_t total = boost::asio::buffer_size(pieces);
    const std::size_t sent = sendNow(socket_, pieces, ec);
    if (ec || sent == total) {
      detail::Immediate::complete(std::move(handler), socket_.get_executor(), ec, before + sent);
      return;
    }
    // The rest when the socket has room again; Asio waits for that.
    auto rest = std::make_shared<std::vector<boost::asio::const_buffer>>(detail::after(pieces, sent));
    boost::asio::async_write(socket_, *rest,
                             detail::continueWith(
                                 std::move(handler),
                                 [rest, done = before + sent](auto h, boost::system::error_code wec,
                                                              std::size_t n) { std::move(h)(wec, done + n); },
                                 socket_.get_executor()));
  }

  template <class Handler>
  void startDial(Handler handler, const boost::asio::ip::tcp::endpoint& endpoint,
                 const DialSocketOptions& options, std::span<const boost::asio::const_buffer> first) {
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
    openTuned(socket_, endpoint.protocol(), options.keepAlive, ec);
    if (ec) {
      detail::Immediate::complete(std::move(handler), socket_.get_executor(), ec, DialStep::socket,
                                  std::size_t{0});
      return;
    }
    auto connected = [this, first](auto h, boost::system::error_code cec) {
      connectDeadline_.disarm();
      if (connectDeadline_.expired && cec == boost::asio::error::operation_aborted)
        cec = boost::beast::error::timeout;
      if (!cec) cec = connectOutcome(socket_);
      if (cec) {
        std::move(h)(cec, DialStep::connect, std::size_t{0});
        return;
      }
      sendFirst(std::move(h), first, false);
    };
    switch (startConnect(socket_, endpoint, ec)) {
      case ConnectStart::done:
        if (ec) {
          detail::Immediate::complete(std::move(handler), socket_.get_executor(), ec, DialStep::connect,
                                      std::size_t{0});
        } else {
          sendFirst(std::move(handler), first, true);
        }
        return;
      case ConnectStart::inProgress:
        armConnectDeadline(options.connectLimit);
        socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                           detail::continueWith(std::move(handler), connected, socket_.get_executor()));
        return;
      case ConnectStart::useAsync:
        armConnectDeadline(options.connectLimit);
        socket_.async_connect(endpoint,
                              detail::continueWith(std::move(handler), connected, socket_.get_executor()));
        return;
    }
  }

  // Completes a dial with what the socket takes at once of `first`; `immediate` when
  // the dial has not waited yet (its handler then completes as one that did not wait).
  template <class Handler>
  void sendFirst(Handler handler, std::span<const boost::asio::const_buffer> first, bool immediate) {
    boost::system::error_code ec;
    const std::size_t sent = boost::asio::buffer_size(first) == 0 ? 0 : trySend(first, ec);
    if (immediate) {
      detail::Immediate::complete(std::move(handler), socket_.get_executor(), ec, DialStep::send, sent);
    } else {
      std::move(handler)(ec, DialStep::send, sent);
    }
  }

  void armConnectDeadline(std::chrono::steady_clock::duration limit);

  boost::asio::ip::tcp::socket socket_;
  ConnectDeadline connectDeadline_;
};

}  // namespace platform::net
