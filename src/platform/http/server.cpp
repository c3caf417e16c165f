#include "platform/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include "platform/awaitable.hpp"
#include "platform/console.hpp"
#include "platform/fault.hpp"
#include "platform/http/mode.hpp"
#include "platform/http/status.hpp"
#include "platform/metrics.hpp"
#include "platform/net/address.hpp"
#include "platform/net/failure.hpp"
#include "platform/net/socket_ops.hpp"
#include "platform/time_format.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Body bytes held back before the status line goes out, so that a short answer gets a
// Content-Length instead of chunked framing.
constexpr std::size_t kBufferBeforeCommit = 4096;
// Bytes collected before they are handed to the socket once the answer has begun.
constexpr std::size_t kWriteBuffer = 4096;
// Room asked of the connection's buffer for one read: a request head fits, and a body
// arrives in few reads.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kLargestRead = 64 * 1024;
// Connections closed each time accepting finds no free descriptor: one descriptor takes
// the new connection, one more the target a request of it may be forwarded to.
constexpr std::size_t kEvictPerAccept = 2;
// Connections taken from the listen queue in one go before the loop serves others.
constexpr int kAcceptBatch = 64;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// Hands bytes to the parser. The parser keeps each field in a container that refuses (by
// throwing) a name or value past 64 KiB, well within the limit of a header block: such a
// field counts as a header block too large, like any other.
std::size_t put(RequestParser& parser, asio::const_buffer bytes, error_code& ec) {
  try {
    return parser.put(bytes, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
    return 0;
  }
}

// A clock good to a few milliseconds that costs no system call: enough for limits of
// seconds, read several times per request.
Clock::time_point coarseNow() {
#ifdef _WIN32
  // The steady clock reads the performance counter, which costs no system call there.
  return Clock::now();
#else
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
#endif
}

// The Date header value, made at most once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond || cached.empty()) {
    const std::tm tm = utcTime(now);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSecond = now;
  }
  return cached;
}

void reportFault(std::string_view where, std::exception_ptr fault) {
  writeStderr(fmt::format("http: panic {}: {}\n", where, faultText(fault)));
}

// ---- connections waiting on their client ----------------------------------------------

// What a connection is waiting for. Only waits on the client have a limit; `busy` covers
// everything else (a handler at work, an answer being written).
enum class Phase { busy, idle, head, body };
constexpr std::size_t kLimitedPhases = 3;

std::size_t slot(Phase phase) { return static_cast<std::size_t>(phase) - 1; }

// One served connection as its loop sees it: a link in the list of its phase. Each list
// is in the order the connections entered it, which is the order their limits run out.
struct Conn {
  Conn* prev = nullptr;
  Conn* next = nullptr;
  Phase phase = Phase::busy;
  Clock::time_point since;
  tcp::socket* socket = nullptr;
  // Set when the limit of a phase ran out (that phase) or the connection was closed to
  // make room for others while idle (idle).
  Phase expired = Phase::busy;
  // Closed to make room for others while its request head was incomplete.
  bool evicted = false;
  // Idle for a while: its read buffer is given back and it waits without one.
  bool cold = false;
};

struct ConnList {
  Conn* first = nullptr;
  Conn* last = nullptr;
  std::size_t size = 0;

  void pushBack(Conn& c) {
    c.prev = last;
    c.next = nullptr;
    (last ? last->next : first) = &c;
    last = &c;
    ++size;
  }
  void remove(Conn& c) {
    (c.prev ? c.prev->next : first) = c.next;
    (c.next ? c.next->prev : last) = c.prev;
    c.prev = c.next = nullptr;
    --size;
  }
};

// The server's part of one loop: the connections it serves that wait on their clients,
// and the tick that enforces the limits. Touched only on its loop's thread, except
// `oldestIdle` and `oldestHead`, which the acceptor reads from the first loop.
//
// A connection waiting for its next request keeps its read buffer for a moment, since a
// client that keeps its connection alive usually sends again soon; after that it goes
// cold, gives the buffer back and waits for readability alone, so that thousands of idle
// clients hold no buffers.
struct LoopState : std::enable_shared_from_this<LoopState> {
  LoopState(asio::io_context& ioc, const ServerLimits& limits) : ioc(ioc), limits(limits), tick(ioc) {
    auto shortest = std::min({limits.headTimeout, limits.idleTimeout, limits.bodyTimeout});
    tickPeriod = std::clamp<std::chrono::milliseconds>(shortest / 4, 10ms, 1s);
    coldAfter = std::min<std::chrono::milliseconds>(1s, limits.idleTimeout / 2);
  }

  std::chrono::milliseconds limitOf(Phase phase) const {
    switch (phase) {
      case Phase::idle: return limits.idleTimeout;
      case Phase::head: return limits.headTimeout;
      default: return limits.bodyTimeout;
    }
  }

  ConnList& listOf(const Conn& c) { return c.phase == Phase::idle && c.cold ? cold : lists[slot(c.phase)]; }

  void enter(Conn& c, Phase phase) {
    leave(c);
    c.phase = phase;
    c.cold = false;
    c.expired = Phase::busy;
    c.since = coarseNow();
    lists[slot(phase)].pushBack(c);
    if (c.prev == nullptr) publishOldest(phase);
    if (!ticking && !stopped) startTick();
  }

  void leave(Conn& c) {
    if (c.phase == Phase::busy) return;
    const bool wasOldest = c.prev == nullptr;
    listOf(c).remove(c);
    if (wasOldest) publishOldest(c.phase);
    c.phase = Phase::busy;
  }

