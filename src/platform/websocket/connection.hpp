// A WebSocket message connection over a net::Stream, made for relaying: it passes every
// message on as it came (text is not checked for UTF-8, no extension is spoken, there is
// no size limit), answers pings and closes itself, and enforces only the framing rules.
//
//   // On the connection's executor, one reader and one writer at a time:
//   websocket::ReadResult in = co_await from.readMessage();
//   if (in.failure) { ... in.closeCode tells a peer's close apart ... }
//   if (auto written = co_await to.writeMessage(in.type, in.payload); !written) { ... }
#pragma once

#include <chrono>
#include <memory>
#include <optional>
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

  // Reads the next whole data message. Pings are answered and pongs dropped on the way;
  // a close frame is answered with the same code, and ends the reading with a failure
  // "websocket: close <code> (<name>): <reason>". A peer breaking the framing rules gets
  // a close frame of status 1002 and the read fails with "websocket: <what it did>".
  // Once a read failed, every later read fails the same way. One reader at a time.
  boost::asio::awaitable<ReadResult> readMessage();
  // The same, except that it comes back without a message (type 0, no failure) once it
  // has handled control frames and holds nothing more to parse: a reader that waits with
  // waitReadable() between reads then keeps no read in flight while a peer only pings.
  boost::asio::awaitable<ReadResult> readUntilIdle();

  // Waits until readMessage() has something to work on: bytes from the peer (or its end,
  // or a failure), or bytes read before and not used yet. Meant for a reader that may
  // wait long: while it waits, the connection keeps no read in flight and the reader no
  // frame of readMessage(). It may come back early; readMessage() then waits as usual.
  boost::asio::awaitable<void> waitReadable();

  // Writes one message of type kText or kBinary, or one control frame (kClose, kPing,
  // kPong) of at most 125 bytes. A server sends each message as one frame; a client masks
  // its frames and splits messages into frames of at most 4096 bytes. Once a close frame
  // went out, writes fail with "websocket: close sent"; once a write failed, with that
  // failure. One writer at a time; it may run beside the reader.
  boost::asio::awaitable<net::Outcome> writeMessage(int type, std::string_view payload);
  // The same for a payload the caller has no further use for: a client masks its frames
  // where the bytes lie instead of in a copy, so `payload` may come back changed.
  boost::asio::awaitable<net::Outcome> writeMessageInPlace(int type, std::string& payload);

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

  boost::asio::awaitable<ReadResult> read(bool untilIdle);
  boost::asio::awaitable<bool> acquireWrite(std::chrono::steady_clock::duration limit);
  void releaseWrite();
  // `maskable` is the payload's bytes where a client may mask them.
  boost::asio::awaitable<net::Outcome> write(int type, std::string_view payload, char* maskable);
  boost::asio::awaitable<net::Outcome> writeFrames(int type, std::string_view payload, char* maskable);
  // The reader's own answers (pong, close) with at most a second for waiting and writing.
  boost::asio::awaitable<net::Outcome> writeControlAnswer(int type, std::string_view payload);
  // Handles a control frame or the end of parsing; returns true when reading is over
  // (`result` then holds the failure). Kept apart from readMessage() so that the frame
  // of an idle reader does not hold room for this rarer work.
  boost::asio::awaitable<bool> handleControl(FrameParser::Event event, ReadResult& result);
  net::Failure socketFailure(const char* call, const boost::system::error_code& ec) const;
  void failWrites(net::Failure failure);

  // Declared first, so that it goes last, once the stream is closed.
  std::shared_ptr<void> lifetime_;
  std::unique_ptr<net::Stream> stream_;
  Role role_;
  bool closed_ = false;
  bool writing_ = false;
  std::string endpoints_;
  FrameParser parser_;
  // Writers waiting for their turn, in order.
  Waiter* firstWaiter_ = nullptr;
  Waiter* lastWaiter_ = nullptr;
  // Set once writing is over for good (a close frame sent, a write failed).
  std::unique_ptr<net::Failure> writeFailure_;
  // Set once reading is over; repeated to later readers.
  std::unique_ptr<ReadResult> readFailure_;
};

}  // namespace platform::websocket

template <>
struct boost::system::is_error_code_enum<platform::websocket::Error> : std::true_type {};
