#include "platform/websocket/frame_parser.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/text/text.hpp"

namespace platform::websocket {
namespace {

// A payload is assembled in windows that grow with what has arrived, so a frame that
// declares a huge length costs memory only as its bytes come in.
constexpr std::size_t kMinWindow = 64 * 1024;
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int64_t>::max();
// Payload bytes still to come beyond this many are read straight into the message;
// fewer are read with what follows them, into the input buffer, and copied.
constexpr std::uint64_t kDirectRead = 4096;
// The parser's own input buffer, for readers that lend none.
constexpr std::size_t kOwnRead = 4096;

// Room to make for a payload of which `remaining` bytes are still to come, `held` bytes
// of its message being there already.
std::size_t window(std::uint64_t remaining, std::size_t held) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(remaining, std::max(kMinWindow, held)));
}

std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return {};
  }
}

}  // namespace

std::string closeFailureText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (std::string_view name = closeCodeName(code); !name.empty()) {
    text.append(" (").append(name).append(")");
  }
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

std::string formatCloseMessage(int code, std::string_view reason) {
  if (code == kCloseNoStatus) return {};
  std::string payload;
  payload.reserve(2 + reason.size());
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  return payload;
}

void applyMask(char* data, std::size_t n, const unsigned char key[4], std::size_t phase) {
  // The key repeats every four bytes; laid out from the current position it masks 16
  // bytes at a time, four such pieces to a step (a vector type that every compiler of
  // the project maps onto the target's 16-byte registers).
  typedef std::uint64_t Wide __attribute__((vector_size(16)));
  unsigned char key8[8];
  for (std::size_t i = 0; i < 8; ++i) key8[i] = key[(phase + i) & 3];
  std::uint64_t word;
  std::memcpy(&word, key8, 8);
  const Wide wide = {word, word};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    Wide a, b, c, d;
    std::memcpy(&a, data + i, 16);
    std::memcpy(&b, data + i + 16, 16);
    std::memcpy(&c, data + i + 32, 16);
    std::memcpy(&d, data + i + 48, 16);
    a ^= wide;
    b ^= wide;
    c ^= wide;
    d ^= wide;
    std::memcpy(data + i, &a, 16);
    std::memcpy(data + i + 16, &b, 16);
    std::memcpy(data + i + 32, &c, 16);
    std::memcpy(data + i + 48, &d, 16);
  }
  for (; i + 16 <= n; i += 16) {
    Wide v;
    std::memcpy(&v, data + i, 16);
    v ^= wide;
    std::memcpy(data + i, &v, 16);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= word;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key8[i & 7]);
}

bool isValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

void ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Growing by at least half keeps a message assembled from many small frames linear.
  capacity = std::max(capacity, capacity_ + capacity_ / 2);
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

void ByteBuffer::append(const char* bytes, std::size_t n) {
  if (n == 0) return;
  reserve(size_ + n);
  std::memcpy(data_.get() + size_, bytes, n);
  size_ += n;
}

void ByteBuffer::adopt(std::unique_ptr<char[]> data, std::size_t capacity, std::size_t size) {
  data_ = std::move(data);
  capacity_ = capacity;
  size_ = size;
}

void ByteBuffer::release() {
  data_.reset();
  size_ = capacity_ = 0;
}

std::span<char> FrameParser::readBuffer(std::span<char> lent) {
  // next() asked for more: every byte read before has been taken.
  messageView_ = nullptr;
  messageSize_ = 0;
  readIntoMessage_ = state_ == State::payload && !isControl() && remaining_ > kDirectRead;
  if (readIntoMessage_) {
    if (assembled_.size() == assembled_.capacity()) {
      assembled_.reserve(assembled_.size() + window(remaining_, assembled_.size()));
    }
    // The read ends at the frame's end at the latest: what follows begins in a buffer
    // of its own again.
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(assembled_.capacity() - assembled_.size(), remaining_));
    in_ = inEnd_ = nullptr;
    return {assembled_.data() + assembled_.size(), room};
  }
  inputLent_ = !lent.empty();
  if (inputLent_) {
    input_.release();
    in_ = inEnd_ = lent.data();
    return lent;
  }
  input_.clear();
  input_.reserve(kOwnRead);
  in_ = inEnd_ = input_.data();
  return {input_.data(), input_.capacity()};
}