  // The oldest of the connections that may be closed to make room (idle ones, the cold
  // before the warm, and incomplete heads) changes only with the first of its list.
  Conn* oldest(Phase kind) {
    if (kind == Phase::idle) return cold.first ? cold.first : lists[slot(Phase::idle)].first;
    return kind == Phase::head ? lists[slot(Phase::head)].first : nullptr;
  }
  std::atomic<Clock::rep>* oldestSlot(Phase kind) {
    return kind == Phase::idle ? &oldestIdle : kind == Phase::head ? &oldestHead : nullptr;
  }
  void publishOldest(Phase kind) {
    if (std::atomic<Clock::rep>* published = oldestSlot(kind)) {
      const Conn* c = oldest(kind);
      published->store(c ? c->since.time_since_epoch().count() : kNoneWaiting, std::memory_order_relaxed);
    }
  }

  // Ends the wait of a connection whose limit ran out, or that is closed to make room.
  void expire(Conn& c) {
    Phase phase = c.phase;
    leave(c);
    c.expired = phase;
    error_code ignored;
    if (phase == Phase::idle) {
      c.socket->close(ignored);
    } else {
      // The waiting coroutine answers (408 for a head) or ends the request itself.
      c.socket->cancel(ignored);
    }
  }

  void sweep() {
    const Clock::time_point now = coarseNow();
    ConnList& warm = lists[slot(Phase::idle)];
    for (ConnList* list : {&cold, &warm, &lists[slot(Phase::head)], &lists[slot(Phase::body)]}) {
      // Compared as durations in milliseconds: a limit of years must not overflow a time point.
      while (list->first && std::chrono::duration_cast<std::chrono::milliseconds>(now - list->first->since) >=
                                limitOf(list->first->phase)) {
        timeouts[slot(list->first->phase)].add();
        expire(*list->first);
      }
    }
    while (warm.first && warm.first->since + coldAfter <= now) {
      Conn& c = *warm.first;
      warm.remove(c);
      c.cold = true;
      cold.pushBack(c);
      // Its read is cancelled; it gives its buffer back and waits without one.
      error_code ignored;
      c.socket->cancel(ignored);
    }
  }

  // Closes up to `count` of the oldest connections of `kind` (idle or head) at once, so
  // that their descriptors are free for new ones. An idle one ends as when its limit runs
  // out; one in the middle of its head gets no answer, since an answer would hold the
  // descriptor while it is written and the connection drained.
  void evictOldest(Phase kind, std::size_t count) {
    while (count-- > 0) {
      Conn* c = oldest(kind);
      if (c == nullptr) return;
      evictions[kind == Phase::idle ? 0 : 1].add();
      if (kind == Phase::idle) {
        expire(*c);
        continue;
      }
      leave(*c);
      c->evicted = true;
      error_code ignored;
      c->socket->close(ignored);
    }
  }

  bool empty() const {
    return cold.size == 0 &&
           std::all_of(std::begin(lists), std::end(lists), [](const ConnList& l) { return l.size == 0; });
  }

  void startTick() {
    ticking = true;
    asio::co_spawn(ioc, runTick(shared_from_this()), [](std::exception_ptr fault) {
      if (fault) reportFault("in the server's timer", fault);
    });
  }

  // Ticks while any connection waits on its client; a limit is enforced within one tick
  // of running out, and no timer is touched per request.
  static asio::awaitable<void> runTick(std::shared_ptr<LoopState> self) {
    while (!self->empty() && !self->stopped) {
      self->tick.expires_after(self->tickPeriod);
      co_await self->tick.async_wait(kTuple);
      self->sweep();
    }
    self->ticking = false;
  }

  asio::io_context& ioc;
  const ServerLimits limits;
  ConnList lists[kLimitedPhases];
  // Idle connections that went cold, oldest first.
  ConnList cold;
  std::chrono::milliseconds coldAfter;
  // When the oldest idle connection, and the oldest one in an incomplete head, began
  // waiting (ticks of the clock), kNoneWaiting when there is none.
  static constexpr Clock::rep kNoneWaiting = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> oldestIdle{kNoneWaiting};
  std::atomic<Clock::rep> oldestHead{kNoneWaiting};
  asio::steady_timer tick;
  std::chrono::milliseconds tickPeriod;
  bool ticking = false;
  bool stopped = false;
  // For Server::stats(), written on this loop's thread only (a connection taken over
  // stays on its loop, so its end is counted there too). Timeouts by limited phase.
  metrics::OwnedCounter opened;
  metrics::OwnedCounter closed;
  // Idle, in a head.
  metrics::OwnedCounter evictions[2];
  metrics::OwnedCounter timeouts[kLimitedPhases];
  metrics::OwnedCounter refusedFramings;
};

// Registers a connection with its loop for as long as it is served.
class ConnRegistration {
 public:
  ConnRegistration(LoopState& loop, Conn& conn) : loop_(loop), conn_(conn) {}
  ~ConnRegistration() { loop_.leave(conn_); }
  ConnRegistration(const ConnRegistration&) = delete;
  ConnRegistration& operator=(const ConnRegistration&) = delete;

 private:
  LoopState& loop_;
  Conn& conn_;
};

// ---- answers the server writes itself -------------------------------------------------

