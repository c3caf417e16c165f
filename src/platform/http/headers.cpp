/*
 * Puts header names into canonical form, compares them without regard to case, and keeps a header
 * list whose fields are views into its own blocks or into borrowed bytes. Name handling rests on
 * look-up tables built at compile time. In the list, the copying calls pass their text through
 * keep(), which fills the last block and opens a larger one when it is full, while the view calls
 * store the caller's pointers as they are. Look-ups and removals scan the fields in order.
 */
#include "platform/http/headers.hpp"

#include <algorithm>
#include <cstring>

#include "platform/text/text.hpp"

namespace platform::http {
namespace {

// Bytes that may stand in a header name (RFC 9110 tokens), and each byte in lower and in
// upper case: one look-up per byte and pass, since every name of every head passes here.
struct NameTables {
  bool token[256] = {};
  char lower[256] = {};
  char upper[256] = {};
  constexpr NameTables() {
    // Bytes that are not ASCII letters map to themselves, so case folding leaves digits, hyphens
    // and bytes from 128 up alone.
    for (int c = 0; c < 256; ++c) lower[c] = upper[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) {
      token[c] = token[c - 32] = true;
      lower[c - 32] = static_cast<char>(c);
      upper[c] = static_cast<char>(c - 32);
    }
    for (int c = '0'; c <= '9'; ++c) token[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
  }
};
constexpr NameTables kNames;

// Looks at every byte without stopping early; an empty name passes.
bool allTokenChars(std::string_view name) {
  bool all = true;
  for (unsigned char c : name) all &= kNames.token[c];
  return all;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  canonicalizeHeaderKey(out);
  return out;
}

// The token check comes before the first write, so a refused name keeps every byte. The table for
// each byte depends on the one before it: "x-REQUEST-id" becomes "X-Request-Id".
void canonicalizeHeaderKey(std::span<char> name) {
  if (!allTokenChars(std::string_view(name.data(), name.size()))) return;
  const char* table = kNames.upper;
  for (char& c : name) {
    c = table[static_cast<unsigned char>(c)];
    table = c == '-' ? kNames.upper : kNames.lower;
  }
}

void canonicalizeTokenName(std::span<char> name) {
  const char* table = kNames.upper;
  for (char& c : name) {
    c = table[static_cast<unsigned char>(c)];
    table = c == '-' ? kNames.upper : kNames.lower;
  }
}

bool isCanonicalHeaderKey(std::string_view name) {
  if (!allTokenChars(name)) return true;
  const char* table = kNames.upper;
  for (char c : name) {
    if (c != table[static_cast<unsigned char>(c)]) return false;
    table = c == '-' ? kNames.upper : kNames.lower;
  }
  return true;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Equal bytes skip the look-ups; only differing ones are folded.
    if (a[i] != b[i] &&
        kNames.lower[static_cast<unsigned char>(a[i])] != kNames.lower[static_cast<unsigned char>(b[i])])
      return false;
  }
  return true;
}

bool headerValueHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma), " \t");
    if (equalsIgnoreCase(item, token)) return true;
    // Without this, a last item with no comma after it would wrap comma + 1 to 0 and loop forever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Headers::Headers(const Headers& other) { *this = other; }

Headers& Headers::operator=(const Headers& other) {
  if (this == &other) return *this;
  // Summing the sizes first lets every field fit in one block, so the keep() calls below never
  // allocate another.
  std::size_t bytes = 0;
  for (const Field& f : other.fields_) bytes += f.name.size() + f.value.size();
  clear();
  fields_.reserve(other.fields_.size());
  if (!blocks_.empty() && blocks_.back().size < bytes) blocks_.clear();
  if (blocks_.empty() && bytes > 0)
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(bytes), bytes});
  for (const Field& f : other.fields_) fields_.push_back(Field{keep(f.name), keep(f.value)});
  return *this;
}

// The result starts with no blocks, so its first keep() allocates one of its own and never writes
// into the source's bytes.
Headers Headers::viewOf(const Headers& source) {
  Headers out;
  out.fields_ = source.fields_;
  return out;
}

