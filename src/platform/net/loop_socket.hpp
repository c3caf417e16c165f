// A TCP socket of one event loop, with Asio-style asynchronous operations that take any
// completion token (use_awaitable, as_tuple, deferred, a callback):
//
//   constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
//   LoopSocket upstream(loop);
//   auto [ec, failedAt] = co_await upstream.dial(endpoint, {keepAlive, limit}, asio::buffer(head), kTuple);
//   auto [readError, n] = co_await upstream.readSome(asio::buffer(answer), kTuple);
//
// On a loop that waits on a ring (platform/uring) every operation is a ring operation,
// submitted with the loop's other ones in one io_uring_enter per pass, and a dialed
// socket is a direct descriptor of the ring: dial() is one linked submission (socket,
// the four options, connect with its time limit, the first send). Elsewhere, and on a
// loop that falls back to epoll, it is an Asio socket. Which one is chosen when the
// socket is made, from the loop it is made on; the callers cannot tell them apart.
//
// Rules, as for Asio's sockets: use it on its loop's thread; at most one readSome or
// waitReadable and one write at a time; handlers run on the loop (through their
// associated executor), never inside the initiating call. A cancellation slot bound
// to a handler cancels that operation (it then completes with operation_aborted unless
// it completed first). cancel() ends every pending operation that way, close() too,
// and closes; the destructor closes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net/socket_ops.hpp"

#ifdef __linux__
#include <sys/uio.h>

#include "platform/uring/ring.hpp"
#endif

namespace platform::net {

// The step at which a dial failed. Socket options are set as well as they can be; they
// fail no dial.
enum class DialStep { none, socket, connect, send };

struct SocketSetup {
  // TCP keep-alive probes after this much silence, repeated at the same period.
  std::chrono::seconds keepAlive{200};
  // A connect that has not succeeded by then fails with boost::beast::error::timeout.
  std::chrono::seconds connectTimeout{200};
};

class LoopSocket {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // A socket of `loop` that dial() opens.
  explicit LoopSocket(boost::asio::io_context& loop);
  // A connected socket (an accepted one, say) taken over by `loop`.
  LoopSocket(boost::asio::io_context& loop, NativeSocket connected, const boost::asio::ip::tcp& protocol);
  ~LoopSocket();
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;

  executor_type get_executor() const { return loop_.get_executor(); }
  // Whether its operations go through the loop's ring.
  bool onRing() const { return ring_ != nullptr; }
  bool isOpen() const;
  // The system's descriptor, for calls that have no asynchronous form (a peek, say);
  // kNoSocket when it has none (a ring's direct descriptor).
  NativeSocket nativeHandle();

  // Reads what has arrived, at most the first buffer's size: void(error_code, size_t).
  // End of stream is boost::asio::error::eof.
  template <typename MutableBuffers, typename Token>
  auto readSome(const MutableBuffers& buffers, Token&& token);
  // Writes all of the buffers, gathered: void(error_code, size_t).
  template <typename ConstBuffers, typename Token>
  auto write(const ConstBuffers& buffers, Token&& token);
  // Completes when a read would find something (bytes, end of stream, a failure):
  // void(error_code).
  template <typename Token>
  auto waitReadable(Token&& token);
  // Opens the socket, sets TCP_NODELAY and keep-alive (SO_KEEPALIVE, TCP_KEEPIDLE and
  // TCP_KEEPINTVL at setup.keepAlive), connects to `peer` within setup.connectTimeout
  // and sends `first` when it is not empty: void(error_code, DialStep). On failure the
  // step says which call failed, and the socket is left to close().
  template <typename Token>
  auto dial(const boost::asio::ip::tcp::endpoint& peer, const SocketSetup& setup,
            boost::asio::const_buffer first, Token&& token);

  // Asio's names for a stream, so that Asio's and Beast's composed operations take it.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return readSome(buffers, std::forward<Token>(token));
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return write(buffers, std::forward<Token>(token));
  }

  // Pending operations complete with operation_aborted.
  void cancel();
  // Ends the sending direction.
  void shutdownSend();
  // Cancels what is pending and closes; the socket may dial again afterwards.
  void close();

