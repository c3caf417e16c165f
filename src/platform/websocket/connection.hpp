// A WebSocket message connection over a net::Stream, made for relaying: it passes every
// message on as it came (text is not checked for UTF-8, no extension is spoken, there is
// no size limit), answers pings and closes itself, and enforces only the framing rules.
//
//   // On the connection's executor, one reader and one writer at a time:
//   websocket::ReadResult in = co_await from.readMessage();
//   if (in.failure) { ... in.closeCode tells a peer's close apart ... }
//   if (auto written = co_await to.writeMessage(in.type, in.payload); !written) { ... }
//
// A relay that moves many connections on one loop reads and writes without waiting
// instead (readNow(), writeNow()) and waits with callbacks (whenReadable()), taking a
// coroutine only for what must wait: so an idle connection holds no buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/net/failure.hpp"
#include "platform/net/stream.hpp"
#include "platform/websocket/frame_parser.hpp"

namespace platform::websocket {

// Failures of the WebSocket layer: the handshakes, both ways, and the connection.
enum class Error {
  badHandshake = 1,     // "websocket: bad handshake"
  malformedUrl,         // "malformed ws or wss URL"
  invalidUrl,           // the URL parser's reason
  duplicateHeader,      // "websocket: duplicate header not allowed: <name>"
  noRandomBytes,        // "websocket: no random bytes for the handshake key"
  handshakeFault,       // "websocket: handshake failed: <reason>"
  noConnectionToken,    // "... 'upgrade' token not found in 'Connection' header"
  noUpgradeToken,       // "... 'websocket' token not found in 'Upgrade' header"
  notGet,               // "... request method is not GET"
  unsupportedVersion,   // "websocket: unsupported version: 13 not found in ..."
  missingKey,           // "websocket: not a websocket handshake: 'Sec-WebSocket-Key' ..."
  cannotTakeOver,       // "websocket: the connection cannot be taken over"
  dataBeforeHandshake,  // "websocket: client sent data before handshake is complete"
  badMessageType,       // "websocket: bad write message type"
  writeCanceled,        // "websocket: write: operation canceled"
  invalidControlFrame,  // "websocket: invalid control frame"
  closeSent,            // "websocket: close sent"
  writeTimeout,         // "websocket: write timeout"
  writeFault,           // "websocket: write: <reason>"
  closed,               // closeFailureText(): "websocket: close 1001 (going away): bye"
  protocolViolation,    // "websocket: <violation>"
  readLimit,            // "websocket: read limit exceeded"
  closedConnection,     // "use of closed network connection", after the operation
  relayFault,           // what made a relay of messages between two connections fail
};

const net::FailureCategory& errorCategory() noexcept;
inline boost::system::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

struct ReadResult {
  // kText or kBinary when a message was read.
  int type = 0;
  std::string payload;
  std::optional<net::Failure> failure;
  // Set with the failure when the connection was closed: the peer's close code and
  // reason (kCloseNoStatus for a close frame without a code), or kCloseAbnormal with
  // "unexpected EOF" when the peer went away without a close frame. 0 otherwise.
  int closeCode = 0;
  std::string closeReason;
};

class MessageStream {
 public:
  using Role = websocket::Role;

  // `endpoints` ("127.0.0.1:8080->127.0.0.1:50312", local first) names the connection in
  // the texts of socket failures; it may be empty.
  MessageStream(std::unique_ptr<net::Stream> stream, Role role, std::string endpoints = {});
  ~MessageStream();
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  // ---- Reading and writing without waiting, for a relay that keeps no coroutine while
  // nothing happens. All of it on the connection's executor.

  // What readNow() found.
  struct Incoming {
    enum class Kind : std::uint8_t {
      // A whole data message: `type` (kText or kBinary) and `payload`.
      message,
      // Nothing more to read without waiting: whenReadable() says when to call again.
      idle,
      // A ping, a close frame or a broken rule, which needs an answer written:
      // answerControl(), then readNow() again.
      control,
      // The stream reads only by waiting (TLS): readWaiting(), then readNow() again.
      readWaiting,
      // Reading is over: readFailure() says why.
      failed,
    };
    Kind kind;
    int type = 0;
    // Where the message lies, in a read buffer the thread shares: use it (its bytes may
    // be changed) before anything else reads on this thread, and call keepInput() before
    // the coroutine or handler that read it suspends or returns.
    std::span<char> payload = {};
  };
  // Parses what was read before and reads what has arrived, without waiting, until a
  // message or control frame is complete or nothing more is there. Pongs are dropped.
  // One reader at a time.
  Incoming readNow();
  // Keeps the bytes read past the last message where they outlast the shared buffer.
  void keepInput();
  // The same, and the last message too, so that lastMessage() may be used after waiting.
  // A message that lies in the shared buffer is not copied: the connection takes the
  // buffer, and the thread makes itself another.
  void keepMessage();
  // The message readNow() delivered last, until readNow() is called again.
  Incoming lastMessage() const { return {Incoming::Kind::message, parser_.messageType(), parser_.message()}; }
  // Calls `callback` once readNow() may find something: bytes from the peer, their end,
  // or bytes read before and not used yet (then at once). While it waits, the connection
  // holds nothing but a read of a few bytes (a small message arrives whole in it) and the
  // reader nothing but the callback.
  void whenReadable(net::ReadinessCallback callback);
  // Answers the control frame readNow() found (a pong, or a close frame with the same
  // code); after a close or a broken rule, reading is over.
  boost::asio::awaitable<void> answerControl();
  // Reads once, waiting, for a stream that cannot read without (after Kind::readWaiting).
  boost::asio::awaitable<void> readWaiting();
  // Why reading is over, once it is.
  const ReadResult& readFailure() const { return *readFailure_; }

