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
// Everything a connection does with its socket goes through these. A socket has one of
// two sides, chosen when it is made, from the loop it is made on; the callers cannot
// tell them apart:
// - On a loop that waits on a ring (platform/loop/uring) every operation is a ring
//   operation, submitted with the loop's other ones in one io_uring_enter per pass. A
//   dialed socket is a direct descriptor of the ring, and dial() one linked submission
//   (socket, the four options, connect with its time limit, the send of the first
//   piece of `first`); trySend() sends nothing (writes go into the ring with the rest).
// - Elsewhere (a loop that falls back to epoll, Windows, or a socket made AsioOnly) it
//   is Asio's socket: the system calls that cannot wait (a write that the send buffer
//   takes, a connect, the socket options) are made at once, waits are left to Asio's
//   reactor, and an operation that completes at once completes its handler at once,
//   within a bound on nesting.
//
// Rules, as for Asio's sockets: use it on its loop's thread; at most one readSome,
// one waitReadable and one write or dial at a time. Cancellation: a cancellation slot bound
// to the handler cancels that operation, which then completes with operation_aborted
// unless it completed first; so do cancel() and close() for every pending one.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

#include "platform/loop/loop_tick.hpp"
#include "platform/net/socket_ops.hpp"

#ifdef __linux__
#include <sys/uio.h>

#include "platform/loop/uring/ring.hpp"
#endif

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

  // Asio's side whatever the loop: for sockets that TLS or a tunnel takes on as Asio's.
  struct AsioOnly {};

  // A socket that dial() opens, on the ring when the calling thread runs `executor`'s
  // loop on one.
  explicit LoopSocket(const executor_type& executor);
  LoopSocket(const executor_type& executor, AsioOnly) : socket_(executor) {}
  // A connected socket (an accepted one, say), handed to the ring when the calling
  // thread runs `executor`'s loop on one, else to Asio's reactor; closed if neither
  // takes it.
  LoopSocket(const executor_type& executor, NativeSocket connected, const boost::asio::ip::tcp& protocol);
  // Asio's own socket, which stays on Asio's side.
  explicit LoopSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // Moved only while no operation is pending.
  LoopSocket(LoopSocket&& other) noexcept;
  LoopSocket& operator=(LoopSocket&& other) noexcept;
  ~LoopSocket();

  executor_type get_executor() { return socket_.get_executor(); }
  // Whether its operations go through the loop's ring.
  bool onRing() const { return ring_ != nullptr; }
  bool isOpen() const;
  // The socket as Asio's own, for what only Asio's socket does (TLS, handing it on). A
  // socket on the ring leaves it for Asio's reactor, with what is pending aborted; one
  // the ring dialed has no descriptor outside the ring and gives a closed socket.
  boost::asio::ip::tcp::socket& asio();
  // What a socket whose read side turned ready holds, without taking any of it.
  Peeked peekReadable();

  template <class Token>
  auto readSome(std::span<char> into, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::span<char> to) {
#ifdef __linux__
          if (ring_ != nullptr) return this->startRingRead(std::move(handler), to);
#endif
          socket_.async_read_some(boost::asio::buffer(to.data(), to.size()), std::move(handler));
        },
        token, into);
  }

  template <class Token>
  auto waitReadable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
#ifdef __linux__
          if (ring_ != nullptr) return this->startRingWait(std::move(handler));