std::string_view Headers::keep(std::string_view text) {
  if (text.empty()) return {};
  // used_ counts within the last block only. What is left of a block too short for the text is
  // abandoned.
  if (blocks_.empty() || blocks_.back().size - used_ < text.size()) {
    // Each block twice the last, so that a list of n bytes takes O(log n) blocks.
    const std::size_t last = blocks_.empty() ? 0 : blocks_.back().size;
    // Sizes run 512, 1024, 2048 for short texts; a 3000-byte text arriving after the 512 block
    // gets 3000.
    const std::size_t size = std::max({text.size(), 2 * last, std::size_t{512}});
    // Growing blocks_ moves the owning pointers, not the bytes, so earlier views stay valid.
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), size});
    used_ = 0;
  }
  char* at = blocks_.back().bytes.get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

void Headers::clear() {
  fields_.clear();
  // keep() at least doubles each block, so the last is the largest and the one worth keeping.
  // Views of the list's own bytes must not be used after this: they are freed or written over.
  if (blocks_.size() > 1) {
    Block largest = std::move(blocks_.back());
    blocks_.clear();
    blocks_.push_back(std::move(largest));
  }
  used_ = 0;
}

void Headers::add(std::string_view name, std::string_view value) {
  std::string_view kept = keep(name);
  // The cast is sound because kept points into this list's own writable block, not at the caller's
  // text.
  canonicalizeHeaderKey(std::span<char>(const_cast<char*>(kept.data()), kept.size()));
  fields_.push_back(Field{kept, keep(value)});
}

void Headers::addCanonical(std::string_view name, std::string_view value) {
  fields_.push_back(Field{keep(name), keep(value)});
}

void Headers::addView(std::string_view name, std::string_view value) {
  fields_.push_back(Field{name, value});
}

std::vector<Headers::Field>::iterator Headers::replaceAll(std::string_view name) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
  if (first == fields_.end()) return first;
  // The search starts after the first match, which keeps its position; erasing behind it leaves
  // the returned iterator valid.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
  fields_.erase(rest, fields_.end());
  return first;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = replaceAll(name);
  if (first == fields_.end()) {
    add(name, value);
  } else {
    // The field keeps its place and its name. The old value's bytes stay in their block until
    // clear().
    first->value = keep(value);
  }
}

void Headers::setView(std::string_view name, std::string_view value) {
  auto first = replaceAll(name);
  if (first == fields_.end()) {
    addView(name, value);
  } else {
    first->value = value;
  }
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

void Headers::remove(std::initializer_list<std::string_view> names) {
  std::erase_if(fields_, [&](const Field& f) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return equalsIgnoreCase(f.name, name); });
  });
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalsIgnoreCase(f.name, name); });
}

// Empty text means either no such field or an empty value; has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool isSafeHeaderValue(std::string_view value) {
  // Eight bytes at a time: a word holds a byte equal to b when (word ^ b in every byte)
  // holds a zero byte, which the high bits below tell exactly. A text's tail is looked
  // at as its last eight bytes; a text shorter than that a byte at a time.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto unsafe = [](std::uint64_t w) {
    // Subtracting 1 turns a zero byte into 0xFF, setting its high bit; ~v rules out bytes whose
    // high bit was set already. A borrow can also mark a 0x01 above a zero byte, but only when a
    // zero byte exists, so the yes or no stays right.
    auto hasZeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return (hasZeroByte(w) | hasZeroByte(w ^ (kOnes * '\r')) | hasZeroByte(w ^ (kOnes * '\n'))) != 0;
  };
  const char* p = value.data();
  const std::size_t n = value.size();
  // The last-eight-bytes read at the end would start before the text if it were shorter than 8.
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') return false;
    }
    return true;
  }
  std::uint64_t word;
  for (std::size_t at = 0; at + 8 <= n; at += 8) {
    std::memcpy(&word, p + at, 8);
    if (unsafe(word)) return false;
  }
  // For 20 bytes the loop covers 0 to 15 and this word 12 to 19; the overlap is harmless.
  std::memcpy(&word, p + n - 8, 8);
  return !unsafe(word);
}

std::int64_t parseDecimal(std::string_view text) {
  // Checking the length first means the multiplication below cannot overflow: 18 nines are under
  // the 64-bit limit. Leading zeros count towards the 18, and "0042" gives 42.
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace platform::http