  // What writeNow() did.
  enum class Written : std::uint8_t {
    done,
    // The rest of the message waits in the connection: finishWrite() sends it, and
    // nothing else may be written before.
    pending,
    // Nothing more can be written: writeFailure() says why.
    failed,
  };
  // Writes one message (types as for writeMessage()) as far as the connection takes it
  // without waiting. A client masks `payload` where it lies. Whatever must wait is
  // copied, so `payload` may go once this returns. One writer at a time.
  Written writeNow(int type, std::span<char> payload);
  // Sends what writeNow() left pending, waiting as needed.
  boost::asio::awaitable<net::Outcome> finishWrite();
  // Why the last writeNow() failed.
  const net::Failure& writeFailure() const { return *lastWriteFailure_; }

  // ---- The same with coroutines.

  // Reads the next whole data message. Pings are answered and pongs dropped on the way;
  // a close frame is answered with the same code, and ends the reading with a failure
  // "websocket: close <code> (<name>): <reason>". A peer breaking the framing rules gets
  // a close frame of status 1002 and the read fails with "websocket: <what it did>".
  // Once a read failed, every later read fails the same way. One reader at a time.
  boost::asio::awaitable<ReadResult> readMessage();

  // Writes one message of type kText or kBinary, or one control frame (kClose, kPing,
  // kPong) of at most 125 bytes. A server sends each message as one frame; a client masks
  // its frames and splits messages into frames of at most 4096 bytes. Once a close frame
  // went out, writes fail with "websocket: close sent"; once a write failed, with that
  // failure. One writer at a time; it may run beside the reader.
  boost::asio::awaitable<net::Outcome> writeMessage(int type, std::string_view payload);

  // Closes the network connection at once, without a close frame; pending and later reads
  // and writes fail.
  void close();

  // Keeps `lifetime` for as long as the connection exists: for a connection taken over
  // from the HTTP server, what waits for its end (the exchange's access lines) runs when
  // this connection goes.
  void holdUntilDestroyed(std::shared_ptr<void> lifetime) { lifetime_ = std::move(lifetime); }

  Role role() const { return role_; }
  // Where the connection's operations run: the reader and the writer must both be
  // coroutines on this executor.
  boost::asio::any_io_executor executor() const { return stream_->executor(); }

 private:
  struct Waiter;
  class WriteLock;

  boost::asio::awaitable<bool> acquireWrite(std::chrono::steady_clock::duration limit);
  void releaseWrite();
  // Appends the frames of `payload` from `offset` on to `out`, masked as they go.
  void appendFrames(ByteBuffer& out, int type, std::span<const char> payload, std::size_t offset) const;
  Written failWrite(net::Failure failure);
  // The reader's own answers (pong, close) with at most a second for waiting and writing.
  boost::asio::awaitable<net::Outcome> writeControlAnswer(int type, std::string_view payload);
  // Handles a control frame; returns true when reading is over (`result` then holds the
  // failure).
  boost::asio::awaitable<bool> handleControl(FrameParser::Event event, ReadResult& result);
  void failRead(const boost::system::error_code& ec);
  static void waitRead(void* connection, bool done, const boost::system::error_code& ec, std::size_t n);
  net::Failure socketFailure(const char* call, const boost::system::error_code& ec) const;
  void failWrites(net::Failure failure);

  // Declared first, so that it goes last, once the stream is closed.
  std::shared_ptr<void> lifetime_;
  std::unique_ptr<net::Stream> stream_;
  Role role_;
  bool closed_ = false;
  bool writing_ = false;
  // The last read took less than it had room for: the socket held no more.
  bool drained_ = false;
  // The control frame readNow() stopped at.
  FrameParser::Event control_ = FrameParser::Event::needMore;
  std::string endpoints_;
  FrameParser parser_;
  // What whenReadable() waits with: the callback, and the read's few bytes.
  net::ReadinessCallback waiting_;
  char waitBuffer_[64];
  // What is left of a message that waits to be written: its frames' bytes, the message's
  // type and size, and whether it waits for the turn to write too (another writer has it).
  struct PendingWrite {
    ByteBuffer bytes;
    int type;
    std::size_t size;
    bool needsTurn;
  };
  std::unique_ptr<PendingWrite> pending_;
  // Writers waiting for their turn, in order.
  Waiter* firstWaiter_ = nullptr;
  Waiter* lastWaiter_ = nullptr;
  // Set once writing is over for good (a close frame sent, a write failed).
  std::unique_ptr<net::Failure> writeFailure_;
  std::unique_ptr<net::Failure> lastWriteFailure_;
  // Set once reading is over; repeated to later readers.
  std::unique_ptr<ReadResult> readFailure_;
};

}  // namespace platform::websocket

template <>
struct boost::system::is_error_code_enum<platform::websocket::Error> : std::true_type {};
