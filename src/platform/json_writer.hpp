#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace platform::json {

// Appends `s` to `out` as a JSON string literal, quotation marks included.
//
// Besides what JSON demands (quotation mark, backslash, control characters),
// `<`, `>`, `&`, U+2028 and U+2029 are escaped so the text can be embedded in
// HTML and script safely. Line feed, carriage return and tab become `\n`, `\r`,
// `\t`; other control characters `\u00xx` (lower-case hex). Every byte that is
// not part of a well-formed UTF-8 sequence becomes `\ufffd`, one per byte.
// Everything else, DEL and all valid non-ASCII text included, is copied as is.
void appendEscapedString(std::string& out, std::string_view s);

// Escapes a text that arrives in pieces (a filled format, say) as the inside of one JSON
// string, without the quotation marks, straight into `out`: the pieces come out exactly as
// appendEscapedString() escapes them joined. A UTF-8 sequence split between two pieces is
// one character; up to three bytes of it wait here for the next piece. finish() ends the
// text: bytes still waiting then each become "\ufffd".
//
//   std::string out = "\"";
//   platform::json::StringEscaper escaper(out);
//   escaper.append("caf\xc3");
//   escaper.append("\xa9 <");
//   escaper.finish();
//   out += '"';                                    // "café \u003c"
class StringEscaper {
 public:
  explicit StringEscaper(std::string& out) : out_(out) {}

  void append(std::string_view piece);
  void finish();

 private:
  void escape(std::string_view s);
  std::string_view resolvePending(std::string_view piece, bool atEnd);

  std::string& out_;
  // The start of a sequence that the last piece cut off: a lead byte and what followed it.
  char pending_[4] = {};
  std::size_t pendingLength_ = 0;
};

// Writes one JSON value into a string, piece by piece, in the order the caller
// gives. Object members keep that order; to get sorted keys, iterate a sorted
// container.
//
//   platform::json::Writer w;                      // compact
//   w.beginObject();
//   w.member("msg", text);
//   w.endObject();
//   std::string body = std::move(w).take();      // {"msg":"..."}
//
// Layout::compact writes no white space at all. Layout::indented puts every
// member on its own line, indented by two spaces per level, with ": " after
// each key; an empty object stays `{}`. Neither layout ends with a line feed.
//
// Calls must form exactly one well-nested value (inside an object: key, then
// one value, repeated; inside an array: values); anything else is a programming
// error (asserted in debug builds). Arrays are laid out like objects.
class Writer {
 public:
  enum class Layout { compact, indented };

  explicit Writer(Layout layout = Layout::compact);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view value);
  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  // The shortest text that reads back as `value`; null for NaN and infinities, which
  // JSON cannot hold.
  void number(double value);

  // key(name) followed by string(value).
  void member(std::string_view name, std::string_view value);

  // The text written so far.
  const std::string& text() const { return out_; }
  // Hands over the text; the writer is left empty and must not be reused.
  std::string take() && { return std::move(out_); }

 private:
  // One per open container.
  struct Frame {
    bool hasMembers = false;
    bool array = false;
  };

  void beforeValue();
  void endContainer(char close);
  void newLine(std::size_t depth);

  Layout layout_;
  std::string out_;
  std::vector<Frame> frames_;
  // Set between key() and the value that follows it.
  bool afterKey_ = false;
  bool topLevelWritten_ = false;
};

}  // namespace platform::json