// Shuts the sending side and reads what the peer still sends for a short while before
// closing, so that unread request bytes do not make the kernel reset the connection and
// destroy the answer before the client has read it.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&]() -> asio::awaitable<void> {
    char scratch[4096];
    std::size_t total = 0;
    while (total < 64 * 1024) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return;
      total += n;
    }
  };
  asio::steady_timer timer(socket.get_executor(), 500ms);
  co_await (drain() || timer.async_wait(kTuple));
  socket.close(ignored);
}

std::string errorAnswer(int status, bool withBody = true) {
  std::string text = fmt::format("{} {}", status, reasonPhrase(status));
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     text, withBody ? text : "");
}

asio::awaitable<void> writeErrorAndClose(tcp::socket& socket, int status) {
  std::string answer = errorAnswer(status);
  co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  co_await lingeringClose(socket);
}

int statusForParseError(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  return 400;
}

bool isParseError(const error_code& ec) {
  static const auto& parseErrors = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == parseErrors && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// A request whose body length cannot be told reliably is refused before anything of it
// is read (the refusal status), so that bytes hidden in its body can never be taken for
// a request of their own: "chunked" must be the final and only transfer coding, must not
// come with Content-Length, and HTTP/1.0 has no transfer codings at all. Returns 0 for a
// sound framing.
int framingRefusal(const bhttp::request_parser<bhttp::buffer_body>::value_type& message) {
  bool transferEncoding = false;
  bool contentLength = false;
  std::vector<std::string_view> codings;
  for (const auto& field : message) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    if (equalsIgnoreCase(name, "Content-Length")) {
      contentLength = true;
      continue;
    }
    if (!equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    transferEncoding = true;
    std::string_view value(field.value().data(), field.value().size());
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) codings.push_back(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!transferEncoding) return 0;
  if (message.version() < 11 || contentLength) return 400;
  if (codings.empty() || !equalsIgnoreCase(codings.back(), "chunked")) return 400;
  auto chunked = std::count_if(codings.begin(), codings.end(),
                               [](std::string_view c) { return equalsIgnoreCase(c, "chunked"); });
  if (chunked > 1) return 400;
  // Codings under "chunked" (gzip, chunked) are sound framing, but this server does not
  // decode them.
  if (codings.size() > 1) return 501;
  return 0;
}

// ---- one exchange ---------------------------------------------------------------------

// Watches, while a handler works for a client, whether that client goes away: once the
// request body has been read, a readable socket that yields end of stream (or an error)
// means the client has left. Bytes that arrive instead (a pipelined request) end the
// watch without a verdict.
class ClientWatch {
 public:
  explicit ClientWatch(tcp::socket& socket) : socket_(socket) {}

  void bodySettled() {
    settled_ = true;
    if (bodyTimer_) bodyTimer_->cancel();
  }

  // Called before the socket is taken over: a pending wait on it must not stay behind.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    error_code ignored;
    if (waiting_) socket_.cancel(ignored);
  }

  asio::awaitable<void> wait() {
    if (!settled_) {
      bodyTimer_.emplace(socket_.get_executor(), asio::steady_timer::time_point::max());
      co_await bodyTimer_->async_wait(kTuple);
      bodyTimer_.reset();
      // Cancelled by the caller's race before the body was read.
      if (!settled_) co_return;
    }
    for (;;) {
      if (stopped_) co_return co_await park();
      waiting_ = true;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
      waiting_ = false;
      // Stopped while its completion was already on its way: the socket belongs to
      // whoever took the connection over, and nothing here may read it.
      if (stopped_) co_return co_await park();
      if (ec) co_return;
      switch (net::peekReadable(socket_)) {
        case net::Peeked::nothingYet: continue;
        case net::Peeked::endOfStream:
        case net::Peeked::failed: co_return;
        case net::Peeked::data: co_return co_await park();
      }
    }
  }

 private:
  // Never completes until the caller's race cancels it.
  asio::awaitable<void> park() {
    asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(kTuple);
  }

  tcp::socket& socket_;
  std::optional<asio::steady_timer> bodyTimer_;
  bool settled_ = false;
  bool stopped_ = false;
  bool waiting_ = false;
};

class ConnectionWriter;

class ParserBody final : public Body {
 public:
  ParserBody(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool expectContinue,
             ClientWatch& watch, LoopState& loop, Conn& conn, ConnectionWriter& writer)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        expectContinue_(expectContinue),
        watch_(watch),
        loop_(loop),
        conn_(conn),
        writer_(writer) {
    if (parser_.is_done()) watch_.bodySettled();
  }

  asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::span<char> into) override {
    auto result = co_await readFromParser(into);
    if (result.first) watch_.bodySettled();
    co_return result;
  }

  bool complete() const { return parser_.is_done(); }
  // True when the client still waits for "100 Continue" and so never sent the body.
  bool bodyNeverAsked() const { return expectContinue_; }

 private:
  asio::awaitable<std::pair<error_code, std::size_t>> readFromParser(std::span<char> into);
  void refuseMalformed(const error_code& ec);

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expectContinue_;
  ClientWatch& watch_;
  LoopState& loop_;
  Conn& conn_;
  ConnectionWriter& writer_;
  error_code failure_;
};

