#include "platform/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace platform::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// What each byte becomes when it stands alone: itself, its escape, or "\ufffd" for a byte
// that can never start a valid sequence. Lead bytes of multi-byte sequences are marked
// with length 0 and checked one by one. Written as eight bytes at a time and advanced by
// the length, so that the common cases take no branch on the byte's value.
struct ByteOutput {
  std::uint8_t length;
  char bytes[7];
};

constexpr std::array<ByteOutput, 256> makeByteOutputs() {
  std::array<ByteOutput, 256> table{};
  auto set = [&table](unsigned c, std::string_view text) {
    table[c].length = static_cast<std::uint8_t>(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) table[c].bytes[i] = text[i];
  };
  for (unsigned c = 0; c < 256; ++c) {
    if (c >= 0xC2 && c <= 0xF4) {
      table[c].length = 0;
    } else if (c >= 0x80) {
      set(c, "\\ufffd");
    } else if (c == '"') {
      set(c, "\\\"");
    } else if (c == '\\') {
      set(c, "\\\\");
    } else if (c == '\n') {
      set(c, "\\n");
    } else if (c == '\r') {
      set(c, "\\r");
    } else if (c == '\t') {
      set(c, "\\t");
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      set(c, std::string_view(escape, 6));
    } else {
      const char self[] = {static_cast<char>(c)};
      set(c, std::string_view(self, 1));
    }
  }
  return table;
}

constexpr std::array<ByteOutput, 256> kByteOutputs = makeByteOutputs();

char* writeSixBytes(char* w, const char (&text)[7]) {
  std::memcpy(w, text, 6);
  return w + 6;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // The allowed range of the second byte depends on the lead byte; that is
  // what rules out overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (!isContinuation(p[i])) return 0;
  }
  return len;
}

void appendEscapedString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Written through a pointer into room made block by block: appending escape by escape
  // costs more than the escaping itself on binary payloads, where most bytes become
  // "\ufffd". Each input byte needs at most six output bytes; a sequence may run up to
  // three bytes past the end of its block.
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kSlack = 32;
  std::size_t used = out.size();
  out.resize(used + std::min(n, kBlock) * 6 + kSlack);
  char* w = out.data() + used;
  *w++ = '"';
  std::size_t i = 0;
  while (i < n) {
    const std::size_t blockEnd = std::min(n, i + kBlock);
    while (i < blockEnd) {
      const unsigned char c = p[i];
      const ByteOutput& single = kByteOutputs[c];
      if (single.length != 0) {
        std::memcpy(w, &single.bytes, sizeof single.bytes);
        w += single.length;
        ++i;
        continue;
      }
      const std::size_t len = utf8SequenceLength(s.substr(i));
      if (len == 0) {
        w = writeSixBytes(w, "\\ufffd");
        ++i;
      } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
                 (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        // U+2028 and U+2029 end lines inside script string literals.
        w = writeSixBytes(w, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        std::memcpy(w, p + i, len);
        w += len;
        i += len;
      }
    }
    used = static_cast<std::size_t>(w - out.data());
    if (i < n) {
      out.resize(used + std::min(n - i, kBlock) * 6 + kSlack);
      w = out.data() + used;
    }
  }
  *w++ = '"';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

Writer::Writer(Layout layout) : layout_(layout) {}

void Writer::beforeValue() {
  if (frames_.empty()) {
    assert(!topLevelWritten_ && "a writer holds a single value");
    topLevelWritten_ = true;
  } else {
    assert(afterKey_ && "an object member needs a key first");
    afterKey_ = false;
  }
}

void Writer::newLine(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  frames_.push_back(Frame{});
}

void Writer::endObject() {
  assert(!frames_.empty() && !afterKey_);
  const Frame frame = frames_.back();
  frames_.pop_back();
  // The closing brace lines up with the line that holds the opening one;
  // an empty object stays on that line as "{}".
  if (layout_ == Layout::indented && frame.hasMembers) newLine(frames_.size());
  out_ += '}';
}

void Writer::key(std::string_view name) {
  assert(!frames_.empty() && !afterKey_ && "key() belongs inside an object");
  Frame& frame = frames_.back();
  if (frame.hasMembers) out_ += ',';
  frame.hasMembers = true;
  if (layout_ == Layout::indented) newLine(frames_.size());
  appendEscapedString(out_, name);
  out_ += layout_ == Layout::indented ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view value) {
  beforeValue();
  appendEscapedString(out_, value);
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::member(std::string_view name, std::string_view value) {
  key(name);
  string(value);
}

}  // namespace platform::json
