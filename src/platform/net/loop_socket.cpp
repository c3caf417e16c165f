#include "platform/net/loop_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/uring/loop_ring.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

}  // namespace

LoopSocket::LoopSocket(asio::io_context& loop) : loop_(loop), asio_(loop) {
#ifdef __linux__
  ring_ = uring::ringOf(loop);
#endif
}

LoopSocket::LoopSocket(asio::io_context& loop, NativeSocket connected, const tcp& protocol)
    : LoopSocket(loop) {
#ifdef __linux__
  if (ring_ != nullptr) {
    descriptor_ = {static_cast<int>(connected), false};
    return;
  }
#endif
  error_code ec;
  asio_.assign(protocol, connected, ec);
  if (ec) closeSocket(connected);
}

LoopSocket::~LoopSocket() { close(); }

bool LoopSocket::isOpen() const {
#ifdef __linux__
  if (ring_ != nullptr) return descriptor_.index >= 0;
#endif
  return asio_.is_open();
}

NativeSocket LoopSocket::nativeHandle() {
#ifdef __linux__
  if (ring_ != nullptr) return descriptor_.index < 0 || descriptor_.direct ? kNoSocket : descriptor_.index;
#endif
  return asio_.is_open() ? asio_.native_handle() : kNoSocket;
}

void LoopSocket::cancel() {
#ifdef __linux__
  if (ring_ != nullptr) {
    if (descriptor_.index < 0) return;
    if (writer_ != nullptr && writer_->dialing) {
      writer_->cancelDial();
    } else {
      ring_->cancelAll(descriptor_);
    }
    return;
  }
#endif
  error_code ignored;
  asio_.cancel(ignored);
}

void LoopSocket::shutdownSend() {
#ifdef __linux__
  if (ring_ != nullptr) {
    if (descriptor_.index >= 0) ring_->shutdownSend(descriptor_);
    return;
  }
#endif
  error_code ignored;
  asio_.shutdown(tcp::socket::shutdown_send, ignored);
}

void LoopSocket::close() {
#ifdef __linux__
  if (ring_ != nullptr) {
    // Operations still in the ring complete as aborted, whatever the kernel says of
    // them, and none is sent on: the socket they were for is gone.
    for (RingOp** op : {&reader_, &writer_}) {
      if (*op != nullptr) (*op)->owner = nullptr;
    }
    if (writer_ != nullptr && writer_->dialing && descriptor_.index >= 0) {
      writer_->cancelDial();
      writer_->closeAtEnd = descriptor_;
    } else if (descriptor_.index >= 0) {
      ring_->close(descriptor_);
    }
    reader_ = writer_ = nullptr;
    descriptor_ = {};
    return;
  }
#endif
  error_code ignored;
  asio_.close(ignored);
  if (connectTimer_) connectTimer_->cancel();
}

error_code LoopSocket::openForDial(const tcp::endpoint& peer, const SocketSetup& setup) {
  close();
  error_code ec;
  asio_.open(peer.protocol(), ec);
  if (ec) return ec;
  // As well as they can be: a socket without them still serves.
  error_code ignored;
  asio_.set_option(tcp::no_delay(true), ignored);
  setKeepAlive(asio_, setup.keepAlive);
  return {};
}

void LoopSocket::armConnectTimer(std::chrono::seconds limit) {
  if (!connectTimer_) connectTimer_ = std::make_unique<asio::steady_timer>(loop_);
  connectTimedOut_ = std::make_shared<bool>(false);
  connectTimer_->expires_after(limit);
  connectTimer_->async_wait([timedOut = std::weak_ptr<bool>(connectTimedOut_), this](const error_code& ec) {
    std::shared_ptr<bool> flag = timedOut.lock();
    if (ec || !flag) return;
    *flag = true;
    error_code ignored;
    asio_.cancel(ignored);
  });
}

error_code LoopSocket::connectOutcome(error_code connected) {
  connectTimer_->cancel();
  if (connectTimedOut_ && *connectTimedOut_) return boost::beast::error::timeout;
  return connected;
}

#ifdef __linux__

void LoopSocket::prepareRingDial(uring::DialChain& chain, const tcp::endpoint& peer, const SocketSetup& setup,
                                 asio::const_buffer first) {
  std::memcpy(&chain.address, peer.data(), peer.size());
  chain.addressLength = static_cast<socklen_t>(peer.size());
  chain.keepAliveSeconds = static_cast<int>(std::clamp<long long>(setup.keepAlive.count(), 1, INT_MAX));
  chain.connectLimitNanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(setup.connectTimeout).count();
  chain.first = first.data();
  chain.firstSize = first.size();
}

namespace loop_socket_detail {

error_code ringError(int result) {
  if (result == -ECANCELED) return asio::error::operation_aborted;
  return error_code(-result, boost::system::system_category());
}

}  // namespace loop_socket_detail

#endif

}  // namespace platform::net