class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(tcp::socket& socket, beast::flat_buffer& buffer, const Request& request, bool keepAlive,
                   ClientWatch& watch)
      : socket_(socket),
        watch_(watch),
        buffer_(buffer),
        isHead_(request.method == "HEAD"),
        http10_(request.versionMajor == 1 && request.versionMinor == 0),
        closeAfter_(!keepAlive) {}

  Headers& header() override { return header_; }
  Headers& trailers() override { return trailers_; }

  void writeHeader(int status) override {
    if (status <= 0 || status == status_ || refused_) return;
    if (statusFixed_) {
      debugPrint(
          fmt::format("[WARNING] Headers were already written. Wanted to override status code {} with {}",
                      status_, status));
      return;
    }
    status_ = status;
  }

  int status() const override { return status_; }
  bool written() const override { return statusFixed_; }
  std::size_t bodySize() const override { return bodySize_; }

  asio::awaitable<error_code> write(std::string_view data) override {
    if (auto ec = unusable()) co_return ec;
    // The status is fixed by the first write, even when its bytes are still held back.
    statusFixed_ = true;
    if (data.empty()) co_return error_code{};
    if (!committed_) {
      bodySize_ += data.size();
      if (bodyAllowed()) held_.append(data);
      if (held_.size() <= kBufferBeforeCommit) co_return error_code{};
      commit(false);
      frameBody(held_);
      held_.clear();
      co_return co_await send();
    }
    if (framing_ == Framing::length && bodySize_ + data.size() > declaredLength_) {
      // Never send more than was announced: the client would read it as the next answer.
      data = data.substr(0, declaredLength_ > bodySize_ ? declaredLength_ - bodySize_ : 0);
      bodySize_ += data.size();
      frameBody(data);
      auto ec = co_await send();
      co_return ec ? ec : error_code(asio::error::message_size);
    }
    bodySize_ += data.size();
    frameBody(data);
    if (pending_.size() >= kWriteBuffer) co_return co_await send();
    co_return error_code{};
  }

  asio::awaitable<error_code> flush() override {
    if (auto ec = unusable()) co_return ec;
    if (!committed_) {
      commit(false);
      frameBody(held_);
      held_.clear();
    }
    co_return co_await send();
  }

  std::optional<TakenOverConnection> takeOver() override {
    if (statusFixed_ || takenOver_ || abandoned_) return std::nullopt;
    takenOver_ = true;
    watch_.stop();
    auto end = std::make_shared<ConnectionEnd>();
    end_ = end;
    TakenOverConnection taken{std::move(socket_), beast::buffers_to_string(buffer_.data()), std::move(end)};
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    return taken;
  }
  bool takenOver() const override { return takenOver_; }

  bool runWhenTakenOverConnectionEnds(std::function<void()> work) override {
    auto end = end_.lock();
    if (!end) return false;
    end->add(std::move(work));
    return true;
  }

  void abandon() override {
    abandoned_ = true;
    closeAfter_ = true;
  }

  // The request's body broke its framing: unless the answer has begun, the client gets
  // a 400 in place of whatever the handler makes of the failed read, and the connection
  // is closed after it.
  void refuseRequest() {
    closeAfter_ = true;
    if (statusFixed_) return;
    refused_ = true;
    statusFixed_ = true;
    status_ = 400;
    header_.remove("Content-Length");
    header_.set("Content-Type", "text/plain; charset=utf-8");
    held_ = fmt::format("{} {}", status_, reasonPhrase(status_));
    bodySize_ = held_.size();
  }

  // Completes the answer after the handler has returned.
  asio::awaitable<void> finish() {
    if (takenOver_ || failure_) co_return;
    if (abandoned_ && !refused_) {
      // What was written goes out as it stands, without the end of its framing; the
      // connection is then closed.
      if (statusFixed_) {
        if (!committed_) {
          commit(false);
          frameBody(held_);
          held_.clear();
        }
        co_await send();
      }
      co_return;
    }
    if (!committed_) {
      commit(true);
      frameBody(held_);
      held_.clear();
    }
    if (framing_ == Framing::chunked) {
      pending_.append("0\r\n");
      for (const auto& f : trailers_.fields()) appendField(pending_, f.name, f.value);
      pending_.append("\r\n");
    } else if (framing_ == Framing::length && bodySize_ < declaredLength_) {
      // Fewer bytes than announced: only closing the connection tells the client.
      closeAfter_ = true;
    }
    co_await send();
  }

  bool mustClose() const { return closeAfter_ || failure_ || abandoned_; }
  void requireClose() { closeAfter_ = true; }

 private:
  enum class Framing { none, length, chunked, closeDelimited };

  error_code unusable() const {
    if (failure_) return failure_;
    if (takenOver_ || abandoned_ || refused_) return asio::error::not_connected;
    return {};
  }

  bool statusAllowsBody() const {
    return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
  }
  bool bodyAllowed() const { return statusAllowsBody() && !isHead_; }

  static void appendField(std::string& out, std::string_view name, std::string_view value) {
    if (name.empty() || !isSafeHeaderValue(name) || !isSafeHeaderValue(value)) return;
    out.append(name).append(": ").append(value).append("\r\n");
  }

  // Fixes status, headers and framing, and puts the head into the send buffer.
  void commit(bool complete) {
    committed_ = true;
    statusFixed_ = true;
    header_.remove("Transfer-Encoding");
    std::string_view declared = header_.get("Content-Length");
    bool hasTrailers = !trailers_.empty() || header_.has("Trailer");
    if (!statusAllowsBody()) {
      framing_ = Framing::none;
      if (status_ != 304) header_.remove("Content-Length");
    } else if (isHead_) {
      framing_ = Framing::none;
      if (declared.empty() && complete && bodySize_ > 0) {
        header_.set("Content-Length", std::to_string(bodySize_));
      }
    } else if (!declared.empty() && parseLength(declared, declaredLength_)) {
      framing_ = Framing::length;
    } else if (complete && !hasTrailers) {
      header_.set("Content-Length", std::to_string(bodySize_));
      declaredLength_ = bodySize_;
      framing_ = Framing::length;
    } else if (!http10_) {
      header_.remove("Content-Length");
      framing_ = Framing::chunked;
    } else {
      header_.remove("Content-Length");
      framing_ = Framing::closeDelimited;
      closeAfter_ = true;
    }
    if (headerValueHasToken(header_.get("Connection"), "close")) closeAfter_ = true;

    pending_.reserve(256 + header_.size() * 32);
    pending_.append(fmt::format("HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_)));
    for (const auto& f : header_.fields()) appendField(pending_, f.name, f.value);
    if (!header_.has("Date")) appendField(pending_, "Date", httpDate());
    if (framing_ == Framing::chunked) pending_.append("Transfer-Encoding: chunked\r\n");
    if (closeAfter_ && !header_.has("Connection")) {
      pending_.append("Connection: close\r\n");
    } else if (!closeAfter_ && http10_ && !header_.has("Connection")) {
      pending_.append("Connection: keep-alive\r\n");
    }
    pending_.append("\r\n");
  }

  static bool parseLength(std::string_view text, std::size_t& out) {
    if (text.empty() || text.size() > 18) return false;
    std::size_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    out = v;
    return true;
  }

  void frameBody(std::string_view data) {
    if (data.empty() || !bodyAllowed()) return;
    if (framing_ == Framing::chunked) {
      pending_.append(fmt::format("{:x}\r\n", data.size()));
      pending_.append(data);
      pending_.append("\r\n");
    } else if (framing_ != Framing::none) {
      pending_.append(data);
    }
  }

  asio::awaitable<error_code> send() {
    if (pending_.empty()) co_return error_code{};
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending_), kTuple);
    pending_.clear();
    if (ec) {
      failure_ = ec;
      closeAfter_ = true;
    }
    co_return ec;
  }

  tcp::socket& socket_;
  ClientWatch& watch_;
  beast::flat_buffer& buffer_;
  const bool isHead_;
  const bool http10_;
  Headers header_;
  Headers trailers_;
  int status_ = 200;
  // The status can no longer change (a body byte was written, or the head went out).
  bool statusFixed_ = false;
  // The head is in the send buffer or on the wire; framing is decided.
  bool committed_ = false;
  bool takenOver_ = false;
  // The end of the connection once taken over, while its holder keeps it.
  std::weak_ptr<ConnectionEnd> end_;
  bool abandoned_ = false;
  // The server answers for the handler (refuseRequest).
  bool refused_ = false;
  bool closeAfter_;
  Framing framing_ = Framing::none;
  std::size_t declaredLength_ = 0;
  std::size_t bodySize_ = 0;
  std::string held_;
  std::string pending_;
  error_code failure_;
};