#endif
          socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(handler));
        },
        token);
  }

  // The pieces must stay as they are until the operation completes.
  template <class Token>
  auto write(std::span<const boost::asio::const_buffer> pieces, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::span<const boost::asio::const_buffer> all) {
#ifdef __linux__
          if (ring_ != nullptr) return this->startRingWrite(std::move(handler), all);
#endif
          this->startWrite(std::move(handler), all, 0);
        },
        token, pieces);
  }

  // Sends what the socket takes without waiting, of the pieces in order: the bytes sent,
  // fewer than all (none, even) when it has no room, or on a socket served in a way that
  // has no such send (the ring's). `ec` tells a failure apart from a full send buffer.
  std::size_t trySend(std::span<const boost::asio::const_buffer> pieces, boost::system::error_code& ec) {
#ifdef __linux__
    if (ring_ != nullptr) return 0;
#endif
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
#ifdef __linux__
          if (ring_ != nullptr) return this->startRingDial(std::move(handler), to, with, pieces);
#endif
          this->startDial(std::move(handler), to, with, pieces);
        },
        token, endpoint, options, first);
  }

  void cancel();
  void shutdown(boost::asio::ip::tcp::socket::shutdown_type what);
  // Cancels what is pending and closes; the socket may dial again afterwards.
  void close();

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
#ifdef __linux__
  struct RingOp;
  template <typename Handler>
  struct ReadOp;
  template <typename Handler>
  struct WriteOp;
  template <typename Handler>
  struct WaitOp;
  template <typename Handler>
  struct DialOp;
  template <typename Handler>
  void startRingRead(Handler handler, std::span<char> into);
  template <typename Handler>
  void startRingWrite(Handler handler, std::span<const boost::asio::const_buffer> pieces);
  template <typename Handler>
  void startRingWait(Handler handler);
  template <typename Handler>
  void startRingDial(Handler handler, const boost::asio::ip::tcp::endpoint& peer,
                     const DialSocketOptions& options, std::span<const boost::asio::const_buffer> first);
  // Fills in what every dial chain takes; the socket to dial on comes from the ring.
  static void prepareRingDial(uring::DialChain& chain, const boost::asio::ip::tcp::endpoint& peer,
                              const DialSocketOptions& options,
                              std::span<const boost::asio::const_buffer> first);
  template <typename Handler, typename... Args>
  void completeLater(Handler handler, Args... args);
  // Operations in the ring no longer complete into this socket (they end as aborted),
  // and are asked to end.
  void abandonRingOps();
  // Why an operation cannot go into the ring (no socket, or a ring that has stopped).
  boost::system::error_code ringRefusal() const;

  uring::Ring* ring_ = nullptr;
  uring::Descriptor descriptor_;
  // The protocol of a socket on the ring, for handing it to Asio.
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  // The operations in the ring, which close() tells that the socket is gone. A wait
  // for readability may be pending beside a read, as on Asio's sockets.
  RingOp* reader_ = nullptr;
  RingOp* waiter_ = nullptr;
  RingOp* writer_ = nullptr;
#else
  static constexpr void* ring_ = nullptr;
#endif
};

#ifdef __linux__

// What every ring operation of a socket has: the socket while it is open (the record
// then completes as aborted), and the record's place in the socket.
struct LoopSocket::RingOp : uring::Completion {
  RingOp(CompleteFn complete, DestroyFn destroy, LoopSocket& owner, RingOp*& place)
      : Completion(complete, destroy), owner(&owner), place(&place) {
    place = this;
  }
  // Called when the record completes: false when the socket was closed meanwhile.
  bool leave() {
    if (owner == nullptr) return false;
    *place = nullptr;
    return true;
  }
  LoopSocket* owner;
  RingOp** place;
  // A dial whose socket was closed while its chain ran closes the socket itself once
  // the chain is over: linked steps not yet started would otherwise find a direct slot
  // that another socket may have been given meanwhile.
  uring::Ring* ring = nullptr;
  uring::Descriptor closeAtEnd{};
  bool dialing = false;
  bool cancelled = false;
  // Cancels the dial's chain (set by DialOp).
  void (*cancelChain)(RingOp*) = nullptr;
  void cancelDial() { cancelChain(this); }
};

