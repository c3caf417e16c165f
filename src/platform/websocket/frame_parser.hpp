// The reading half of the WebSocket framing: a state machine over the bytes a peer
// sends, with no I/O of its own. The caller reads from its connection into the buffer the
// parser names, reports how much arrived, and takes the events that follow:
//
//   FrameParser parser(Role::server);
//   for (;;) {
//     FrameParser::Event event = parser.next();
//     if (event == FrameParser::Event::needMore) {
//       std::span<char> into = parser.readBuffer();
//       std::size_t n = read(socket, into);   // at least one byte, or end of stream
//       parser.commit(n);
//       continue;
//     }
//     ...   // message: parser.takeMessage(); ping/pong/close: parser.controlPayload()
//   }
//
// Frame headers are collected in a small buffer that also takes in what follows them, so
// that a small frame arrives in one read; longer payloads are read straight into the
// message being assembled, so an idle parser holds no payload memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::websocket {

// Message and frame types as they appear on the wire.
enum : int { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Close status codes given a meaning of their own.
enum : int {
  kCloseNormal = 1000,
  kCloseGoingAway = 1001,
  kCloseProtocolError = 1002,
  kCloseNoStatus = 1005,
  kCloseAbnormal = 1006,
};

// The largest payload a control frame may carry.
inline constexpr std::size_t kMaxControlPayload = 125;

// Which end of the connection we are. A server receives masked frames and sends them
// unmasked; a client the other way round.
enum class Role { server, client };

// The text of a close failure: "websocket: close 1001 (going away): bye". Codes without a
// name have no parenthesis, an empty reason no ": ...".
std::string closeFailureText(int code, std::string_view reason);

// The payload of a close frame carrying `code` and `reason`; empty for kCloseNoStatus,
// which may not appear on the wire.
std::string formatCloseMessage(int code, std::string_view reason);

// XORs `n` bytes at `data` with the masking `key`, starting at key byte `phase` (0 to 3).
// Masking and unmasking are the same operation.
void applyMask(char* data, std::size_t n, const unsigned char key[4], std::size_t phase = 0);

// True for close codes a peer may send.
bool isValidReceivedCloseCode(int code);

class FrameParser {
 public:
  enum class Event {
    // Read more bytes into readBuffer() and commit() them.
    needMore,
    // A whole data message: messageType() and takeMessage().
    message,
    // Control frames: the payload is controlPayload() until the next call of next().
    ping,
    pong,
    // A valid close frame: closeCode() and closeReason(). Parsing is over.
    close,
    // The peer broke the protocol: violation() holds the text ("bad MASK", or several
    // joined by ", "). Parsing is over.
    violation,
    // A frame declared a length the message cannot hold. Parsing is over.
    readLimit,
  };

  explicit FrameParser(Role role) : role_(role) {}

  // Where the next bytes from the peer go; never empty while next() asks for more.
  std::span<char> readBuffer();
  // Takes `n` bytes just read into readBuffer().
  void commit(std::size_t n);
  // Advances over what was committed and says what happened. After close, violation or
  // readLimit it keeps returning that event.
  Event next();
  // True when next() has something to work on without reading first: bytes already
  // read (the start of the next frame), a frame under way, or the end of parsing.
  bool hasInput() const { return state_ != State::header || headerFill_ > 0; }

  int messageType() const { return messageType_; }
  std::string takeMessage();
  const std::string& controlPayload() const { return control_; }
  int closeCode() const { return closeCode_; }
  std::string_view closeReason() const;
  const std::string& violation() const { return violation_; }

 private:
  enum class State { header, payload, done };

  // Takes the frame header from header_ once all of it is there. Returns false when more
  // bytes are needed or parsing ended (then `event` says how).
  bool takeHeader(Event& event);
  // The frame's payload is complete.
  Event finishFrame();
  bool isControl() const { return (opcode_ & 0x8) != 0; }
  std::string& target() { return isControl() ? control_ : message_; }
  void unmask(char* data, std::size_t n);
  Event end(Event event);

  Role role_;
  State state_ = State::header;
  Event final_ = Event::needMore;
  // Bytes of the next frame header and possibly what follows it in the stream: room for
  // the largest header (14 bytes) and the payload of a typical small message.
  unsigned char header_[128] = {};
  std::uint8_t headerFill_ = 0;
  // The frame being read.
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  std::uint8_t maskPos_ = 0;
  unsigned char mask_[4] = {};
  std::uint64_t remaining_ = 0;
  // Bytes of target() that hold payload; target() may be longer while a read is open.
  std::size_t filled_ = 0;
  // The data message being assembled: its type, whether its final frame is still to
  // come, its bytes, and the total length its frames declared so far.
  int messageType_ = 0;
  bool inMessage_ = false;
  std::uint64_t declared_ = 0;
  std::string message_;
  std::string control_;
  int closeCode_ = 0;
  std::string violation_;
};

}  // namespace platform::websocket