void ParserBody::refuseMalformed(const error_code& ec) {
  failure_ = ec;
  if (isParseError(ec) || ec == bhttp::error::header_limit) {
    loop_.refusedFramings.add();
    writer_.refuseRequest();
  }
}

asio::awaitable<std::pair<error_code, std::size_t>> ParserBody::readFromParser(std::span<char> into) {
  if (failure_) co_return std::pair{failure_, std::size_t{0}};
  if (parser_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
  if (into.empty()) co_return std::pair{error_code{}, std::size_t{0}};
  if (expectContinue_) {
    // The client waits for this before it sends the body.
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
    if (ec) {
      failure_ = ec;
      co_return std::pair{ec, std::size_t{0}};
    }
  }
  for (;;) {
    auto& body = parser_.get().body();
    body.data = into.data();
    body.size = into.size();
    body.more = true;
    if (buffer_.size() > 0) {
      // The parser sees at most a header block's worth at a time: a chunk header or a
      // trailer section it cannot finish within that is longer than the limit.
      const auto data = buffer_.data();
      const std::size_t slice = std::min(data.size(), kMaxHeaderBytes);
      error_code ec;
      std::size_t used = put(parser_, asio::const_buffer(data.data(), slice), ec);
      buffer_.consume(used);
      std::size_t got = into.size() - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        // Malformed chunk framing: the connection cannot go on.
        refuseMalformed(ec);
        co_return std::pair{failure_, got};
      }
      if (got > 0) co_return std::pair{error_code{}, got};
      if (parser_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
      if (used > 0) continue;
      if (slice == kMaxHeaderBytes) {
        refuseMalformed(bhttp::error::header_limit);
        co_return std::pair{failure_, std::size_t{0}};
      }
    }
    loop_.enter(conn_, Phase::body);
    const std::size_t want = std::clamp(into.size(), kReadSize, kLargestRead);
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(want), kTuple);
    loop_.leave(conn_);
    buffer_.commit(n);
    if (conn_.expired == Phase::body) {
      // The client let its body stall: the request ends as if the client had gone.
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      failure_ = asio::error::operation_aborted;
      co_return std::pair{failure_, std::size_t{0}};
    }
    if (ec) {
      // A body cut short: the connection cannot go on.
      failure_ = ec == asio::error::eof ? error_code(bhttp::error::partial_message) : ec;
      co_return std::pair{failure_, std::size_t{0}};
    }
  }
}

