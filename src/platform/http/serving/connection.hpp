// One served connection: its coroutine reads each request head, hands the request to
// the handler, completes the answer and keeps the connection for the next request (or
// closes it), while its loop times the waits on the client.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/request.hpp"
#include "platform/http/server.hpp"
#include "platform/http/serving/loop_state.hpp"

namespace platform::http::serving {

struct Shared {
  RequestHandler handler;
};

// Serves `socket` until it closes or is taken over. The coroutine must be spawned with
// `cancel`'s slot bound to it: the client watch cancels through it.
boost::asio::awaitable<void> serveConnection(std::shared_ptr<LoopState> loop,
                                             boost::asio::ip::tcp::socket socket, std::string peer,
                                             std::shared_ptr<const Shared> shared,
                                             std::shared_ptr<boost::asio::cancellation_signal> cancel);

// The client watch of a connection (see ClientWatch): a wait for readability on the
// client's socket, started once the request body has been read and the watch is armed;
// a wait still pending when the exchange ends stays until the socket turns readable (the
// next request) or the connection ends, and then does nothing.
class ConnectionClientWatch final : public ClientWatch {
 public:
  ConnectionClientWatch(net::LoopSocket& socket, boost::asio::cancellation_signal& cancel);
  ~ConnectionClientWatch() override;
  ConnectionClientWatch(const ConnectionClientWatch&) = delete;
  ConnectionClientWatch& operator=(const ConnectionClientWatch&) = delete;

  void arm() override;
  void disarm() override { armed_ = false; }

  // For the next exchange.
  void reset();
  // The request body has been read (or ended otherwise): the client may now be watched.
  void bodySettled();
  // Before the socket is taken over: a pending wait on it must not stay behind.
  void stop();
  // The client went away during the exchange.
  bool sawClientLeave() const { return gone_; }

 private:
  struct Pending;
  void startWaiting();
  void readable(const boost::system::error_code& ec);

  net::LoopSocket& socket_;
  boost::asio::cancellation_signal& cancel_;
  std::shared_ptr<Pending> pending_;
  bool armed_ = false;
  bool settled_ = false;
  bool stopped_ = false;
  // The exchange's verdict is in: the client left, or bytes came.
  bool decided_ = false;
  bool gone_ = false;
};

}  // namespace platform::http::serving
