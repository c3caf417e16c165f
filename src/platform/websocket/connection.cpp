#include "platform/websocket/connection.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/awaitable.hpp"
#include "platform/fault.hpp"
#include "platform/random.hpp"

// GCC 12 matches the aligned_alloc inside Asio's coroutine-frame allocator against the
// frame's class operator delete and warns when both are inlined into one coroutine;
// the pair is Asio's own and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::websocket {
namespace {

class ErrorCategory final : public net::FailureCategory {
 public:
  const char* name() const noexcept override { return "gateway.websocket"; }
  net::Wording wording(int value) const noexcept override {
    switch (static_cast<Error>(value)) {
      case Error::badHandshake: return {"websocket: bad handshake"};
      case Error::malformedUrl: return {"malformed ws or wss URL"};
      case Error::invalidUrl: return {"invalid URL", ""};
      case Error::duplicateHeader:
        return {"websocket: duplicate header not allowed", "websocket: duplicate header not allowed: "};
      case Error::noRandomBytes: return {"websocket: no random bytes for the handshake key"};
      case Error::handshakeFault: return {"websocket: handshake failed", "websocket: handshake failed: "};
      case Error::noConnectionToken:
        return {
            "websocket: the client is not using the websocket protocol: "
            "'upgrade' token not found in 'Connection' header"};
      case Error::noUpgradeToken:
        return {
            "websocket: the client is not using the websocket protocol: "
            "'websocket' token not found in 'Upgrade' header"};
      case Error::notGet:
        return {"websocket: the client is not using the websocket protocol: request method is not GET"};
      case Error::unsupportedVersion:
        return {"websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
      case Error::missingKey:
        return {"websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"};
      case Error::cannotTakeOver: return {"websocket: the connection cannot be taken over"};
      case Error::dataBeforeHandshake: return {"websocket: client sent data before handshake is complete"};
      case Error::badMessageType: return {"websocket: bad write message type"};
      case Error::writeCanceled: return {"websocket: write: operation canceled"};
      case Error::invalidControlFrame: return {"websocket: invalid control frame"};
      case Error::closeSent: return {"websocket: close sent"};
      case Error::writeTimeout: return {"websocket: write timeout"};
      case Error::writeFault: return {"websocket: write failed", "websocket: write: "};
      // The detail is the whole text closeFailureText() made of the code and reason.
      case Error::closed: return {"websocket: close", ""};
      case Error::protocolViolation: return {"websocket: protocol violation", "websocket: "};
      case Error::readLimit: return {"websocket: read limit exceeded"};
      case Error::closedConnection: return {"use of closed network connection"};
      case Error::relayFault: return {"websocket: the relay failed", ""};
    }
    return {"websocket failure"};
  }
};

}  // namespace

const net::FailureCategory& errorCategory() noexcept {
  static const ErrorCategory category;
  return category;
}

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A client splits messages into frames of this many payload bytes at most.
constexpr std::size_t kClientFramePayload = 4096;
// Up to this many frames go out in one gathered write: a header and a payload each, 64
// pieces, as many as one system call takes.
constexpr std::size_t kGatheredFrames = 32;
// The longest frame header: 2 bytes, 8 of length, 4 of mask.
constexpr std::size_t kMaxHeader = 14;
// The reader's own answers (pong, close) wait and write for this long at most.
constexpr auto kControlAnswerLimit = std::chrono::seconds(1);
// The read buffer that the connections of a thread share, and how many reads one call
// of readNow() makes at most, so that a peer that never stops sending cannot keep its
// loop from the others.
constexpr std::size_t kSharedReadBuffer = 128 * 1024;
constexpr int kReadsPerCall = 8;

bool isDataType(int type) { return type == kText || type == kBinary; }
bool isControlType(int type) { return type == kClose || type == kPing || type == kPong; }

// Allocated when first used, so that threads that never read a WebSocket pay nothing,
// and again after a connection took it.
thread_local std::unique_ptr<char[]> sharedBuffer;

std::span<char> sharedReadBuffer() {
  if (!sharedBuffer) sharedBuffer.reset(new char[kSharedReadBuffer]);
  return {sharedBuffer.get(), kSharedReadBuffer};
}

// Writes a frame header at `out`; returns its length.
std::size_t putHeader(char* out, bool fin, int opcode, std::size_t length, const unsigned char* mask) {
  std::size_t n = 0;
  out[n++] = static_cast<char>((fin ? 0x80 : 0) | opcode);
  const unsigned char maskBit = mask ? 0x80 : 0;
  if (length <= 125) {
    out[n++] = static_cast<char>(maskBit | length);
  } else if (length <= 0xffff) {
    out[n++] = static_cast<char>(maskBit | 126);
    out[n++] = static_cast<char>(length >> 8);
    out[n++] = static_cast<char>(length & 0xff);
  } else {
    out[n++] = static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[n++] = static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xff);
    }
  }
  if (mask) {
    std::memcpy(out + n, mask, 4);
    n += 4;
  }
  return n;
}

