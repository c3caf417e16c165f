#include "platform/json_writer.hpp"

#include <cassert>
#include <utility>

namespace platform::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool asciiNeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      return;
  }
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
  out.reserve(out.size() + n + 2);
  out += '"';
  // Bytes that need no change are copied in runs rather than one by one.
  std::size_t runStart = 0;
  std::size_t i = 0;
  auto flushRun = [&] { out.append(s.data() + runStart, i - runStart); };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (asciiNeedsEscape(c)) {
        flushRun();
        appendAsciiEscape(out, c);
        runStart = ++i;
      } else {
        ++i;
      }
      continue;
    }
    const std::size_t len = utf8SequenceLength(s.substr(i));
    if (len == 0) {
      flushRun();
      out += "\\ufffd";
      runStart = ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
               (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines inside script string literals.
      flushRun();
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      runStart = i;
    } else {
      i += len;
    }
  }
  flushRun();
  out += '"';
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