 private:
  template <typename Handler, typename... Args>
  static void deliver(Handler handler, const executor_type& fallback, Args... args);
  struct AsioDial;
  // The Asio side's steps of a dial.
  boost::system::error_code openForDial(const boost::asio::ip::tcp::endpoint& peer, const SocketSetup& setup);
  void armConnectTimer(std::chrono::seconds limit);
  // The connect's outcome, boost::beast::error::timeout when the timer ended it.
  boost::system::error_code connectOutcome(boost::system::error_code connected);

  boost::asio::io_context& loop_;
  boost::asio::ip::tcp::socket asio_;
  std::unique_ptr<boost::asio::steady_timer> connectTimer_;
  // Set by the timer when it ends a connect; the timer's handler holds it weakly, since
  // its completion may be queued when the socket goes.
  std::shared_ptr<bool> connectTimedOut_;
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
  void startRingRead(Handler handler, boost::asio::mutable_buffer into);
  template <typename Handler, typename ConstBuffers>
  void startRingWrite(Handler handler, const ConstBuffers& buffers);
  template <typename Handler>
  void startRingWait(Handler handler);
  template <typename Handler>
  void startRingDial(Handler handler, const boost::asio::ip::tcp::endpoint& peer, const SocketSetup& setup,
                     boost::asio::const_buffer first);
  // Fills in what every dial chain takes; the socket to dial on comes from the ring.
  void prepareRingDial(uring::DialChain& chain, const boost::asio::ip::tcp::endpoint& peer,
                       const SocketSetup& setup, boost::asio::const_buffer first);

  uring::Ring* ring_ = nullptr;
  uring::Descriptor descriptor_;
  // The operations in the ring, which close() tells that the socket is gone.
  RingOp* reader_ = nullptr;
  RingOp* writer_ = nullptr;
#else
  static constexpr void* ring_ = nullptr;
#endif
};

// ---- implementation ---------------------------------------------------------------------

template <typename Handler, typename... Args>
void LoopSocket::deliver(Handler handler, const executor_type& fallback, Args... args) {
  auto executor = boost::asio::get_associated_executor(handler, fallback);
  boost::asio::dispatch(executor, boost::asio::detail::bind_handler(std::move(handler), std::move(args)...));
}

// The Asio side of dial(): open, options, connect against the socket's timer, then the
// first bytes.
struct LoopSocket::AsioDial {
  LoopSocket* socket;
  boost::asio::ip::tcp::endpoint peer;
  SocketSetup setup;
  boost::asio::const_buffer first;
  enum { start, connecting, sending } state = start;

  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    switch (state) {
      case start:
        ec = socket->openForDial(peer, setup);
        if (ec) return self.complete(ec, DialStep::socket);
        state = connecting;
        socket->armConnectTimer(setup.connectTimeout);
        return socket->asio_.async_connect(peer, std::move(self));
      case connecting: return connected(self, socket->connectOutcome(ec));
      case sending: return self.complete(ec, ec ? DialStep::send : DialStep::none);
    }
  }

  template <typename Self>
  void connected(Self& self, boost::system::error_code ec) {
    if (ec) return self.complete(ec, DialStep::connect);
    if (first.size() == 0) return self.complete(ec, DialStep::none);
    state = sending;
    boost::asio::async_write(socket->asio_, first, std::move(self));
  }
};

template <typename MutableBuffers, typename Token>
auto LoopSocket::readSome(const MutableBuffers& buffers, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [this](auto handler, const MutableBuffers& buffers) {
#ifdef __linux__
        if (ring_ != nullptr) {
          boost::asio::mutable_buffer into;
          for (auto i = boost::asio::buffer_sequence_begin(buffers);
               i != boost::asio::buffer_sequence_end(buffers); ++i) {
            into = boost::asio::mutable_buffer(*i);
            if (into.size() > 0) break;
          }
          return startRingRead(std::move(handler), into);
        }
#endif
        asio_.async_read_some(buffers, std::move(handler));
      },
      token, buffers);
}