// Fills `out` with mask keys. Keys are served from a pool per thread, refilled from the
// system's generator a kilobyte at a time: each refill costs a system call, which small
// messages would otherwise pay once per frame.
void randomMaskKeys(unsigned char* out, std::size_t size) {
  constexpr std::size_t kPool = 1024;
  thread_local unsigned char pool[kPool];
  thread_local std::size_t left = 0;
  while (size > 0) {
    if (left == 0) {
      if (!systemRandomBytes(pool, kPool)) {
        // The system's generator should not fail; if it does, keys that merely vary
        // still keep the frames' bytes from being chosen by the sender.
        thread_local std::uint32_t fallback =
            static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
        for (std::size_t i = 0; i < kPool; i += 4) {
          fallback = fallback * 1664525u + 1013904223u;
          std::memcpy(pool + i, &fallback, 4);
        }
      }
      left = kPool;
    }
    const std::size_t n = std::min(size, left);
    std::memcpy(out, pool + (kPool - left), n);
    // A key is used once.
    std::memset(pool + (kPool - left), 0, n);
    left -= n;
    out += n;
    size -= n;
  }
}

// The frames of one gathered write: their headers, and pieces that alternate headers
// with payloads lying where the caller keeps them.
struct Batch {
  // Only the pieces in use are made: a small message costs no clearing of them all.
  Batch() {}
  char heads[kGatheredFrames][kMaxHeader];
  union {
    asio::const_buffer pieces[2 * kGatheredFrames];
  };
  std::size_t count = 0;
  std::size_t bytes = 0;

  void add(const char* head, std::size_t headSize, const char* payload, std::size_t size) {
    new (&pieces[count++]) asio::const_buffer(head, headSize);
    new (&pieces[count++]) asio::const_buffer(payload, size);
    bytes += headSize + size;
  }
  std::span<const asio::const_buffer> all() const { return {pieces, count}; }
};

}  // namespace

// A writer waiting for its turn. It lives in the waiting coroutine's frame; the writer
// that finishes hands the turn over by setting `granted` and waking the timer, so the
// turn passes in order without the flag ever dropping in between.
struct MessageStream::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  Waiter* next = nullptr;
  bool granted = false;
};