// Reads and throws away what is left of a request body, within the drain limit.
asio::awaitable<bool> drainBody(ParserBody& body) {
  std::vector<char> scratch(16 * 1024);
  std::size_t total = 0;
  while (total <= kMaxBodyDrainBytes) {
    auto [ec, n] = co_await body.readSome(scratch);
    total += n;
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
  }
  co_return false;
}

// Reads until the parser has a whole request head. The caller has seen the connection
// readable, so the first read finds bytes. A read that completed in the same turn as the
// limit ran out (too late to be cancelled) still ends the head.
asio::awaitable<error_code> readHead(const Conn& conn, tcp::socket& socket, beast::flat_buffer& buffer,
                                     RequestParser& parser) {
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      std::size_t used = put(parser, buffer.data(), ec);
      buffer.consume(used);
      if (parser.is_header_done()) co_return error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadSize), kTuple);
    buffer.commit(n);
    if (conn.evicted) co_return error_code(asio::error::operation_aborted);
    if (conn.expired == Phase::head) co_return error_code(asio::error::timed_out);
    if (ec == asio::error::eof) {
      co_return parser.got_some() || buffer.size() > 0 ? error_code(bhttp::error::partial_message)
                                                       : error_code(bhttp::error::end_of_stream);
    }
    if (ec) co_return ec;
  }
}

// Waits for the first bytes of the next request. Returns false when the connection ended
// meanwhile (the client left, the idle limit ran out, or it was closed to make room).
asio::awaitable<bool> awaitRequest(LoopState& loop, Conn& conn, tcp::socket& socket,
                                   beast::flat_buffer& buffer) {
  loop.enter(conn, Phase::idle);
  while (!conn.cold) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadSize), kTuple);
    buffer.commit(n);
    // Bytes that came as the connection was closed to make room are not served.
    if (n > 0) co_return conn.expired != Phase::idle;
    if (conn.expired == Phase::idle || ec != asio::error::operation_aborted || !conn.cold) co_return false;
  }
  buffer.shrink_to_fit();
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
  co_return !ec && conn.expired != Phase::idle;
}

struct Shared {
  RequestHandler handler;
};

asio::awaitable<void> serveConnection(std::shared_ptr<LoopState> loop, tcp::socket socket, std::string peer,
                                      std::shared_ptr<const Shared> shared) {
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
  beast::flat_buffer buffer;
  for (;;) {
    if (buffer.size() == 0 && !co_await awaitRequest(*loop, conn, socket, buffer)) {
      error_code ignored;
      socket.close(ignored);
      co_return;
    }
    loop->enter(conn, Phase::head);
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    error_code readError = co_await readHead(conn, socket, buffer, parser);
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

    auto& message = parser.get();
    if (int refusal = framingRefusal(message)) {
      loop->refusedFramings.add();
      co_await writeErrorAndClose(socket, refusal);
      co_return;
    }
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.versionMajor = message.version() / 10;
    request.versionMinor = message.version() % 10;
    request.remoteAddr = peer;
    int hostLines = 0;
    request.headers.reserve(16);
    for (const auto& field : message) {
      if (equalsIgnoreCase(field.name_string(), "Host")) {
        if (hostLines++ == 0) request.host = std::string(field.value());
        continue;
      }
      request.headers.add(field.name_string(), field.value());
    }
    std::string authority;
    bool targetOk = parseRequestTarget(request.target, request, &authority);
    if (!targetOk || hostLines > 1 || (hostLines == 0 && message.version() >= 11)) {
      co_await writeErrorAndClose(socket, 400);
      co_return;
    }
    if (!authority.empty()) request.host = authority;

    if (parser.chunked()) {
      request.contentLength = -1;
    } else if (auto length = parser.content_length()) {
      request.contentLength = static_cast<std::int64_t>(*length);
    }
    bool expectContinue = message.version() >= 11 && request.contentLength != 0 &&
                          equalsIgnoreCase(request.headers.get("Expect"), "100-continue");
    ClientWatch watch(socket);
    ConnectionWriter writer(socket, buffer, request, message.keep_alive(), watch);
    // The body reads through this frame's socket, buffer and parser, so it lives here too;
    // the request only borrows it.
    ParserBody body(socket, buffer, parser, expectContinue, watch, *loop, conn, writer);
    request.body = &body;
    request.clientGone = [&watch] { return watch.wait(); };

    try {
      co_await shared->handler(request, writer);
    } catch (const std::exception& e) {
      // Stages catch faults themselves; this is the last line, so that one request can
      // never take the process down.
      writeStderr(fmt::format("http: panic serving {}: {}\n", peer, e.what()));
      writer.abandon();
    } catch (...) {
      writeStderr(fmt::format("http: panic serving {}\n", peer));
      writer.abandon();
    }
    if (writer.takenOver()) {
      served.handedOver = writer.runWhenTakenOverConnectionEnds([loop] { loop->closed.add(); });
      co_return;
    }
    if (body.bodyNeverAsked()) writer.requireClose();
    co_await writer.finish();
    if (writer.mustClose()) break;
    if (!body.complete() && !co_await drainBody(body)) break;
  }
  co_await lingeringClose(socket);
}

}  // namespace

// ---- the server -----------------------------------------------------------------------

struct Server::State : std::enable_shared_from_this<Server::State> {
  std::vector<std::shared_ptr<LoopState>> loops;
  std::shared_ptr<const Shared> shared;
  // On the first loop, as is everything below.
  std::vector<tcp::acceptor> listeners;
  std::size_t nextLoop = 0;
  bool stopped = false;
  // Evictions asked of the loops that they have not carried out yet.
  std::atomic<int> evictionsPending{0};