template <typename ConstBuffers, typename Token>
auto LoopSocket::write(const ConstBuffers& buffers, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [this](auto handler, const ConstBuffers& buffers) {
#ifdef __linux__
        if (ring_ != nullptr) return startRingWrite(std::move(handler), buffers);
#endif
        boost::asio::async_write(asio_, buffers, std::move(handler));
      },
      token, buffers);
}

template <typename Token>
auto LoopSocket::waitReadable(Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [this](auto handler) {
#ifdef __linux__
        if (ring_ != nullptr) return startRingWait(std::move(handler));
#endif
        asio_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(handler));
      },
      token);
}

template <typename Token>
auto LoopSocket::dial(const boost::asio::ip::tcp::endpoint& peer, const SocketSetup& setup,
                      boost::asio::const_buffer first, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, DialStep)>(
      [this](auto handler, const boost::asio::ip::tcp::endpoint& peer, const SocketSetup& setup,
             boost::asio::const_buffer first) {
#ifdef __linux__
        if (ring_ != nullptr) return startRingDial(std::move(handler), peer, setup, first);
#endif
        boost::asio::async_compose<decltype(handler), void(boost::system::error_code, DialStep)>(
            AsioDial{this, peer, setup, first}, handler, asio_);
      },
      token, peer, setup, first);
}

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

}  // namespace loop_socket_detail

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
    deliver(std::move(handler), executor, ec, n);
  }
  Handler handler;
  executor_type executor = owner->get_executor();
};

template <typename Handler>
void LoopSocket::startRingRead(Handler handler, boost::asio::mutable_buffer into) {
  if (into.size() == 0 || descriptor_.index < 0) {
    auto executor = boost::asio::get_associated_executor(handler, get_executor());
    const boost::system::error_code ec =
        descriptor_.index < 0 ? boost::asio::error::bad_descriptor : boost::system::error_code();
    return boost::asio::post(executor,
                             boost::asio::detail::bind_handler(std::move(handler), ec, std::size_t{0}));
  }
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
      std::size_t taken = static_cast<std::size_t>(result);
      std::size_t sentPieces = 0;
      for (std::size_t i = 0; i < op->message.msg_iovlen; ++i) {
        iovec& piece = op->batch[i];
        const std::size_t part = std::min(taken, piece.iov_len);
        taken -= part;
        piece.iov_base = static_cast<char*>(piece.iov_base) + part;
        piece.iov_len -= part;
        if (piece.iov_len == 0) ++sentPieces;
      }
      if (sentPieces < op->message.msg_iovlen) {
        // Keep the rest of this batch in order ahead of the pieces not yet batched.
        op->pieces.erase(op->pieces.begin(), op->pieces.begin() + static_cast<std::ptrdiff_t>(op->next));
        op->pieces.insert(op->pieces.begin(), op->batch.begin() + static_cast<std::ptrdiff_t>(sentPieces),
                          op->batch.begin() + static_cast<std::ptrdiff_t>(op->message.msg_iovlen));
        op->next = 0;
      }
      if (op->sendRest()) return;
    }
    op->leave();
    const executor_type executor = op->executor;
    const std::size_t written = op->written;
    Handler handler = loop_socket_detail::release(op);
    deliver(std::move(handler), executor, ec, written);
  }

  Handler handler;
  executor_type executor = owner->get_executor();
  std::vector<iovec> pieces;
  std::size_t next = 0;
  std::array<iovec, kPieces> batch{};
  msghdr message{};
  std::size_t written = 0;
};

template <typename Handler, typename ConstBuffers>
void LoopSocket::startRingWrite(Handler handler, const ConstBuffers& buffers) {
  auto* op = loop_socket_detail::make<WriteOp<Handler>>(std::move(handler), *this);
  for (auto i = boost::asio::buffer_sequence_begin(buffers); i != boost::asio::buffer_sequence_end(buffers);
       ++i) {
    boost::asio::const_buffer piece(*i);
    op->pieces.push_back(iovec{const_cast<void*>(piece.data()), piece.size()});
  }
  if (descriptor_.index < 0 || !op->sendRest()) {
    // Nothing to send, or nowhere to: completes at once, through the loop.
    const boost::system::error_code ec =
        descriptor_.index < 0 ? boost::asio::error::bad_descriptor : boost::system::error_code();
    op->leave();
    Handler done = loop_socket_detail::release(op);
    auto executor = boost::asio::get_associated_executor(done, get_executor());
    return boost::asio::post(executor,
                             boost::asio::detail::bind_handler(std::move(done), ec, std::size_t{0}));
  }
  loop_socket_detail::cancelOnSignal(op, ring_);
}

