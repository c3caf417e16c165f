// The reading half of the WebSocket framing: a state machine over the bytes a peer
// sends, with no I/O of its own. The caller reads from its connection into the buffer the
// parser names, reports how much arrived, and takes the events that follow:
//
//   FrameParser parser(Role::server);
//   for (;;) {
//     FrameParser::Event event = parser.next();
//     if (event == FrameParser::Event::needMore) {
//       std::span<char> into = parser.readBuffer(scratch);   // scratch: optional, lent
//       std::size_t n = read(socket, into);   // at least one byte, or end of stream
//       parser.commit(n);
//       continue;
//     }
//     ...   // message: parser.message(); ping/pong/close: parser.controlPayload()
//   }
//
// Reads of frame headers and short payloads go into a buffer the caller lends for one
// read (a scratch buffer its thread shares): a message that arrived whole in it is
// delivered where it lies, unmasked in place, without a copy. Only what must outlive the
// read is copied out: the part of a message still under way into the message being
// assembled, and, when keepInput() is called, bytes read but not parsed yet. A long
// payload is read straight into the message being assembled. So a parser between
// messages holds no buffer at all, and a busy one copies little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Bytes on the heap that are never zero-filled: room is made for bytes about to be
// written over.
class ByteBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Room for at least `capacity` bytes, keeping those held.
  void reserve(std::size_t capacity);
  void resize(std::size_t size) { size_ = size; }  // within capacity()
  void append(const char* bytes, std::size_t n);
  // Takes `data`, of `capacity` bytes, the first `size` of them held, in place of its own.
  void adopt(std::unique_ptr<char[]> data, std::size_t capacity, std::size_t size);
  void clear() { size_ = 0; }
  // Gives the memory back.
  void release();

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class FrameParser {
 public:
  enum class Event : std::uint8_t {
    // Read more bytes into readBuffer() and commit() them.
    needMore,
    // A whole data message: messageType() and message().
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

  // Where the next bytes from the peer go; never empty while next() asks for more. With
  // `lent`, reads that may carry several frames go there and the caller may use the
  // buffer for anything else once next() has asked for more again or keepInput() was
  // called; without, the parser reads into a buffer of its own.
  std::span<char> readBuffer(std::span<char> lent = {});
  // Takes `n` bytes just read into readBuffer().
  void commit(std::size_t n);
  // Takes `n` bytes read, while next() asked for more, into a buffer of the caller's that
  // stays as it is until next() asks for more again.
  void takeInput(char* data, std::size_t n);
  // Advances over what was committed and says what happened. After close, violation or
  // readLimit it keeps returning that event.
  Event next();
  // Copies the bytes read but not parsed yet out of the lent buffer, so that the caller
  // may use the buffer for something else before next() has asked for more.
  void keepInput();
  // True when the last message lies in the lent buffer.
  bool messageInLent() const { return inputLent_ && messageInInput_ && messageView_; }
  // Makes the lent buffer its own (`buffer` is it, of `capacity` bytes): what lies in it,
  // the last message among it, stays where it is for as long as the parser needs it.
  void adoptLent(std::unique_ptr<char[]> buffer, std::size_t capacity);
  // Gives back the memory of the last message while no message is under way.
  void releaseIdle();
  // True when next() has something to work on without reading first: bytes already
  // read (the start of the next frame), or the end of parsing.
  bool hasInput() const { return in_ != inEnd_ || state_ == State::done; }

  int messageType() const { return messageType_; }
  // The message of the last Event::message, where it lies: in the lent buffer or in the
  // parser's own. Valid until the next call of next() or readBuffer(), and, when it lies
  // in the lent buffer, for as long as the caller leaves the buffer alone. Its bytes may
  // be changed (masked for sending on, say).
  std::span<char> message() const { return {messageView_, messageSize_}; }
  const std::string& controlPayload() const { return control_; }
  int closeCode() const { return closeCode_; }
  std::string_view closeReason() const;
  // The broken rules' text after Event::violation.
  const std::string& violation() const { return control_; }

 private:
  enum class State : std::uint8_t { header, payload, done };

  // Takes the next frame header from the input once all of it is there. Returns false
  // when more bytes are needed or an event came with the header (then `event` says which:
  // a message that lay whole in the input, or the end of parsing).
  bool takeHeader(Event& event);
  // The texts of the rules a frame starting with bytes `b0` and `b1` breaks, joined by
  // ", ".
  std::string brokenRules(unsigned b0, unsigned b1) const;
  // The frame's payload is complete.
  Event finishFrame();
  // Appends up to `remaining_` bytes of input to the frame's payload.
  void takePayload();
  bool isControl() const { return (opcode_ & 0x8) != 0; }
  void unmask(char* data, std::size_t n);
  Event end(Event event);

  Role role_;
  State state_ = State::header;
  Event final_ = Event::needMore;
  // Whether the last readBuffer() pointed into the message being assembled (else at the
  // input buffer, lent or own), and whether the input lies in the lent buffer.
  bool readIntoMessage_ = false;
  bool inputLent_ = false;
  // Whether the last message lies where it was read, among the input.
  bool messageInInput_ = false;
  // Input not parsed yet: in the lent buffer, or in input_.
  char* in_ = nullptr;
  char* inEnd_ = nullptr;
  ByteBuffer input_;
  // A frame header split over reads.
  unsigned char header_[14] = {};
  std::uint8_t headerFill_ = 0;
  // The frame being read.
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  std::uint8_t maskPos_ = 0;
  unsigned char mask_[4] = {};
  std::uint64_t remaining_ = 0;
  // The data message being assembled: its type, whether its final frame is still to
  // come, its bytes, and the total length its frames declared so far.
  int messageType_ = 0;
  bool inMessage_ = false;
  std::uint64_t declared_ = 0;
  ByteBuffer assembled_;
  // The message delivered last.
  char* messageView_ = nullptr;
  std::size_t messageSize_ = 0;
  // A control frame's payload; once parsing is over by a violation, its text.
  std::string control_;
  int closeCode_ = 0;
};

}  // namespace platform::websocket
