// Both sides of LoopSocket: Asio's, whose connect limit is a deadline of the loop's tick,
// and the ring's, whose sockets are descriptors the ring names (an accepted one as the
// process's descriptor, out of Asio's epoll set; a dialed one as a direct slot).
#include "platform/net/loop_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "platform/loop/uring/loop_ring.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

#ifdef __linux__
// The ring of the loop that runs `executor`, when the calling thread runs that loop on
// one. Asked of the executor's context, which costs less than asking for its type.
uring::Ring* ringFor(const asio::any_io_executor& executor) {
  return uring::ringOf(asio::query(executor, asio::execution::context));
}
#endif

}  // namespace

thread_local int detail::Immediate::depth_ = 0;

std::vector<asio::const_buffer> detail::after(std::span<const asio::const_buffer> pieces, std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  for (const auto& piece : pieces) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    rest.push_back(piece + skip);
    skip = 0;
  }
  return rest;
}

LoopSocket::LoopSocket(const executor_type& executor) : socket_(executor) {
#ifdef __linux__
  ring_ = ringFor(executor);
#endif
}

LoopSocket::LoopSocket(const executor_type& executor, NativeSocket connected, const tcp& protocol)
    : LoopSocket(executor) {
#ifdef __linux__
  if (ring_ != nullptr) {
    descriptor_ = {static_cast<int>(connected), false};
    protocol_ = protocol;
    return;
  }
#endif
  error_code ec;
  socket_.assign(protocol, connected, ec);
  if (ec) closeSocket(connected);
}

LoopSocket::LoopSocket(LoopSocket&& other) noexcept : socket_(std::move(other.socket_)) {
#ifdef __linux__
  ring_ = other.ring_;
  descriptor_ = std::exchange(other.descriptor_, uring::Descriptor{});
  protocol_ = other.protocol_;
#endif
}

LoopSocket& LoopSocket::operator=(LoopSocket&& other) noexcept {
  if (this == &other) return *this;
  close();
  socket_ = std::move(other.socket_);
#ifdef __linux__
  ring_ = other.ring_;
  descriptor_ = std::exchange(other.descriptor_, uring::Descriptor{});
  protocol_ = other.protocol_;
#endif
  return *this;
}

LoopSocket::~LoopSocket() {
  // Asio's socket closes itself.
#ifdef __linux__
  if (ring_ != nullptr) close();
#endif
}

bool LoopSocket::isOpen() const {
#ifdef __linux__
  if (ring_ != nullptr) return descriptor_.index >= 0;
#endif
  return socket_.is_open();
}

tcp::socket& LoopSocket::asio() {
#ifdef __linux__
  if (ring_ != nullptr) {
    if (descriptor_.index >= 0 && !descriptor_.direct) {
      abandonRingOps();
      error_code ec;
      socket_.assign(protocol_, static_cast<NativeSocket>(descriptor_.index), ec);
      if (ec) closeSocket(static_cast<NativeSocket>(descriptor_.index));
    } else {
      close();
    }
    descriptor_ = {};
    ring_ = nullptr;
  }
#endif
  return socket_;
}

Peeked LoopSocket::peekReadable() {
#ifdef __linux__
  if (ring_ != nullptr) {
    if (descriptor_.index < 0 || descriptor_.direct) return Peeked::failed;
    return net::peekReadable(static_cast<NativeSocket>(descriptor_.index));
  }
#endif
  return net::peekReadable(socket_);
}

void LoopSocket::cancel() {
#ifdef __linux__
  if (ring_ != nullptr) {
    if (descriptor_.index < 0) return;
    if (writer_ != nullptr && writer_->dialing) {
      writer_->cancelDial();
      for (RingOp* op : {reader_, waiter_}) {
        if (op != nullptr) ring_->cancel(*op);
      }
    } else {
      ring_->cancelAll(descriptor_);
    }
    return;
  }
#endif
  error_code ignored;
  socket_.cancel(ignored);
}

void LoopSocket::shutdown(tcp::socket::shutdown_type what) {
#ifdef __linux__
  if (ring_ != nullptr) {
    if (descriptor_.index >= 0) ring_->shutdown(descriptor_, static_cast<int>(what));
    return;
  }
#endif
  error_code ignored;
  socket_.shutdown(what, ignored);
}

void LoopSocket::close() {
#ifdef __linux__
  if (ring_ != nullptr) {
    if (writer_ != nullptr && writer_->dialing && descriptor_.index >= 0) {
      writer_->closeAtEnd = descriptor_;
      abandonRingOps();
    } else {
      abandonRingOps();
      if (descriptor_.index >= 0) ring_->close(descriptor_);
    }
    descriptor_ = {};
    return;
  }
#endif
  error_code ignored;
  socket_.close(ignored);
}

void LoopSocket::armConnectDeadline(std::chrono::steady_clock::duration limit) {
  connectDeadline_.socket = this;
  connectDeadline_.expired = false;
  connectDeadline_.arm(LoopTick::of(socket_.get_executor()), limit, [](LoopTick::Deadline& d) {
    auto& deadline = static_cast<ConnectDeadline&>(d);
    deadline.expired = true;
    // The wait for the connect ends with operation_aborted, which the dial reports as
    // its limit.
    deadline.socket->cancel();
  });
}

#ifdef __linux__

void LoopSocket::abandonRingOps() {
  // Operations still in the ring complete as aborted, whatever the kernel says of them,
  // and none is sent on: the socket they were for is gone (or Asio's now).
  const bool dialing = writer_ != nullptr && writer_->dialing;
  const bool pending = reader_ != nullptr || waiter_ != nullptr || writer_ != nullptr;
  for (RingOp** op : {&reader_, &waiter_, &writer_}) {
    if (*op != nullptr) (*op)->owner = nullptr;
  }
  if (dialing) {
    writer_->cancelDial();
    for (RingOp* op : {reader_, waiter_}) {
      if (op != nullptr) ring_->cancel(*op);
    }
  } else if (descriptor_.index >= 0 && pending) {
    ring_->cancelAll(descriptor_);
  }
  reader_ = waiter_ = writer_ = nullptr;
}

error_code LoopSocket::ringRefusal() const {
  if (ring_->closed()) return asio::error::operation_aborted;
  if (descriptor_.index < 0) return asio::error::bad_descriptor;
  return {};
}

void LoopSocket::prepareRingDial(uring::DialChain& chain, const tcp::endpoint& peer,
                                 const DialSocketOptions& options,
                                 std::span<const asio::const_buffer> first) {
  std::memcpy(&chain.address, peer.data(), peer.size());
  chain.addressLength = static_cast<socklen_t>(peer.size());
  chain.keepAliveSeconds = static_cast<int>(std::clamp<long long>(options.keepAlive.count(), 1, INT_MAX));
  chain.connectLimitNanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options.connectLimit).count();
  // The chain sends one piece: the first that has bytes, when none before it has.
  chain.first = nullptr;
  chain.firstSize = 0;
  for (const asio::const_buffer& piece : first) {
    if (piece.size() == 0) continue;
    chain.first = piece.data();
    chain.firstSize = piece.size();
    break;
  }
}

namespace loop_socket_detail {

error_code ringError(int result) {
  if (result == -ECANCELED) return asio::error::operation_aborted;
  return error_code(-result, boost::system::system_category());
}

}  // namespace loop_socket_detail

#endif

}  // namespace platform::net