namespace loop_socket_detail {

// Records are allocated with the handler's allocator, Asio's recycling one by default,
// which keeps freed blocks per thread.
template <typename Handler>
using AllocatorOf = boost::asio::associated_allocator_t<Handler, boost::asio::recycling_allocator<void>>;

template <typename Op, typename Handler, typename... Args>
Op* make(Handler&& handler, Args&&... args) {
  using Alloc = typename std::allocator_traits<AllocatorOf<Handler>>::template rebind_alloc<Op>;
  Alloc allocator(boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
  Op* op = std::allocator_traits<Alloc>::allocate(allocator, 1);
  try {
    return new (op) Op(std::move(handler), std::forward<Args>(args)...);
  } catch (...) {
    std::allocator_traits<Alloc>::deallocate(allocator, op, 1);
    throw;
  }
}

// Frees the record and hands its handler out, with the cancellation slot cleared.
template <typename Op>
auto release(Op* op) {
  using Handler = decltype(op->handler);
  using Alloc = typename std::allocator_traits<AllocatorOf<Handler>>::template rebind_alloc<Op>;
  Alloc allocator(
      boost::asio::get_associated_allocator(op->handler, boost::asio::recycling_allocator<void>()));
  Handler handler(std::move(op->handler));
  op->~Op();
  std::allocator_traits<Alloc>::deallocate(allocator, op, 1);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  return handler;
}

template <typename Op>
void drop(uring::Completion* c) {
  (void)release(static_cast<Op*>(c));
}

// A cancellation signal asks the ring to cancel the one operation.
struct CancelOne {
  CancelOne(uring::Ring* ring, const uring::Completion* op) : ring(ring), op(op) {}
  uring::Ring* ring;
  const uring::Completion* op;
  void operator()(boost::asio::cancellation_type type) {
    if (type != boost::asio::cancellation_type::none) ring->cancel(*op);
  }
};

template <typename Op>
void cancelOnSignal(Op* op, uring::Ring* ring) {
  auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
  if (slot.is_connected()) slot.template emplace<CancelOne>(ring, op);
}

boost::system::error_code ringError(int result);

// Runs a handler from the ring's completion loop, which runs on the loop's thread: in
// place unless the handler has an executor of its own.
template <typename Handler, typename... Args>
void deliver(Handler handler, const boost::asio::any_io_executor& fallback, Args... args) {
  auto executor = boost::asio::get_associated_executor(handler, fallback);
  boost::asio::dispatch(executor, boost::asio::detail::bind_handler(std::move(handler), std::move(args)...));
}

}  // namespace loop_socket_detail

// An operation that ends before it reaches the ring (nothing to do, or no socket)
// completes through the loop, never inside its initiating call.
template <typename Handler, typename... Args>
void LoopSocket::completeLater(Handler handler, Args... args) {
  auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
  boost::asio::post(executor, boost::asio::detail::bind_handler(std::move(handler), std::move(args)...));
}

template <typename Handler>
struct LoopSocket::ReadOp : RingOp {
  ReadOp(Handler handler, LoopSocket& owner)
      : RingOp(&ReadOp::done, &loop_socket_detail::drop<ReadOp>, owner, owner.reader_),
        handler(std::move(handler)) {}
  static void done(uring::Completion* c, int result, unsigned) {
    auto* op = static_cast<ReadOp*>(c);
    const bool open = op->leave();
    const executor_type executor = op->executor;
    Handler handler = loop_socket_detail::release(op);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!open) {
      ec = boost::asio::error::operation_aborted;
    } else if (result < 0) {
      ec = loop_socket_detail::ringError(result);
    } else if (result == 0) {
      ec = boost::asio::error::eof;
    } else {
      n = static_cast<std::size_t>(result);
    }
    loop_socket_detail::deliver(std::move(handler), executor, ec, n);
  }
  Handler handler;
  executor_type executor = owner->get_executor();
};

template <typename Handler>
void LoopSocket::startRingRead(Handler handler, std::span<char> into) {
  if (auto ec = ringRefusal()) return completeLater(std::move(handler), ec, std::size_t{0});
  if (into.empty()) return completeLater(std::move(handler), boost::system::error_code(), std::size_t{0});
  auto* op = loop_socket_detail::make<ReadOp<Handler>>(std::move(handler), *this);
  loop_socket_detail::cancelOnSignal(op, ring_);
  ring_->receive(*op, descriptor_, into.data(), into.size());
}

// Writes every byte of up to kPieces buffers per sendmsg; the kernel goes on with a
// short send itself (MSG_WAITALL), and what it still leaves is sent again from where it
// stopped.
template <typename Handler>
struct LoopSocket::WriteOp : RingOp {
  static constexpr std::size_t kPieces = 16;
  WriteOp(Handler handler, LoopSocket& owner)
      : RingOp(&WriteOp::done, &loop_socket_detail::drop<WriteOp>, owner, owner.writer_),
        handler(std::move(handler)) {}