  // Serves `socket` on `target`'s loop, from the thread that runs that loop.
  static void serveOn(const std::shared_ptr<LoopState>& target, tcp::socket socket, std::string peer,
                      std::shared_ptr<const Shared> shared) {
    if (target->stopped) return;
    asio::co_spawn(target->ioc, serveConnection(target, std::move(socket), peer, shared),
                   [peer](std::exception_ptr fault) {
                     if (fault) reportFault("serving " + peer, fault);
                   });
  }

  std::shared_ptr<LoopState> nextTarget() {
    std::shared_ptr<LoopState> target = loops[nextLoop];
    nextLoop = (nextLoop + 1) % loops.size();
    return target;
  }

#ifndef _WIN32
  // Hands an accepted descriptor to the next loop in turn, which serves it from then on.
  void dispatch(net::NativeSocket fd, tcp protocol, std::string peer) {
    std::shared_ptr<LoopState> target = nextTarget();
    // The descriptor is closed with the handler if its loop never runs it (stopped first).
    struct Accepted {
      net::NativeSocket fd;
      explicit Accepted(net::NativeSocket fd) : fd(fd) {}
      Accepted(Accepted&& other) noexcept : fd(std::exchange(other.fd, net::kNoSocket)) {}
      Accepted& operator=(Accepted&&) = delete;
      ~Accepted() {
        if (fd != net::kNoSocket) net::closeSocket(fd);
      }
    };
    auto serve = [target, accepted = Accepted(fd), protocol, peer = std::move(peer),
                  shared = shared]() mutable {
      if (target->stopped) return;
      tcp::socket socket(target->ioc);
      error_code ec;
      socket.assign(protocol, accepted.fd, ec);
      if (ec) return;
      accepted.fd = net::kNoSocket;
      serveOn(target, std::move(socket), std::move(peer), std::move(shared));
    };
    if (&target->ioc == &loops[0]->ioc) {
      serve();
    } else {
      asio::post(target->ioc, std::move(serve));
    }
  }
#endif

