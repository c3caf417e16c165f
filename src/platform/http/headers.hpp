#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// The canonical form of a header name: the first letter and every letter after a
// hyphen upper case, the rest lower case ("content-type" -> "Content-Type"). A name
// holding a byte that may not stand in a header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);
// The same in place, for a name in a buffer of one's own; the length never changes.
void canonicalizeHeaderKey(std::span<char> name);
// The same for a name known to hold only token bytes (one a parser has checked).
void canonicalizeTokenName(std::span<char> name);
// True when the name is in canonical form already (canonicalHeaderKey() would return it
// unchanged).
bool isCanonicalHeaderKey(std::string_view name);

// Case-insensitive ASCII comparison, the way header names and tokens compare.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// An order of names in which the names that equalsIgnoreCase() equates are equivalent:
// shorter names first, names of one length byte by byte with ASCII letters folded to
// lower case. For sorted lists of names looked up without regard to case; most pairs
// differ in length, which settles them at once.
inline bool lessIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return x < y;
  }
  return false;
}

// True when the comma-separated list `value` holds `token` (compared without regard
// to case, items trimmed of blanks and tabs).
bool headerValueHasToken(std::string_view value, std::string_view token);

// Calls `item` with each item of the comma-separated list `value`, trimmed of the bytes
// in `blanks`, in order; items left empty are passed over.
template <class Item>
void forEachListItem(std::string_view value, std::string_view blanks, Item item) {
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    const std::size_t first = piece.find_first_not_of(blanks);
    if (first != std::string_view::npos)
      item(piece.substr(first, piece.find_last_not_of(blanks) - first + 1));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// The text of a header name or value: a view of bytes that the list holds or borrows,
// which also converts to std::string for code that keeps a copy.
struct HeaderText : std::string_view {
  using std::string_view::string_view;
  constexpr HeaderText(std::string_view text) : std::string_view(text) {}
  operator std::string() const { return std::string(data(), size()); }
};

// An ordered multi-map of header fields, kept as a flat list of views: names in
// canonical form, looked up without regard to case; the values of one name keep the
// order they were added in, and fields are written in insertion order.
//
// The bytes of a field are the list's own (add(), set(): copied into blocks that never
// move, so a field's views stay valid while the list lives) or borrowed (addView():
// bytes the caller keeps alive and unchanged for as long as the list is used, such as a
// request head in its connection's buffer, or a literal). Copying a list copies every
// byte; viewOf() makes a list that borrows another's bytes instead.
//
//   Headers h;
//   h.add("content-type", "text/plain");   // stored as "Content-Type"
//   h.addView("X-Static", "1");            // a literal: nothing copied
//   Headers edited = Headers::viewOf(h);   // valid while h is unchanged
//   edited.set("X-Static", "2");           // h still holds "1"
class Headers {
 public:
  struct Field {
    HeaderText name;
    HeaderText value;
  };

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept = default;
  Headers& operator=(Headers&& other) noexcept = default;

  // A list with the fields of `source` that views its bytes: `source` must stay alive and
  // its fields unchanged while the result is used. What the result adds is its own.
  static Headers viewOf(const Headers& source);

  // Appends a value; values already held under the name stay before it.
  void add(std::string_view name, std::string_view value);
  // The same for a name known to be in canonical form (one from another list).
  void addCanonical(std::string_view name, std::string_view value);
  // The same without copying: the name must be canonical, and both views must outlive
  // every use of the list.
  void addView(std::string_view name, std::string_view value);
  // Replaces every value held under the name by this one.
  void set(std::string_view name, std::string_view value);
  // The same without copying: the name must be canonical, and both views must outlive
  // every use of the list.
  void setView(std::string_view name, std::string_view value);
  // Removes every value held under the name.
  void remove(std::string_view name);
  // Removes every value held under any of the names, in one pass over the fields.
  void remove(std::initializer_list<std::string_view> names);
  // Removes every field for which `drop(field)` is true, in one pass; the others keep
  // their order.
  template <class Predicate>
  void removeIf(Predicate drop) {
    std::erase_if(fields_, drop);
  }

  bool has(std::string_view name) const;
  // The first value under the name, or empty text.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  // For code that fills a list of views in its own order (a parser): the fields as they
  // stand, to be edited in place.
  std::vector<Field>& editFields() { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  // Forgets every field; the list keeps its first block of bytes for the next ones.
  void clear();
  void reserve(std::size_t n) { fields_.reserve(n); }

  // A copy of `text` in the list's own blocks, valid while the list lives.
  std::string_view keep(std::string_view text);

 private:
  // The first field named `name`, the others of that name removed; end() when none.
  std::vector<Field>::iterator replaceAll(std::string_view name);

  // Blocks of bytes that never move once written; the last one is filled.
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };

  std::vector<Field> fields_;
  std::vector<Block> blocks_;
  std::size_t used_ = 0;
};

// True when a value may be written in a header: no CR, LF or NUL.
bool isSafeHeaderValue(std::string_view value);

// A length or status written as plain decimal digits (at most 18 of them, so that it fits
// a signed 64-bit number); -1 for anything else, an empty text among it.
std::int64_t parseDecimal(std::string_view text);

}  // namespace platform::http