void FrameParser::commit(std::size_t n) {
  if (readIntoMessage_) {
    unmask(assembled_.data() + assembled_.size(), n);
    assembled_.resize(assembled_.size() + n);
    remaining_ -= n;
    return;
  }
  inEnd_ = in_ + n;
}

void FrameParser::takeInput(char* data, std::size_t n) {
  messageView_ = nullptr;
  messageSize_ = 0;
  readIntoMessage_ = false;
  inputLent_ = false;
  in_ = data;
  inEnd_ = data + n;
}

FrameParser::Event FrameParser::next() {
  if (state_ == State::done) return final_;
  messageView_ = nullptr;
  messageSize_ = 0;
  // The payload of the last control event has been seen by now; hold no memory for it.
  if (state_ == State::header && !control_.empty()) std::string().swap(control_);
  for (;;) {
    if (state_ == State::header) {
      Event event;
      if (!takeHeader(event)) return event;
    }
    takePayload();
    if (remaining_ > 0) return Event::needMore;
    Event event = finishFrame();
    if (event != Event::needMore) return event;
  }
}

void FrameParser::keepInput() {
  if (!inputLent_) return;
  inputLent_ = false;
  const std::size_t n = static_cast<std::size_t>(inEnd_ - in_);
  input_.clear();
  if (n == 0) {
    in_ = inEnd_ = nullptr;
    return;
  }
  input_.append(in_, n);
  in_ = input_.data();
  inEnd_ = in_ + n;
}

void FrameParser::adoptLent(std::unique_ptr<char[]> buffer, std::size_t capacity) {
  if (!inputLent_) return;
  inputLent_ = false;
  char* base = buffer.get();
  input_.adopt(std::move(buffer), capacity, static_cast<std::size_t>(inEnd_ - base));
}

void FrameParser::releaseIdle() {
  if (!inMessage_) assembled_.release();
  if (in_ == inEnd_ && !inputLent_) {
    input_.release();
    in_ = inEnd_ = nullptr;
  }
}

std::string FrameParser::brokenRules(unsigned b0, unsigned b1) const {
  const bool fin = (b0 & 0x80) != 0;
  const unsigned opcode = b0 & 0x0f;
  std::string problems;
  auto problem = [&problems](std::string_view text) {
    if (!problems.empty()) problems.append(", ");
    problems.append(text);
  };
  if (unsigned rsv = b0 & 0x70) {
    char text[40];
    std::snprintf(text, sizeof text, "unexpected reserved bits 0x%x", rsv);
    problem(text);
  }
  switch (opcode) {
    case kClose:
    case kPing:
    case kPong:
      if ((b1 & 0x7f) > kMaxControlPayload) problem("control frame length > 125");
      if (!fin) problem("control frame not final");
      break;
    case kText:
    case kBinary:
      if (inMessage_) problem("message start before final message frame");
      break;
    case kContinuation:
      if (!inMessage_) problem("continuation after final message frame");
      break;
    default: problem("unknown opcode " + std::to_string(opcode));
  }
  if (((b1 & 0x80) != 0) != (role_ == Role::server)) problem("bad MASK");
  return problems;
}