  // Makes room when the process has no descriptor left, closing only about as many
  // connections as a new one needs: a few of the oldest idle ones, taken from the loop
  // whose idle connection has waited longest, or while no loop has one idle, of the
  // oldest still in an incomplete head (a client that holds a descriptor with a byte or
  // two must not lock everyone else out until its head limit). Nothing more is asked
  // while the loops have not yet done what was asked, since the descriptors they free
  // are what the next accept waits for. Returns false when there is nothing to close.
  bool makeRoom() {
    if (evictionsPending.load(std::memory_order_acquire) > 0) return true;
    for (Phase kind : {Phase::idle, Phase::head}) {
      std::shared_ptr<LoopState> target;
      Clock::rep targetSince = LoopState::kNoneWaiting;
      for (auto& loop : loops) {
        const Clock::rep since = loop->oldestSlot(kind)->load(std::memory_order_relaxed);
        if (since < targetSince) {
          target = loop;
          targetSince = since;
        }
      }
      if (!target) continue;
      if (&target->ioc == &loops[0]->ioc) {
        target->evictOldest(kind, kEvictPerAccept);
      } else {
        evictionsPending.fetch_add(1, std::memory_order_acq_rel);
        asio::post(target->ioc, [self = shared_from_this(), target, kind] {
          target->evictOldest(kind, kEvictPerAccept);
          self->evictionsPending.fetch_sub(1, std::memory_order_acq_rel);
        });
      }
      return true;
    }
    return false;
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self, std::size_t index) {
    tcp::acceptor& acceptor = self->listeners[index];
    asio::steady_timer pause(acceptor.get_executor());
#ifdef _WIN32
    // Windows has no readiness wait for a listening socket: each connection is accepted
    // through the completion port, straight onto the loop that serves it, since a socket
    // cannot move to another loop's port afterwards.
    while (!self->stopped) {
      std::shared_ptr<LoopState> target = self->nextTarget();
      auto [ec, socket] = co_await acceptor.async_accept(target->ioc, kTuple);
      if (self->stopped || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of sockets: make room and come back soon. Anything else: pause briefly.
        const bool exhausted = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space;
        pause.expires_after(exhausted ? (self->makeRoom() ? 10ms : 100ms) : 5ms);
        co_await pause.async_wait(kTuple);
        continue;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const tcp::endpoint peer = socket.remote_endpoint(ignored);
      asio::post(target->ioc, [target, socket = std::move(socket), peer = net::endpointText(peer),
                               shared = self->shared]() mutable {
        serveOn(target, std::move(socket), std::move(peer), std::move(shared));
      });
    }
#else
    const tcp protocol = acceptor.local_endpoint().protocol();
    while (!self->stopped) {
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      if (self->stopped || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      std::chrono::milliseconds wait{0};
      for (int i = 0; i < kAcceptBatch && wait == 0ms; ++i) {
        net::Accepted accepted = net::acceptOne(acceptor.native_handle());
        if (accepted.outcome == net::Accepted::none) break;
        if (accepted.outcome == net::Accepted::again) continue;
        if (accepted.outcome != net::Accepted::accepted) {
          // Out of descriptors: make room and come back soon, never spinning and never
          // giving up. Anything else: pause briefly and go on.
          wait =
              accepted.outcome == net::Accepted::outOfDescriptors ? (self->makeRoom() ? 10ms : 100ms) : 5ms;
          break;
        }
        self->dispatch(accepted.socket, protocol, std::move(accepted.peer));
      }
      if (wait > 0ms) {
        pause.expires_after(wait);
        co_await pause.async_wait(kTuple);
      }
    }
#endif
  }
};

Server::Server(asio::io_context& ioc, RequestHandler handler, ServerLimits limits)
    : Server(std::vector<asio::io_context*>{&ioc}, std::move(handler), limits) {}

Server::Server(std::vector<asio::io_context*> loops, RequestHandler handler, ServerLimits limits)
    : state_(std::make_shared<State>()) {
  for (auto* ioc : loops) state_->loops.push_back(std::make_shared<LoopState>(*ioc, limits));
  state_->shared = std::make_shared<const Shared>(Shared{std::move(handler)});
}

Server::~Server() { stop(); }

error_code Server::listen(std::int64_t port, std::string& errorText, ListenScope scope) {
  if (port < 0 || port > 65535) {
    errorText = fmt::format("listen tcp: address {}: invalid port", port);
    return make_error_code(boost::system::errc::invalid_argument);
  }
  auto describe = [&](std::string_view op, const error_code& ec) {
    errorText = fmt::format("listen tcp :{}: {}: {}", port, op, net::systemMessage(ec));
    return ec;
  };
  asio::io_context& first = state_->loops[0]->ioc;
  auto& listeners = state_->listeners;
  listeners.clear();

  // Opens, binds and listens one socket; `bindError` tells the address's own trouble
  // (not there) apart from the others.
  auto open = [&](const tcp::endpoint& endpoint, bool dualStack, const char*& failedCall) {
    tcp::acceptor acceptor(first);
    error_code ec;
    failedCall = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(!dualStack), ec);
    if (!ec) net::claimPort(acceptor, ec);
    // Connections are taken until the queue is empty, which must not block.
    if (!ec) acceptor.native_non_blocking(true, ec);
    if (!ec) {
      failedCall = "bind";
      acceptor.bind(endpoint, ec);
    }
    if (!ec) {
      failedCall = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) return std::pair{std::optional<tcp::acceptor>(), ec};
    return std::pair{std::optional<tcp::acceptor>(std::move(acceptor)), ec};
  };

  const char* call = "socket";
  if (scope == ListenScope::everyInterface) {
    // One dual-stack socket where the system allows, else every IPv4 interface.
    auto [v6, ec] =
        open(tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port)), true, call);
    if (!v6 && std::string_view(call) == "socket") {
      std::tie(v6, ec) =
          open(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), false, call);
    }
    if (!v6) return describe(call, ec);
    listeners.push_back(std::move(*v6));
    return {};
  }

  // Loopback only: 127.0.0.1 always, ::1 where the system has it, on the same port.
  for (int attempt = 0;; ++attempt) {
    auto [v4, ec] =
        open(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), false, call);
    if (!v4) return describe(call, ec);
    const unsigned short bound = v4->local_endpoint().port();
    auto [v6, ec6] = open(tcp::endpoint(asio::ip::address_v6::loopback(), bound), false, call);
    if (v6) {
      listeners.push_back(std::move(*v4));
      listeners.push_back(std::move(*v6));
      return {};
    }
    const bool noIpv6 = std::string_view(call) == "socket" ||
                        ec6 == boost::system::errc::address_not_available ||
                        ec6 == asio::error::address_family_not_supported;
    if (noIpv6) {
      listeners.push_back(std::move(*v4));
      return {};
    }
    // A port the system chose for IPv4 may be taken on IPv6: choose again.
    if (port == 0 && ec6 == asio::error::address_in_use && attempt < 16) continue;
    return describe(call, ec6);
  }
}

ServerStats Server::stats() const {
  ServerStats out;
  for (const auto& loop : state_->loops) {
    out.opened += loop->opened.get();
    out.closed += loop->closed.get();
    out.evictedIdle += loop->evictions[0].get();
    out.evictedInHead += loop->evictions[1].get();
    out.headTimeouts += loop->timeouts[slot(Phase::head)].get();
    out.idleTimeouts += loop->timeouts[slot(Phase::idle)].get();
    out.bodyTimeouts += loop->timeouts[slot(Phase::body)].get();
    out.refusedFramings += loop->refusedFramings.get();
  }
  // The loops go on counting while they are read: never fewer open than none.
  out.opened = std::max(out.opened, out.closed);
  return out;
}

unsigned short Server::localPort() const {
  if (state_->listeners.empty()) return 0;
  error_code ec;
  auto ep = state_->listeners.front().local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::start() {
  for (std::size_t i = 0; i < state_->listeners.size(); ++i) {
    asio::co_spawn(state_->loops[0]->ioc, State::acceptLoop(state_, i), [](std::exception_ptr fault) {
      if (fault) reportFault("accepting connections", fault);
    });
  }
}

void Server::stop() {
  state_->stopped = true;
  for (auto& listener : state_->listeners) {
    error_code ignored;
    listener.close(ignored);
  }
  for (auto& loop : state_->loops) {
    auto stopLoop = [loop] {
      loop->stopped = true;
      loop->tick.cancel();
    };
    if (&loop->ioc == &state_->loops[0]->ioc) {
      stopLoop();
    } else {
      asio::post(loop->ioc, stopLoop);
    }
  }
}

}  // namespace platform::http
