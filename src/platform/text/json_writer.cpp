/*
 * Builds JSON text by appending to one string as the calls arrive, so nothing already written is
 * revisited. A stack of frames, one per open container, decides where commas and line breaks go.
 * Array elements get theirs from beforeValue(), object members from key(), which leaves afterKey_
 * set until the member's value clears it.
 */
#include "platform/text/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace platform::json {

Writer::Writer(Layout layout) : layout_(layout) {}

void Writer::beforeValue() {
  if (frames_.empty()) {
    assert(!topLevelWritten_ && "a writer holds a single value");
    topLevelWritten_ = true;
  } else if (frames_.back().array) {
    Frame& frame = frames_.back();
    if (frame.hasMembers) out_ += ',';
    frame.hasMembers = true;
    if (layout_ == Layout::indented) newLine(frames_.size());
  } else {
    // key() has already written the comma, line break and colon, so the value follows directly.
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
  // Pushed only after beforeValue(), which must mark the parent's frame, not the new one.
  frames_.push_back(Frame{});
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  frames_.push_back(Frame{false, true});
}

void Writer::endContainer(char close) {
  assert(!frames_.empty() && !afterKey_ && frames_.back().array == (close == ']'));
  const Frame frame = frames_.back();
  // Popped before newLine() so that the depth is the parent's: closing the outermost container
  // indents by 0 spaces.
  frames_.pop_back();
  // The closing brace lines up with the line that holds the opening one;
  // an empty container stays on that line as "{}" or "[]".
  if (layout_ == Layout::indented && frame.hasMembers) newLine(frames_.size());
  out_ += close;
}

void Writer::endObject() { endContainer('}'); }
void Writer::endArray() { endContainer(']'); }

void Writer::key(std::string_view name) {
  assert(!frames_.empty() && !afterKey_ && !frames_.back().array && "key() belongs inside an object");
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

void Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::number(std::uint64_t value) {
  beforeValue();
  // Enough for the longest value, 18446744073709551615, at 20 digits; to_chars adds no terminator,
  // so the length comes from the returned pointer.
  char text[24];
  out_.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void Writer::number(std::int64_t value) {
  beforeValue();
  char text[24];
  out_.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void Writer::number(double value) {
  // Tested before beforeValue(), because null() calls it itself and a second call would add
  // another comma in an array.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  beforeValue();
  char text[32];
  out_.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void Writer::member(std::string_view name, std::string_view value) {
  key(name);
  string(value);
}

}  // namespace platform::json