// Gives the turn to write back when it goes out of scope.
class MessageStream::WriteLock {
 public:
  explicit WriteLock(MessageStream& connection) : connection_(connection) {}
  ~WriteLock() { connection_.releaseWrite(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  MessageStream& connection_;
};

MessageStream::MessageStream(std::unique_ptr<net::Stream> stream, Role role, std::string endpoints)
    : stream_(std::move(stream)), role_(role), endpoints_(std::move(endpoints)), parser_(role) {}

MessageStream::~MessageStream() = default;

void MessageStream::close() {
  closed_ = true;
  stream_->close();
}

net::Failure MessageStream::socketFailure(const char* call, const error_code& ec) const {
  std::string operation = std::string(call) + " tcp";
  if (!endpoints_.empty()) operation += " " + endpoints_;
  // Our own close() aborts what is pending and leaves a closed descriptor behind; neither
  // is the system's verdict on the peer.
  if (closed_) return net::Failure{Error::closedConnection, std::move(operation)};
  return net::syscallFailure(operation, call, ec);
}

void MessageStream::failWrites(net::Failure failure) {
  if (!writeFailure_) writeFailure_ = std::make_unique<net::Failure>(std::move(failure));
}

asio::awaitable<bool> MessageStream::acquireWrite(Clock::duration limit) {
  if (!writing_) {
    writing_ = true;
    co_return true;
  }
  Waiter waiter(stream_->executor());
  if (limit == Clock::duration::max()) {
    waiter.timer.expires_at(Clock::time_point::max());
  } else {
    waiter.timer.expires_after(limit);
  }
  (lastWaiter_ ? lastWaiter_->next : firstWaiter_) = &waiter;
  lastWaiter_ = &waiter;
  // Woken by the turn, the limit, or cancellation of the waiting coroutine; only
  // `granted` says which, since a turn may be handed over after the timer already fired.
  co_await waiter.timer.async_wait(kTuple);
  if (waiter.granted) co_return true;
  Waiter** link = &firstWaiter_;
  Waiter* previous = nullptr;
  while (*link != &waiter) {
    previous = *link;
    link = &(*link)->next;
  }
  *link = waiter.next;
  if (lastWaiter_ == &waiter) lastWaiter_ = previous;
  co_return false;
}

void MessageStream::releaseWrite() {
  if (Waiter* next = firstWaiter_) {
    firstWaiter_ = next->next;
    if (!firstWaiter_) lastWaiter_ = nullptr;
    next->granted = true;
    next->timer.cancel();
    return;
  }
  writing_ = false;
}

MessageStream::Written MessageStream::failWrite(net::Failure failure) {
  lastWriteFailure_ = std::make_unique<net::Failure>(std::move(failure));
  return Written::failed;
}

void MessageStream::appendFrames(ByteBuffer& out, int type, std::span<const char> payload,
                                 std::size_t offset) const {
  char head[kMaxHeader];
  if (role_ == Role::server) {
    const std::size_t headSize = putHeader(head, true, type, payload.size(), nullptr);
    out.append(head, headSize);
    out.append(payload.data(), payload.size());
    return;
  }
  bool first = offset == 0;
  while (first || offset < payload.size()) {
    const std::size_t n = std::min(payload.size() - offset, kClientFramePayload);
    unsigned char key[4];
    randomMaskKeys(key, sizeof key);
    const std::size_t headSize =
        putHeader(head, offset + n == payload.size(), first ? type : kContinuation, n, key);
    out.append(head, headSize);
    const std::size_t at = out.size();
    out.append(payload.data() + offset, n);
    applyMask(out.data() + at, n, key);
    offset += n;
    first = false;
  }
}

MessageStream::Written MessageStream::writeNow(int type, std::span<char> payload) {
  if (!isDataType(type) && !isControlType(type)) return failWrite(net::Failure{Error::badMessageType});
  if (writing_) {
    // The reader's answer to a control frame holds the turn: the message waits whole,
    // and whether it may go at all is decided once the turn comes (finishWrite()).
    pending_ = std::make_unique<PendingWrite>(PendingWrite{{}, type, payload.size(), true});
    pending_->bytes.reserve(payload.size() + kMaxHeader * (payload.size() / kClientFramePayload + 1));
    appendFrames(pending_->bytes, type, payload, 0);
    return Written::pending;
  }
  if (writeFailure_) return failWrite(*writeFailure_);
  if (isControlType(type) && payload.size() > kMaxControlPayload) {
    return failWrite(net::Failure{Error::invalidControlFrame});
  }
  writing_ = true;
  std::size_t offset = 0;
  bool first = true;
  while (first || offset < payload.size()) {
    // A server sends the message as one frame; a client in frames of at most
    // kClientFramePayload bytes, each masked with a key of its own where its bytes lie,
    // kGatheredFrames of them to a write.
    Batch batch;
    if (role_ == Role::server) {
      const std::size_t headSize = putHeader(batch.heads[0], true, type, payload.size(), nullptr);
      batch.add(batch.heads[0], headSize, payload.data(), payload.size());
      offset = payload.size();
    } else {
      const std::size_t frames = std::min(
          kGatheredFrames, std::max<std::size_t>(
                               1, (payload.size() - offset + kClientFramePayload - 1) / kClientFramePayload));
      unsigned char keys[4 * kGatheredFrames];
      randomMaskKeys(keys, 4 * frames);
      for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t n = std::min(payload.size() - offset, kClientFramePayload);
        const bool fin = offset + n == payload.size();
        const std::size_t headSize =
            putHeader(batch.heads[i], fin, first ? type : kContinuation, n, keys + 4 * i);
        applyMask(payload.data() + offset, n, keys + 4 * i);
        batch.add(batch.heads[i], headSize, payload.data() + offset, n);
        offset += n;
        first = false;
      }
    }
    first = false;
    auto [ec, written] = stream_->writeNow(batch.all());
    if (ec && (ec == asio::error::would_block || ec == asio::error::try_again ||
               ec == asio::error::operation_not_supported)) {
      ec = {};
      written = 0;
    }
    if (ec) {
      net::Failure failure = socketFailure("write", ec);
      failWrites(failure);
      releaseWrite();
      return failWrite(std::move(failure));
    }
    if (written < batch.bytes) {
      // The rest waits, framed, in pending_; the turn stays with it.
      pending_ = std::make_unique<PendingWrite>(PendingWrite{{}, type, payload.size(), false});
      ByteBuffer& rest = pending_->bytes;
      rest.reserve(batch.bytes - written + (payload.size() - offset) +
                   kMaxHeader * ((payload.size() - offset) / kClientFramePayload + 1));
      for (std::size_t i = 0; i < batch.count; ++i) {
        const asio::const_buffer& piece = batch.pieces[i];
        if (written >= piece.size()) {
          written -= piece.size();
          continue;
        }
        rest.append(static_cast<const char*>(piece.data()) + written, piece.size() - written);
        written = 0;
      }
      if (offset < payload.size()) appendFrames(rest, type, payload, offset);
      return Written::pending;
    }
  }
  releaseWrite();
  if (type == kClose) failWrites(net::Failure{Error::closeSent});
  return Written::done;
}

asio::awaitable<net::Outcome> MessageStream::finishWrite() {
  // Cancellation comes back as a failed write, not as an exception out of a later await.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  net::Outcome written;
  // Ours until written, whatever happens meanwhile.
  const std::unique_ptr<PendingWrite> pending = std::move(pending_);
  if (pending->needsTurn && !co_await acquireWrite(Clock::duration::max())) {
    written = net::Failure{Error::writeCanceled};
  } else {
    WriteLock lock(*this);
    if (pending->needsTurn && writeFailure_) {
      written = *writeFailure_;
    } else if (pending->needsTurn && isControlType(pending->type) && pending->size > kMaxControlPayload) {
      written = net::Failure{Error::invalidControlFrame};
    } else if (error_code ec = co_await stream_->writeAll(
                   std::string_view(pending->bytes.data(), pending->bytes.size()))) {
      net::Failure failure = socketFailure("write", ec);
      failWrites(failure);
      written = std::move(failure);
    } else if (pending->type == kClose) {
      failWrites(net::Failure{Error::closeSent});
    }
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return written;
}

asio::awaitable<net::Outcome> MessageStream::writeMessage(int type, std::string_view payload) {
  // A client masks its frames where the payload lies: here, in a copy of the caller's.
  std::string copy;
  std::span<char> bytes(const_cast<char*>(payload.data()), payload.size());
  if (role_ == Role::client) {
    copy.assign(payload);
    bytes = std::span<char>(copy.data(), copy.size());
  }
  switch (writeNow(type, bytes)) {
    case Written::done: co_return net::Outcome();
    case Written::failed: co_return writeFailure();
    case Written::pending: break;
  }
  co_return co_await finishWrite();
}

asio::awaitable<net::Outcome> MessageStream::writeControlAnswer(int type, std::string_view payload) {
  const Clock::time_point deadline = Clock::now() + kControlAnswerLimit;
  if (writeFailure_) co_return net::Outcome();
  // A writer busy for longer than the limit (a large message to a slow peer) means no
  // answer this time; the peer may ask again.
  if (!co_await acquireWrite(kControlAnswerLimit)) co_return net::Outcome();
  WriteLock lock(*this);
  if (writeFailure_) co_return net::Outcome();

  char head[kMaxHeader];
  unsigned char key[4];
  if (role_ == Role::client) randomMaskKeys(key, sizeof key);
  std::string frame(head, putHeader(head, true, type, payload.size(), role_ == Role::client ? key : nullptr));
  const std::size_t at = frame.size();
  frame.append(payload);
  if (role_ == Role::client) applyMask(frame.data() + at, payload.size(), key);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto [order, thrown, ec, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, stream_->writeAll(frame), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !timerError) {
    // Part of the frame may have gone out: nothing more may follow it on the wire. The
    // peer that stopped reading is not a reason for the reader to stop.
    failWrites(net::Failure{Error::writeTimeout});
    co_return net::Outcome();
  }
  if (thrown) {
    // The write's own task failed (memory ran out): writing is over as after a failed write.
    net::Failure failure{Error::writeFault, {}, nullptr, faultText(thrown)};
    failWrites(failure);
    co_return std::move(failure);
  }
  if (ec) {
    net::Failure failure = socketFailure("write", ec);
    failWrites(failure);
    co_return std::move(failure);
  }
  if (type == kClose) failWrites(net::Failure{Error::closeSent});
  co_return net::Outcome();
}

void MessageStream::failRead(const error_code& ec) {
  auto result = std::make_unique<ReadResult>();
  if (ec == asio::error::eof) {
    result->failure =
        net::Failure{Error::closed, {}, nullptr, closeFailureText(kCloseAbnormal, "unexpected EOF")};
    result->closeCode = kCloseAbnormal;
    result->closeReason = "unexpected EOF";
  } else {
    result->failure = socketFailure("read", ec);
  }
  readFailure_ = std::move(result);
}

MessageStream::Incoming MessageStream::readNow() {
  if (readFailure_) return {Incoming::Kind::failed};
  for (int reads = 0;;) {
    const FrameParser::Event event = parser_.next();
    if (event == FrameParser::Event::message) {
      return {Incoming::Kind::message, parser_.messageType(), parser_.message()};
    }
    if (event == FrameParser::Event::pong) continue;
    if (event != FrameParser::Event::needMore) {
      control_ = event;
      return {Incoming::Kind::control};
    }
    if (closed_) {
      // As a read of the closed descriptor would.
      failRead(asio::error::bad_descriptor);
      return {Incoming::Kind::failed};
    }
    // After a read that left room, the socket is taken to be empty: whenReadable() finds
    // out for sure, and a read that would only find nothing is saved.
    if (drained_ || reads == kReadsPerCall) {
      drained_ = false;
      parser_.releaseIdle();
      return {Incoming::Kind::idle};
    }
    const std::span<char> into = parser_.readBuffer(sharedReadBuffer());
    auto [ec, n] = stream_->readNow(into);
    if (ec) {
      parser_.commit(0);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        parser_.releaseIdle();
        return {Incoming::Kind::idle};
      }
      if (ec == asio::error::operation_not_supported) return {Incoming::Kind::readWaiting};
      failRead(ec);
      return {Incoming::Kind::failed};
    }
    parser_.commit(n);
    ++reads;
    drained_ = n < into.size();
  }
}

void MessageStream::keepInput() { parser_.keepInput(); }

void MessageStream::keepMessage() {
  if (parser_.messageInLent()) {
    parser_.adoptLent(std::move(sharedBuffer), kSharedReadBuffer);
  } else {
    parser_.keepInput();
  }
}

void MessageStream::whenReadable(net::ReadinessCallback callback) {
  // Bytes kept from an earlier read, or the end of reading, need no wait.
  if (readFailure_ || parser_.hasInput()) {
    asio::post(stream_->executor(), net::ReadinessHandler(callback));
    return;
  }
  waiting_ = callback;
  stream_->readWhenReadable(waitBuffer_, {&MessageStream::waitRead, this});
}

void MessageStream::waitRead(void* connection, bool done, const error_code& ec, std::size_t n) {
  MessageStream& self = *static_cast<MessageStream*>(connection);
  const net::ReadinessCallback callback = std::exchange(self.waiting_, {});
  if (done && n > 0) {
    self.parser_.takeInput(self.waitBuffer_, n);
    self.drained_ = n < sizeof self.waitBuffer_;
  } else if (done && ec && ec != asio::error::operation_not_supported) {
    self.failRead(ec);
  }
  callback.call(callback.context, done);
}

asio::awaitable<void> MessageStream::answerControl() {
  parser_.keepInput();
  ReadResult result;
  if (co_await handleControl(control_, result))
    readFailure_ = std::make_unique<ReadResult>(std::move(result));
}

asio::awaitable<void> MessageStream::readWaiting() {
  parser_.keepInput();
  auto [ec, n] = co_await stream_->readSome(parser_.readBuffer());
  parser_.commit(n);
  if (ec) failRead(ec);
}

asio::awaitable<ReadResult> MessageStream::readMessage() {
  if (readFailure_) co_return *readFailure_;
  // Cancellation comes back as a failed read, not as an exception out of a later await.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  ReadResult result;
  for (bool reading = true; reading;) {
    const Incoming in = readNow();
    switch (in.kind) {
      case Incoming::Kind::message:
        result.type = in.type;
        result.payload.assign(in.payload.data(), in.payload.size());
        reading = false;
        break;
      case Incoming::Kind::failed:
        result = *readFailure_;
        reading = false;
        break;
      case Incoming::Kind::control: co_await answerControl(); break;
      case Incoming::Kind::readWaiting: co_await readWaiting(); break;
      case Incoming::Kind::idle:
        if (auto [ec] = co_await stream_->waitReadable(); ec) failRead(ec);
        break;
    }
  }
  // The caller may wait before it reads again: nothing may stay in the shared buffer.
  parser_.keepInput();
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return result;
}

asio::awaitable<bool> MessageStream::handleControl(FrameParser::Event event, ReadResult& result) {
  switch (event) {
    case FrameParser::Event::ping:
      if (auto answered = co_await writeControlAnswer(kPong, parser_.controlPayload()); !answered) {
        result.failure = answered.error();
        co_return true;
      }
      co_return false;
    case FrameParser::Event::close: {
      result.closeCode = parser_.closeCode();
      result.closeReason = std::string(parser_.closeReason());
      const std::string answer = formatCloseMessage(result.closeCode, "");
      co_await writeControlAnswer(kClose, answer);
      result.failure =
          net::Failure{Error::closed, {}, nullptr, closeFailureText(result.closeCode, result.closeReason)};
      co_return true;
    }
    case FrameParser::Event::violation: {
      std::string payload = formatCloseMessage(kCloseProtocolError, parser_.violation());
      if (payload.size() > kMaxControlPayload) payload.resize(kMaxControlPayload);
      co_await writeControlAnswer(kClose, payload);
      result.failure = net::Failure{Error::protocolViolation, {}, nullptr, parser_.violation()};
      co_return true;
    }
    default: result.failure = net::Failure{Error::readLimit}; co_return true;
  }
}

}  // namespace platform::websocket