template <typename Handler>
struct LoopSocket::WaitOp : RingOp {
  WaitOp(Handler handler, LoopSocket& owner)
      : RingOp(&WaitOp::done, &loop_socket_detail::drop<WaitOp>, owner, owner.reader_),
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
    deliver(std::move(handler), executor, ec);
  }
  Handler handler;
  executor_type executor = owner->get_executor();
};

template <typename Handler>
void LoopSocket::startRingWait(Handler handler) {
  if (descriptor_.index < 0) {
    auto executor = boost::asio::get_associated_executor(handler, get_executor());
    return boost::asio::post(
        executor, boost::asio::detail::bind_handler(
                      std::move(handler), boost::system::error_code(boost::asio::error::bad_descriptor)));
  }
  auto* op = loop_socket_detail::make<WaitOp<Handler>>(std::move(handler), *this);
  loop_socket_detail::cancelOnSignal(op, ring_);
  ring_->pollReadable(*op, descriptor_);
}

// One linked submission; a first send that the kernel took only in part (a signal, say)
// is finished by a send of its own.
template <typename Handler>
struct LoopSocket::DialOp : RingOp {
  DialOp(Handler handler, LoopSocket& owner)
      : RingOp(&DialOp::rest, &loop_socket_detail::drop<DialOp>, owner, owner.writer_),
        handler(std::move(handler)) {
    chain.context = this;
    chain.finished = &DialOp::finished;
    chain.dropped = [](uring::DialChain* chain) { loop_socket_detail::drop<DialOp>(of(chain)); };
    ring = owner.ring_;
    dialing = true;
    cancelChain = [](RingOp* op) { op->ring->cancelDial(static_cast<DialOp*>(op)->chain); };
  }

  static DialOp* of(uring::DialChain* chain) { return static_cast<DialOp*>(chain->context); }

  static void finished(uring::DialChain* chain) {
    DialOp* op = of(chain);
    op->dialing = false;
    if (op->closeAtEnd.index >= 0) op->ring->close(std::exchange(op->closeAtEnd, uring::Descriptor{}));
    if (op->owner != nullptr && chain->failedStep == uring::DialChain::kSteps && !op->cancelled &&
        chain->sent < chain->firstSize) {
      op->owner->ring_->send(*op, op->owner->descriptor_,
                             static_cast<const char*>(chain->first) + chain->sent,
                             chain->firstSize - chain->sent);
      return;
    }
    boost::system::error_code ec;
    DialStep step = DialStep::none;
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
    }
    op->finish(ec, step);
  }

  // The rest of the first bytes went out (or did not).
  static void rest(uring::Completion* c, int result, unsigned) {
    auto* op = static_cast<DialOp*>(c);
    if (op->owner == nullptr) return op->finish(boost::asio::error::operation_aborted, DialStep::send);
    if (result < 0) return op->finish(loop_socket_detail::ringError(result), DialStep::send);
    op->chain.sent += static_cast<std::size_t>(result);
    finished(&op->chain);
  }

  void finish(boost::system::error_code ec, DialStep step) {
    leave();
    const executor_type done = executor;
    Handler h = loop_socket_detail::release(this);
    deliver(std::move(h), done, ec, step);
  }

  Handler handler;
  executor_type executor = owner->get_executor();
  uring::DialChain chain;
};

template <typename Handler>
void LoopSocket::startRingDial(Handler handler, const boost::asio::ip::tcp::endpoint& peer,
                               const SocketSetup& setup, boost::asio::const_buffer first) {
  close();
  auto* op = loop_socket_detail::make<DialOp<Handler>>(std::move(handler), *this);
  prepareRingDial(op->chain, peer, setup, first);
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