  // Sends what is left, from `next` on; false when nothing is.
  bool sendRest() {
    message = {};
    std::size_t count = 0;
    while (next < pieces.size() && count < kPieces) {
      if (pieces[next].iov_len > 0) batch[count++] = pieces[next];
      ++next;
    }
    if (count == 0) return false;
    if (count == 1) {
      owner->ring_->send(*this, owner->descriptor_, batch[0].iov_base, batch[0].iov_len);
      single = true;
      return true;
    }
    single = false;
    message.msg_iov = batch.data();
    message.msg_iovlen = count;
    owner->ring_->sendMessage(*this, owner->descriptor_, &message);
    return true;
  }

  static void done(uring::Completion* c, int result, unsigned) {
    auto* op = static_cast<WriteOp*>(c);
    boost::system::error_code ec;
    if (op->owner == nullptr) {
      ec = boost::asio::error::operation_aborted;
    } else if (result < 0) {
      ec = loop_socket_detail::ringError(result);
    } else {
      op->written += static_cast<std::size_t>(result);
      // What the kernel did not take of this batch goes first in the next one.
      const std::size_t batched = op->single ? 1 : op->message.msg_iovlen;
      std::size_t taken = static_cast<std::size_t>(result);
      std::size_t sentPieces = 0;
      for (std::size_t i = 0; i < batched; ++i) {
        iovec& piece = op->batch[i];
        const std::size_t part = std::min(taken, piece.iov_len);
        taken -= part;
        piece.iov_base = static_cast<char*>(piece.iov_base) + part;
        piece.iov_len -= part;
        if (piece.iov_len == 0) ++sentPieces;
      }
      if (sentPieces < batched) {
        // Keep the rest of this batch in order ahead of the pieces not yet batched.
        op->pieces.erase(op->pieces.begin(), op->pieces.begin() + static_cast<std::ptrdiff_t>(op->next));
        op->pieces.insert(op->pieces.begin(), op->batch.begin() + static_cast<std::ptrdiff_t>(sentPieces),
                          op->batch.begin() + static_cast<std::ptrdiff_t>(batched));
        op->next = 0;
      }
      if (op->sendRest()) return;
    }
    op->leave();
    const executor_type executor = op->executor;
    const std::size_t written = op->written;
    Handler handler = loop_socket_detail::release(op);
    loop_socket_detail::deliver(std::move(handler), executor, ec, written);
  }

  Handler handler;
  executor_type executor = owner->get_executor();
  std::vector<iovec> pieces;
  std::size_t next = 0;
  std::array<iovec, kPieces> batch{};
  msghdr message{};
  bool single = false;
  std::size_t written = 0;
};

template <typename Handler>
void LoopSocket::startRingWrite(Handler handler, std::span<const boost::asio::const_buffer> buffers) {
  if (auto ec = ringRefusal()) return completeLater(std::move(handler), ec, std::size_t{0});
  auto* op = loop_socket_detail::make<WriteOp<Handler>>(std::move(handler), *this);
  op->pieces.reserve(buffers.size());
  for (const boost::asio::const_buffer& piece : buffers) {
    op->pieces.push_back(iovec{const_cast<void*>(piece.data()), piece.size()});
  }
  if (!op->sendRest()) {
    op->leave();
    return completeLater(loop_socket_detail::release(op), boost::system::error_code(), std::size_t{0});
  }
  loop_socket_detail::cancelOnSignal(op, ring_);
}

template <typename Handler>
struct LoopSocket::WaitOp : RingOp {
  WaitOp(Handler handler, LoopSocket& owner)
      : RingOp(&WaitOp::done, &loop_socket_detail::drop<WaitOp>, owner, owner.waiter_),
        handler(std::move(handler)) {}
  static void done(uring::Completion* c, int result, unsigned) {
    auto* op = static_cast<WaitOp*>(c);
    const bool open = op->leave();
    const executor_type executor = op->executor;
    Handler handler = loop_socket_detail::release(op);
    boost::system::error_code ec;
    if (!open) {
      ec = boost::asio::error::operation_aborted;
    } else if (result < 0) {
      ec = loop_socket_detail::ringError(result);
    }
    loop_socket_detail::deliver(std::move(handler), executor, ec);
  }
  Handler handler;
  executor_type executor = owner->get_executor();
};

