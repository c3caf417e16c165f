#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::http {

// Limits of the server. The body of a request has none: handlers read it on demand.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// After a handler returns, at most this much of an unread request body is read and
// thrown away to keep the connection; a longer rest closes it.
inline constexpr std::size_t kMaxBodyDrainBytes = 256 * 1024;

using RequestHandler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// An HTTP/1.1 server over plain TCP: persistent connections, pipelined requests answered
// in order, HTTP/1.0 clients, no read, write or idle time-outs. Each connection is served
// by one coroutine on a strand of its own.
class Server {
 public:
  Server(boost::asio::io_context& ioc, RequestHandler handler);
  ~Server();

  // Opens the listening socket on every interface (one dual-stack socket where the
  // system allows, else IPv4). `port` may be 0 for a port chosen by the system. On
  // failure returns the error and fills `errorText` with "listen tcp :PORT: ...".
  boost::system::error_code listen(std::int64_t port, std::string& errorText);
  // The port actually bound.
  unsigned short localPort() const;

  // Starts accepting on the io_context. Returns at once.
  void start();
  // Stops accepting; connections in flight go on.
  void stop();

 private:
  boost::asio::awaitable<void> acceptLoop();

  boost::asio::io_context& ioc_;
  RequestHandler handler_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace platform::http
