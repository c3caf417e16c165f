#include "platform/http/serving/connection.hpp"

#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "platform/awaitable.hpp"
#include "platform/log/console.hpp"
#include "platform/http/serving/framing.hpp"
#include "platform/http/read_buffer.hpp"
#include "platform/http/serving/request_body.hpp"
#include "platform/http/serving/request_head.hpp"
#include "platform/net/socket_ops.hpp"

namespace platform::http::serving {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Room asked of the connection's buffer for one read of a head: a head fits, and a body
// arrives in few reads.
constexpr std::size_t kReadSize = 16 * 1024;
// Less room than this left after the bytes already read, and the buffer moves or grows.
constexpr std::size_t kLeastRead = 4096;

int statusForParseError(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  return 400;
}

// After a read of a head: what ends it, if anything. A read that completed in the same
// turn as the limit ran out (too late to be cancelled) still ends the head.
error_code headReadEnd(const Conn& conn, const error_code& ec, const RequestParser& parser,
                       const ReadBuffer& buffer) {
  if (conn.evicted) return asio::error::operation_aborted;
  if (conn.expired == Phase::head) return asio::error::timed_out;
  if (ec == asio::error::eof) {
    return parser.got_some() || !buffer.empty() ? error_code(bhttp::error::partial_message)
                                                : error_code(bhttp::error::end_of_stream);
  }
  return ec;
}

// A request is read into the same object each time; what a stage set on the last one
// must not reach the next.
void resetRequest(Request& request) {
  request.method.clear();
  request.target.clear();
  request.path.clear();
  request.rawPath.clear();
  request.rawQuery.clear();
  request.host.clear();
  request.headers.clear();
  request.versionMajor = 1;
  request.versionMinor = 1;
  request.contentLength = 0;
  request.body = &emptyBody();
  request.values.clear();
  request.forwardTo.reset();
  request.clientWatch = nullptr;
}

}  // namespace

// ---- the client watch -----------------------------------------------------------------

// Outlives the watch while a wait is pending, so that a wait completing after the
// connection has gone finds nothing to act on.
struct ConnectionClientWatch::Pending {
  ConnectionClientWatch* owner = nullptr;
  bool waiting = false;
};

ConnectionClientWatch::ConnectionClientWatch(net::LoopSocket& socket, asio::cancellation_signal& cancel)
    : socket_(socket), cancel_(cancel), pending_(std::make_shared<Pending>()) {
  pending_->owner = this;
}

ConnectionClientWatch::~ConnectionClientWatch() { pending_->owner = nullptr; }

void ConnectionClientWatch::reset() { armed_ = settled_ = decided_ = gone_ = false; }

void ConnectionClientWatch::arm() {
  armed_ = true;
  if (settled_) startWaiting();
}

void ConnectionClientWatch::bodySettled() {
  settled_ = true;
  if (armed_) startWaiting();
}

void ConnectionClientWatch::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (pending_->waiting) socket_.cancel();
}

void ConnectionClientWatch::startWaiting() {
  // A wait left from an earlier exchange serves this one as well.
  if (decided_ || stopped_ || pending_->waiting) return;
  pending_->waiting = true;
  socket_.waitReadable([pending = pending_](const error_code& ec) {
    pending->waiting = false;
    if (pending->owner) pending->owner->readable(ec);
  });
}

void ConnectionClientWatch::readable(const error_code& ec) {
  // Stopped (the socket is someone else's now), or past the exchange it was armed for.
  if (stopped_ || !armed_ || decided_ || ec) return;
  switch (socket_.peekReadable()) {
    case net::Peeked::nothingYet: startWaiting(); return;
    case net::Peeked::data: decided_ = true; return;
    case net::Peeked::endOfStream:
    case net::Peeked::failed:
      decided_ = gone_ = true;
      cancel_.emit(asio::cancellation_type::terminal);
      return;
  }
}

// ---- the connection -------------------------------------------------------------------

