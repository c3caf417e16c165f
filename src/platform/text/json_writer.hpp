#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/json_escape.hpp"
#include "platform/text/text.hpp"

namespace platform::json {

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
