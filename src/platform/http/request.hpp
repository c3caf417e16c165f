#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/headers.hpp"
#include "platform/url.hpp"

namespace platform::http {

// The body of an incoming request, read on demand from the connection.
class Body {
 public:
  virtual ~Body() = default;
  // Reads at most `into.size()` bytes. At the end of the body it yields 0 bytes and
  // boost::asio::error::eof.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> into) = 0;
  // All of the body, when it is held in memory and nothing of it has been read: a sender
  // may send these bytes (valid while the body lives) instead of reading them.
  virtual std::optional<std::string_view> whole() const { return std::nullopt; }
};

// A body with nothing in it, shared by every request that has none. It keeps no state, so
// any number of requests on any thread may read it at once.
Body& emptyBody();

// Reads the rest of `body` and appends it to `out`.
boost::asio::awaitable<boost::system::error_code> readAll(Body& body, std::string& out);

// The server's watch over a client while a handler works for it, so that work done on
// the client's behalf stops when it leaves.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  // From now until disarm(): once the whole request has been read, a client that goes
  // away (its connection ends) cancels what the serving coroutine awaits at that moment,
  // through the coroutine's cancellation slot, and leaves its cancellation state
  // cancelled, so that the steps that follow see it. Bytes that arrive instead (a
  // pipelined request) end the watch without a verdict.
  virtual void arm() = 0;
  virtual void disarm() = 0;
};

struct Request {
  std::string method;
  // The request-target as the client wrote it in its request line.
  std::string target;
  // The path with its percent-escapes decoded, and the escaped form as received.
  std::string path;
  std::string rawPath;
  // The query without its "?", as received.
  std::string rawQuery;
  // The Host of the request (the header, or the authority of an absolute target).
  // Like the other fields it may be edited by stages before the request is forwarded.
  std::string host;
  // Request headers other than Host.
  Headers headers;
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
  // The peer as "ip:port" ("[ip6]:port" for IPv6).
  std::string remoteAddr;
  // Declared body length: -1 unknown (chunked), 0 none.
  std::int64_t contentLength = 0;
  // Borrowed, never null: owned by whoever made the request (for the server, the
  // connection that read it) and valid for the request's life only, so nothing may keep
  // it beyond that. A request without a body has emptyBody().
  Body* body = &emptyBody();
  // Values that stages attach to the request for later stages.
  std::map<std::string, std::string, std::less<>> values;
  // The base URL of the target the request is forwarded to, when the router has it
  // parsed already (it parses each target once, when it stores it): the rewrite hook
  // takes it instead of parsing a text of `values` again.
  std::shared_ptr<const url::ParsedText> forwardTo;
  // The server's watch over the client; null when the server offers none. Borrowed like
  // the body.
  ClientWatch* clientWatch = nullptr;
};

// Fills path, rawPath and rawQuery from a request-target (origin form, absolute form,
// authority form or "*"). Returns false when the target is malformed. For an absolute
// target, `authority` receives its host part.
bool parseRequestTarget(std::string_view target, Request& request, std::string* authority);

}  // namespace platform::http