template <typename Handler>
void LoopSocket::startRingWait(Handler handler) {
  if (auto ec = ringRefusal()) return completeLater(std::move(handler), ec);
  auto* op = loop_socket_detail::make<WaitOp<Handler>>(std::move(handler), *this);
  loop_socket_detail::cancelOnSignal(op, ring_);
  ring_->pollReadable(*op, descriptor_);
}

// One linked submission; what the chain's send did not take of the first bytes is the
// caller's to send.
template <typename Handler>
struct LoopSocket::DialOp : RingOp {
  DialOp(Handler handler, LoopSocket& owner)
      : RingOp(&DialOp::never, &loop_socket_detail::drop<DialOp>, owner, owner.writer_),
        handler(std::move(handler)) {
    chain.context = this;
    chain.finished = &DialOp::finished;
    chain.dropped = [](uring::DialChain* chain) { loop_socket_detail::drop<DialOp>(of(chain)); };
    ring = owner.ring_;
    dialing = true;
    cancelChain = [](RingOp* op) { op->ring->cancelDial(static_cast<DialOp*>(op)->chain); };
  }

  static DialOp* of(uring::DialChain* chain) { return static_cast<DialOp*>(chain->context); }
  // The record itself never goes into the ring: the chain reports for it.
  static void never(uring::Completion*, int, unsigned) {}

  static void finished(uring::DialChain* chain) {
    DialOp* op = of(chain);
    op->dialing = false;
    if (op->closeAtEnd.index >= 0) op->ring->close(std::exchange(op->closeAtEnd, uring::Descriptor{}));
    boost::system::error_code ec;
    DialStep step = DialStep::send;
    std::size_t sent = 0;
    if (op->owner == nullptr || (op->cancelled && chain->failedStep == uring::DialChain::kSteps)) {
      // A cancellation that came too late to stop the chain still ends the dial.
      ec = boost::asio::error::operation_aborted;
      step = DialStep::connect;
    } else if (chain->failedStep != uring::DialChain::kSteps) {
      step = chain->failedStep == uring::DialChain::socket ? DialStep::socket
             : chain->failedStep == uring::DialChain::send ? DialStep::send
                                                           : DialStep::connect;
      ec = chain->failure == -ETIME ? boost::system::error_code(boost::beast::error::timeout)
                                    : loop_socket_detail::ringError(chain->failure);
    } else {
      sent = chain->sent;
    }
    op->leave();
    const executor_type executor = op->executor;
    Handler h = loop_socket_detail::release(op);
    loop_socket_detail::deliver(std::move(h), executor, ec, step, sent);
  }

  Handler handler;
  executor_type executor = owner->get_executor();
  uring::DialChain chain;
};

template <typename Handler>
void LoopSocket::startRingDial(Handler handler, const boost::asio::ip::tcp::endpoint& peer,
                               const DialSocketOptions& options,
                               std::span<const boost::asio::const_buffer> first) {
  close();
  protocol_ = peer.protocol();
  // A loop that has stopped takes nothing more; its queue drops the handler.
  if (ring_->closed()) {
    return completeLater(std::move(handler), boost::system::error_code(boost::asio::error::operation_aborted),
                         DialStep::socket, std::size_t{0});
  }
  auto* op = loop_socket_detail::make<DialOp<Handler>>(std::move(handler), *this);
  prepareRingDial(op->chain, peer, options, first);
  descriptor_ = ring_->dial(op->chain, peer.protocol().family());
  auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
  if (slot.is_connected()) {
    struct CancelDial {
      CancelDial(LoopSocket* socket, RingOp* op) : socket(socket), op(op) {}
      LoopSocket* socket;
      RingOp* op;
      void operator()(boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        op->cancelled = true;
        socket->cancel();
      }
    };
    slot.template emplace<CancelDial>(this, op);
  }
}

#endif

}  // namespace platform::net