bool FrameParser::takeHeader(Event& event) {
  event = Event::needMore;
  const std::size_t avail = static_cast<std::size_t>(inEnd_ - in_);
  // A header split over reads is collected in header_; one that lies whole in the input
  // is read there.
  auto keepPart = [&] {
    if (avail > 0) std::memcpy(header_ + headerFill_, in_, avail);
    headerFill_ = static_cast<std::uint8_t>(headerFill_ + avail);
    in_ = inEnd_;
    return false;
  };
  if (headerFill_ + avail < 2) return keepPart();
  auto byte = [&](std::size_t i) -> unsigned {
    return i < headerFill_ ? header_[i] : static_cast<unsigned char>(in_[i - headerFill_]);
  };
  const unsigned b0 = byte(0);
  const unsigned b1 = byte(1);
  const bool fin = (b0 & 0x80) != 0;
  const unsigned opcode = b0 & 0x0f;
  const unsigned length7 = b1 & 0x7f;
  const bool masked = (b1 & 0x80) != 0;

  // Every rule the first two bytes break is reported at once, before reading further.
  bool broken = (b0 & 0x70) != 0 || masked != (role_ == Role::server);
  switch (opcode) {
    case kClose:
    case kPing:
    case kPong: broken = broken || length7 > kMaxControlPayload || !fin; break;
    case kText:
    case kBinary: broken = broken || inMessage_; break;
    case kContinuation: broken = broken || !inMessage_; break;
    default: broken = true;
  }
  if (broken) {
    control_ = brokenRules(b0, b1);
    event = end(Event::violation);
    return false;
  }

  const std::size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  const std::size_t need = 2 + lengthBytes + (masked ? 4 : 0);
  if (headerFill_ + avail < need) return keepPart();
  const unsigned char* h = header_;
  if (headerFill_ == 0) {
    h = reinterpret_cast<const unsigned char*>(in_);
  } else {
    std::memcpy(header_ + headerFill_, in_, need - headerFill_);
  }
  in_ += need - headerFill_;
  headerFill_ = 0;
  std::uint64_t length = length7;
  if (lengthBytes > 0) {
    length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | h[2 + i];
  }
  if (length > kMaxLength) {
    event = end(Event::readLimit);
    return false;
  }

  opcode_ = static_cast<std::uint8_t>(opcode);
  fin_ = fin;
  masked_ = masked;
  maskPos_ = 0;
  if (masked) std::memcpy(mask_, h + 2 + lengthBytes, 4);
  if (isControl()) {
    control_.clear();
  } else {
    if (opcode != kContinuation) {
      messageType_ = static_cast<int>(opcode);
      inMessage_ = true;
      declared_ = 0;
      assembled_.clear();
    }
    // The fragments of one message together must stay a length we can count.
    if (length > kMaxLength - declared_) {
      event = end(Event::readLimit);
      return false;
    }
    declared_ += length;
    // A message that lies whole in the input is delivered where it lies.
    if (fin && opcode != kContinuation && length <= static_cast<std::uint64_t>(inEnd_ - in_)) {
      const std::size_t n = static_cast<std::size_t>(length);
      unmask(in_, n);
      messageView_ = in_;
      messageSize_ = n;
      messageInInput_ = true;
      in_ += n;
      inMessage_ = false;
      remaining_ = 0;
      event = Event::message;
      return false;
    }
  }
  remaining_ = length;
  state_ = State::payload;
  return true;
}

void FrameParser::takePayload() {
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::size_t>(inEnd_ - in_), remaining_));
  if (take == 0) return;
  char* at;
  if (isControl()) {
    const std::size_t had = control_.size();
    control_.append(in_, take);
    at = control_.data() + had;
  } else {
    const std::size_t had = assembled_.size();
    assembled_.reserve(had + std::max(take, window(remaining_, had)));
    assembled_.append(in_, take);
    at = assembled_.data() + had;
  }
  unmask(at, take);
  in_ += take;
  remaining_ -= take;
}

FrameParser::Event FrameParser::finishFrame() {
  state_ = State::header;
  switch (opcode_) {
    case kPing: return Event::ping;
    case kPong: return Event::pong;
    case kClose: {
      closeCode_ = kCloseNoStatus;
      if (control_.size() >= 2) {
        closeCode_ = (static_cast<unsigned char>(control_[0]) << 8) | static_cast<unsigned char>(control_[1]);
        if (!isValidReceivedCloseCode(closeCode_)) {
          control_ = "invalid close code";
          return end(Event::violation);
        }
        if (!platform::isValidUtf8(closeReason())) {
          control_ = "invalid utf8 payload in close frame";
          return end(Event::violation);
        }
      }
      return end(Event::close);
    }
    default:
      if (!fin_) return Event::needMore;
      inMessage_ = false;
      messageView_ = assembled_.data();
      messageSize_ = assembled_.size();
      messageInInput_ = false;
      return Event::message;
  }
}

std::string_view FrameParser::closeReason() const {
  if (control_.size() < 2) return {};
  return std::string_view(control_).substr(2);
}

void FrameParser::unmask(char* data, std::size_t n) {
  if (!masked_ || n == 0) return;
  applyMask(data, n, mask_, maskPos_);
  maskPos_ = static_cast<std::uint8_t>((maskPos_ + n) & 3);
}

FrameParser::Event FrameParser::end(Event event) {
  state_ = State::done;
  final_ = event;
  return event;
}

}  // namespace platform::websocket