asio::awaitable<void> serveConnection(std::shared_ptr<LoopState> loop, net::LoopSocket accepted,
                                      std::string peer, std::shared_ptr<const Shared> shared,
                                      std::shared_ptr<asio::cancellation_signal> cancel) {
  // Every outcome of an operation, a cancellation by the client watch too, is a value.
  co_await asio::this_coro::throw_if_cancelled(false);
  net::LoopSocket socket(std::move(accepted));
  Conn conn;
  conn.socket = &socket;
  ConnRegistration registration(*loop, conn);
  loop->opened.add();
  // The connection counts as closed when this ends, unless it was taken over: then when
  // its new holder lets it go.
  struct Served {
    LoopState& loop;
    bool handedOver = false;
    ~Served() {
      if (!handedOver) loop.closed.add();
    }
  } served{*loop};
  ReadBuffer buffer;
  Request request;
  request.remoteAddr = std::move(peer);
  ConnectionClientWatch watch(socket, *cancel);
  ConnectionWriter writer(socket, buffer, watch);
  const RequestBody::Parts parts{socket, buffer, *loop, conn, writer, watch};
  for (;;) {
    if (buffer.empty()) {
      // Waits for the first bytes of the next request; the connection ends when it ends
      // meanwhile (the client left, the idle limit ran out, or it was closed to make
      // room). Bytes that came as it was closed to make room are not served.
      loop->enter(conn, Phase::idle);
      bool arrived = false;
      bool decided = false;
      while (!conn.cold) {
        std::span<char> room = buffer.prepare(kLeastRead, kReadSize);
        auto [ec, n] = co_await socket.readSome(room, kTuple);
        buffer.commit(n);
        if (n > 0 || conn.expired == Phase::idle || ec != asio::error::operation_aborted || !conn.cold) {
          arrived = n > 0 && conn.expired != Phase::idle;
          decided = true;
          break;
        }
      }
      if (!decided) {
        // Gone cold: the buffer goes back and the wait holds none.
        buffer.release();
        auto [ec] = co_await socket.waitReadable(kTuple);
        arrived = !ec && conn.expired != Phase::idle;
      }
      if (!arrived) {
        socket.close();
        co_return;
      }
    }
    loop->enter(conn, Phase::head);
    resetRequest(request);
    // The request's fields view the head where it is read, also a head parsed in parts.
    buffer.pinHead();
    RequestParser parser(request);
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    // Reads until the parser has a whole request head. The connection has been readable,
    // so the first read finds bytes.
    error_code readError;
    for (;;) {
      if (!buffer.empty()) {
        error_code ec;
        std::size_t used = parser.feed(buffer.data(), ec);
        buffer.consume(used);
        if (parser.is_header_done()) break;
        if (ec && ec != bhttp::error::need_more) {
          readError = ec;
          break;
        }
      }
      std::span<char> room = buffer.prepare(kLeastRead, kReadSize);
      auto [ec, n] = co_await socket.readSome(room, kTuple);
      buffer.commit(n);
      if ((readError = headReadEnd(conn, ec, parser, buffer))) break;
    }
    loop->leave(conn);
    if (readError) {
      // A peer that closes between requests, or mid-header, is simply gone, as is one
      // closed to make room; a request that does not parse, or whose head does not come
      // in time, is answered before the connection is closed.
      if (conn.expired == Phase::head) {
        co_await writeErrorAndClose(socket, 408);
      } else if (isParseError(readError)) {
        co_await writeErrorAndClose(socket, statusForParseError(readError));
      }
      co_return;
    }
    buffer.pinHeadEnd();
    groupByName(request.headers.editFields());
    const unsigned version = parser.version();
    if (int refusal = framingRefusal(request.headers, version)) {
      loop->refusedFramings.add();
      co_await writeErrorAndClose(socket, refusal);
      co_return;
    }
    request.method.assign(parser.method());
    request.target.assign(parser.target());
    request.versionMajor = version / 10;
    request.versionMinor = version % 10;
    std::string authority;
    bool targetOk = parseRequestTarget(request.target, request, &authority);
    const int hostLines = parser.hostLines();
    if (!targetOk || hostLines > 1 || (hostLines == 0 && version >= 11)) {
      co_await writeErrorAndClose(socket, 400);
      co_return;
    }
    if (!authority.empty()) request.host = std::move(authority);

    if (parser.chunked()) {
      request.contentLength = -1;
    } else if (auto length = parser.content_length()) {
      request.contentLength = static_cast<std::int64_t>(*length);
    }
    bool expectContinue = version >= 11 && request.contentLength != 0 &&
                          equalsIgnoreCase(request.headers.get("Expect"), "100-continue");
    watch.reset();
    writer.reset(request, keepsAlive(request.headers, version));
    // The body reads through this frame's socket, buffer and parser, so it lives here too;
    // the request only borrows it.
    RequestBody body(parts, parser, request, expectContinue);
    request.body = &body;
    request.clientWatch = &watch;

    try {
      co_await shared->handler(request, writer);
    } catch (const std::exception& e) {
      // Stages catch faults themselves; this is the last line, so that one request can
      // never take the process down.
      writeStderr(fmt::format("http: panic serving {}: {}\n", request.remoteAddr, e.what()));
      writer.abandon();
    } catch (...) {
      writeStderr(fmt::format("http: panic serving {}\n", request.remoteAddr));
      writer.abandon();
    }
    watch.disarm();
    if (watch.sawClientLeave()) co_await asio::this_coro::reset_cancellation_state();
    if (writer.takenOver()) {
      served.handedOver = writer.runWhenTakenOverConnectionEnds([loop] { loop->closed.add(); });
      co_return;
    }
    if (body.bodyNeverAsked()) writer.requireClose();
    writer.finish();
    if (!writer.pending().empty()) {
      // Usually taken by the socket at once, with no wait: then no operation is made.
      const asio::const_buffer out = asio::buffer(writer.pending());
      error_code ec;
      const std::size_t sent = socket.trySend(std::span(&out, 1), ec);
      if (!ec && sent < out.size()) {
        const asio::const_buffer rest = out + sent;
        std::tie(ec, std::ignore) = co_await socket.write(std::span(&rest, 1), kTuple);
      }
      writer.sent(ec);
    }
    if (writer.mustClose()) break;
    if (!body.complete() && !co_await drainBody(body)) break;
    buffer.unpin();
  }
  co_await lingeringClose(socket);
}

}  // namespace platform::http::serving
