#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// The canonical form of a header name: the first letter and every letter after a
// hyphen upper case, the rest lower case ("content-type" -> "Content-Type"). A name
// holding a byte that may not stand in a header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Case-insensitive ASCII comparison, the way header names and tokens compare.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when the comma-separated list `value` holds `token` (compared without regard
// to case, items trimmed of blanks and tabs).
bool headerValueHasToken(std::string_view value, std::string_view token);

// An ordered multi-map of header fields. Names are stored in canonical form and looked
// up without regard to case; the values of one name keep the order they were added in,
// and fields are written in insertion order.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a value; values already held under the name stay before it.
  void add(std::string_view name, std::string_view value);
  // Replaces every value held under the name by this one.
  void set(std::string_view name, std::string_view value);
  // Removes every value held under the name.
  void remove(std::string_view name);

  bool has(std::string_view name) const;
  // The first value under the name, or empty text.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

// True when a value may be written in a header: no CR, LF or NUL.
bool isSafeHeaderValue(std::string_view value);

// A length or status written as plain decimal digits (at most 18 of them, so that it fits
// a signed 64-bit number); -1 for anything else, an empty text among it.
std::int64_t parseDecimal(std::string_view text);

}  // namespace platform::http
