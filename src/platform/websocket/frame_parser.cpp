#include "platform/websocket/frame_parser.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/text.hpp"

namespace platform::websocket {
namespace {

// A payload is read in windows that grow with what has arrived, so a frame that declares
// a huge length costs memory only as its bytes come in.
constexpr std::size_t kMinWindow = 64 * 1024;
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int64_t>::max();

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
  // The key repeats every four bytes; laid out twice from the current position it masks
  // eight bytes at a time.
  unsigned char key8[8];
  for (std::size_t i = 0; i < 8; ++i) key8[i] = key[(phase + i) & 3];
  std::uint64_t wide;
  std::memcpy(&wide, key8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= wide;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key8[i & 7]);
}

bool isValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

std::span<char> FrameParser::readBuffer() {
  if (state_ == State::header) {
    // Ask for a whole maximal header: what comes after a short header is payload (or
    // the next frame) and is sorted out in takeHeader(), saving reads for small frames.
    return {reinterpret_cast<char*>(header_) + headerFill_, sizeof header_ - headerFill_};
  }
  if (state_ != State::payload) return {};
  std::string& t = target();
  if (t.size() == filled_) {
    const std::uint64_t window = std::min<std::uint64_t>(remaining_, std::max(kMinWindow, filled_));
    // The window that ends the frame also takes in the next frame's header, so that
    // frames sent back to back need one read each instead of two.
    const std::size_t lookahead = window == remaining_ ? sizeof header_ : 0;
    t.resize(filled_ + static_cast<std::size_t>(window) + lookahead);
  }
  return {t.data() + filled_, t.size() - filled_};
}

void FrameParser::commit(std::size_t n) {
  if (state_ == State::header) {
    headerFill_ = static_cast<std::uint8_t>(headerFill_ + n);
  } else if (state_ == State::payload) {
    std::string& t = target();
    const std::size_t payload = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
    unmask(t.data() + filled_, payload);
    filled_ += payload;
    remaining_ -= payload;
    // Bytes past the payload begin the next frame. The header buffer is empty here: a
    // payload still to be read means everything that followed the header went into it.
    if (n > payload) {
      std::memcpy(header_, t.data() + filled_, n - payload);
      headerFill_ = static_cast<std::uint8_t>(n - payload);
    }
  }
}

FrameParser::Event FrameParser::next() {
  if (state_ == State::done) return final_;
  // The payload of the last control event has been seen by now; hold no memory for it.
  if (state_ == State::header) std::string().swap(control_);
  for (;;) {
    if (state_ == State::header) {
      Event event;
      if (!takeHeader(event)) return event;
    }
    if (remaining_ > 0) return Event::needMore;
    Event event = finishFrame();
    if (event != Event::needMore) return event;
  }
}

bool FrameParser::takeHeader(Event& event) {
  event = Event::needMore;
  if (headerFill_ < 2) return false;
  const unsigned b0 = header_[0];
  const unsigned b1 = header_[1];
  const bool fin = (b0 & 0x80) != 0;
  const unsigned opcode = b0 & 0x0f;
  const unsigned length7 = b1 & 0x7f;
  const bool masked = (b1 & 0x80) != 0;

  // Every rule the first two bytes break is reported at once, before reading further.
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
      if (length7 > kMaxControlPayload) problem("control frame length > 125");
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
  if (masked != (role_ == Role::server)) problem("bad MASK");
  if (!problems.empty()) {
    violation_ = std::move(problems);
    event = end(Event::violation);
    return false;
  }

  const std::size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  const std::size_t need = 2 + lengthBytes + (masked ? 4 : 0);
  if (headerFill_ < need) return false;
  std::uint64_t length = length7;
  if (lengthBytes > 0) {
    length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | header_[2 + i];
  }
  if (length > kMaxLength) {
    event = end(Event::readLimit);
    return false;
  }

  opcode_ = static_cast<std::uint8_t>(opcode);
  fin_ = fin;
  masked_ = masked;
  maskPos_ = 0;
  if (masked) std::memcpy(mask_, header_ + 2 + lengthBytes, 4);
  if (isControl()) {
    control_.clear();
  } else {
    if (opcode != kContinuation) {
      messageType_ = static_cast<int>(opcode);
      inMessage_ = true;
      declared_ = 0;
      message_.clear();
    }
    // The fragments of one message together must stay a length we can count.
    if (length > kMaxLength - declared_) {
      event = end(Event::readLimit);
      return false;
    }
    declared_ += length;
  }
  remaining_ = length;
  std::string& t = target();
  filled_ = t.size();

  // Bytes read past the header belong to this payload, and beyond it to the next frame.
  const std::size_t extra = headerFill_ - need;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(extra, length));
  if (take > 0) {
    t.append(reinterpret_cast<const char*>(header_) + need, take);
    unmask(t.data() + filled_, take);
    filled_ += take;
    remaining_ -= take;
  }
  std::memmove(header_, header_ + need + take, extra - take);
  headerFill_ = static_cast<std::uint8_t>(extra - take);
  state_ = State::payload;
  return true;
}

FrameParser::Event FrameParser::finishFrame() {
  std::string& t = target();
  t.resize(filled_);
  state_ = State::header;
  switch (opcode_) {
    case kPing: return Event::ping;
    case kPong: return Event::pong;
    case kClose: {
      closeCode_ = kCloseNoStatus;
      if (control_.size() >= 2) {
        closeCode_ = (static_cast<unsigned char>(control_[0]) << 8) | static_cast<unsigned char>(control_[1]);
        if (!isValidReceivedCloseCode(closeCode_)) {
          violation_ = "invalid close code";
          return end(Event::violation);
        }
        if (!platform::isValidUtf8(closeReason())) {
          violation_ = "invalid utf8 payload in close frame";
          return end(Event::violation);
        }
      }
      return end(Event::close);
    }
    default:
      if (!fin_) return Event::needMore;
      inMessage_ = false;
      return Event::message;
  }
}

std::string FrameParser::takeMessage() {
  std::string out = std::move(message_);
  message_ = std::string();
  return out;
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
