#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::http {

// Limits of the server. The body of a request has none: handlers read it on demand.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// After a handler returns, at most this much of an unread request body is read and
// thrown away to keep the connection; a longer rest closes it.
inline constexpr std::size_t kMaxBodyDrainBytes = 256 * 1024;

// How long a client may keep the server waiting. Only waits on the client count: an
// exchange in progress (a handler at work, an answer being written, however slowly it is
// read, a connection taken over) has no time limit.
struct ServerLimits {
  // From the first byte of a request until its header block is complete; then 408 and
  // the connection is closed.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
  // A connection waiting for its next request (or its first) is closed after this long.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(75)};
  // A request body that makes no progress for this long ends the request: its reads fail
  // as if the client had gone, and the connection is closed.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
};

// Where the server listens: the loopback interfaces only (127.0.0.1 and ::1, each where
// the system has it), or every interface.
enum class ListenScope { loopback, everyInterface };

using RequestHandler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

// What a server's connections did since it was made, summed over its loops.
struct ServerStats {
  // Accepted and served; closed (a connection taken over counts as closed when its new
  // holder lets it go).
  std::uint64_t opened = 0;
  std::uint64_t closed = 0;
  // Connections closed to make room when descriptors ran out: idle ones, and (when none
  // was idle) ones in an incomplete head.
  std::uint64_t evictedIdle = 0;
  std::uint64_t evictedInHead = 0;
  // Waits on the client whose limit ran out: a request head (answered 408), an idle
  // connection, a stalled request body.
  std::uint64_t headTimeouts = 0;
  std::uint64_t idleTimeouts = 0;
  std::uint64_t bodyTimeouts = 0;
  // Requests refused for an ambiguous or broken body framing.
  std::uint64_t refusedFramings = 0;
};

// An HTTP/1.1 server over plain TCP: persistent connections, pipelined requests answered
// in order, HTTP/1.0 clients. Connections are accepted on the first loop and handed to
// the loops in turn; each is then served by one coroutine on its loop, and everything
// its handler starts stays there. When the process runs out of descriptors, connections
// waiting idle for their next request are closed, oldest first, to make room.
class Server {
 public:
  Server(boost::asio::io_context& ioc, RequestHandler handler, ServerLimits limits = {});
  Server(std::vector<boost::asio::io_context*> loops, RequestHandler handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening sockets. `port` may be 0 for a port chosen by the system. On
  // failure returns the error and fills `errorText` with "listen tcp :PORT: ...".
  boost::system::error_code listen(std::int64_t port, std::string& errorText,
                                   ListenScope scope = ListenScope::loopback);
  // The port actually bound.
  unsigned short localPort() const;

  // Starts accepting. Returns at once.
  void start();
  // Stops accepting; connections in flight go on.
  void stop();

  // May be called from any thread; each figure is as it stood a moment ago.
  ServerStats stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
