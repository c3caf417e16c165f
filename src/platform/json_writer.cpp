#include "platform/json_writer.hpp"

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

namespace {

// Where the byte at offset k of four bytes read as one 32-bit word sits in that word.
constexpr unsigned shiftOf(unsigned k) {
  return std::endian::native == std::endian::little ? 8 * k : 8 * (3 - k);
}

// Everything the escaper asks of a byte, in one table entry:
// - `bytes` and `length`: what the byte becomes when it starts no valid sequence: itself,
//   its escape, or "\ufffd" (every byte from 0x80 on, a lead byte included unless the
//   bytes after it complete it). Stored as eight bytes at a time and advanced by the
//   length, so that no branch depends on the byte's value.
// - `mask` and `want`: for a lead byte, the bits that the four bytes from it on, read as
//   one word, must show to make one whole sequence: the range of the second byte (which
//   rules out overlong forms, surrogates and values above U+10FFFF) and the continuation
//   bits of the third and fourth. A byte that leads nothing never matches. One range is
//   no mask: after F0 the second byte runs from 90 to BF, so the mask lets 80 to 8F
//   through as well and completes() turns them away.
struct alignas(16) ByteRule {
  char bytes[7];
  std::uint8_t length;
  std::uint32_t mask;
  std::uint32_t want;
};

constexpr std::array<ByteRule, 256> makeByteRules() {
  std::array<ByteRule, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    ByteRule& rule = table[c];
    auto set = [&rule](std::string_view text) {
      rule.length = static_cast<std::uint8_t>(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) rule.bytes[i] = text[i];
    };
    if (c >= 0x80) {
      set("\\ufffd");
    } else if (c == '"') {
      set("\\\"");
    } else if (c == '\\') {
      set("\\\\");
    } else if (c == '\n') {
      set("\\n");
    } else if (c == '\r') {
      set("\\r");
    } else if (c == '\t') {
      set("\\t");
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      const char escape[] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
      set(std::string_view(escape, 6));
    } else {
      const char self[] = {static_cast<char>(c)};
      set(std::string_view(self, 1));
    }

    rule.mask = 0;
    rule.want = 0xFFFFFFFF;
    const std::size_t length = utf8LeadLength(static_cast<unsigned char>(c));
    if (length < 2) continue;
    std::uint32_t secondMask = 0xC0, secondWant = 0x80;   // 80 to BF
    if (c == 0xE0) secondMask = 0xE0, secondWant = 0xA0;  // A0 to BF
    if (c == 0xED) secondMask = 0xE0, secondWant = 0x80;  // 80 to 9F
    if (c == 0xF4) secondMask = 0xF0, secondWant = 0x80;  // 80 to 8F
    rule.mask = secondMask << shiftOf(1);
    rule.want = secondWant << shiftOf(1);
    for (unsigned k = 2; k < length; ++k) {
      rule.mask |= 0xC0u << shiftOf(k);
      rule.want |= 0x80u << shiftOf(k);
    }
  }
  return table;
}

constexpr std::array<ByteRule, 256> kByteRules = makeByteRules();

// The length of the multi-byte sequence that `c` leads; 0 for ASCII and for a byte that
// leads none.
std::size_t sequenceLength(unsigned char c) { return c < 0x80 ? 0 : utf8LeadLength(c); }

// True when the bytes after lead byte `c` complete its sequence; `word` holds the four
// bytes from `c` on (those past the sequence's length are not looked at).
bool completes(unsigned char c, std::uint32_t word) {
  const ByteRule& rule = kByteRules[c];
  return (word & rule.mask) == rule.want && !(c == 0xF0 && ((word >> shiftOf(1)) & 0xFF) < 0x90);
}

// True when none of the eight bytes in `v` needs escaping: all are ASCII from 0x20 on and
// none is '"', '\\', '<', '>' or '&'. Each test finds a byte of one kind in the whole word
// at once ('<' and '>', '"' and '&' differ in one bit and are found together).
bool allPlain(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto hasZeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  std::uint64_t found = v & kHigh;
  found |= (v - kOnes * 0x20) & ~v & kHigh;  // A byte below 0x20.
  found |= hasZeroByte(v ^ (kOnes * '\\'));
  found |= hasZeroByte((v | kOnes * 0x02) ^ (kOnes * '>'));
  found |= hasZeroByte((v | kOnes * 0x04) ^ (kOnes * '&'));
  return found == 0;
}

// Bit 7 of byte j is set when a sequence may start at byte j of the eight in `v`: byte j
// is a lead byte (0xC2 to 0xF4) and byte j of `next`, the eight bytes one further on, is a
// continuation byte (0x80 to 0xBF). Exact per byte: every sum and difference is made on
// seven-bit values, so no carry crosses into the next byte.
std::uint64_t sequenceStarts(std::uint64_t v, std::uint64_t next) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  constexpr std::uint64_t kLow7 = kOnes * 0x7F;
  // Lead: with the top bit flipped, a byte strictly between 0x41 and 0x75 and below 0x80.
  const std::uint64_t flipped = v ^ kHigh;
  const std::uint64_t low = flipped & kLow7;
  const std::uint64_t lead = ((kOnes * (127 + 0x75)) - low) & ~flipped & (low + kOnes * (127 - 0x41)) & kHigh;
  // Continuation: with the top bit flipped, a byte below 0x40.
  const std::uint64_t nextFlipped = next ^ kHigh;
  const std::uint64_t continuation = ~(((nextFlipped & kLow7) + kOnes * 0x40) | nextFlipped) & kHigh;
  return lead & continuation;
}

char* writeSixBytes(char* w, const char (&text)[7]) {
  std::memcpy(w, text, 6);
  return w + 6;
}

// Writes the well-formed sequence `p` of `len` bytes: as itself, except U+2028 and U+2029,
// which end lines inside script string literals.
char* writeSequence(char* w, const unsigned char* p, std::size_t len) {
  if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    return writeSixBytes(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029");
  }
  std::memcpy(w, p, len);
  return w + len;
}

}  // namespace

void appendEscapedString(std::string& out, std::string_view s) {
  out += '"';
  StringEscaper escaper(out);
  escaper.append(s);
  escaper.finish();
  out += '"';
}

void StringEscaper::append(std::string_view piece) {
  if (pendingLength_ != 0) piece = resolvePending(piece, false);
  escape(piece);
}

void StringEscaper::finish() {
  if (pendingLength_ != 0) resolvePending({}, true);
}

// Completes the waiting sequence with the first bytes of `piece` and returns the rest of
// `piece`. When the sequence turns out to be no character, its lead byte becomes "\ufffd"
// and the bytes after it are read again, as appendEscapedString() would read them.
std::string_view StringEscaper::resolvePending(std::string_view piece, bool atEnd) {
  while (pendingLength_ != 0) {
    char joined[4];
    std::memcpy(joined, pending_, pendingLength_);
    const std::size_t need = sequenceLength(static_cast<unsigned char>(pending_[0]));
    const std::size_t take = std::min(need - pendingLength_, piece.size());
    if (take != 0) std::memcpy(joined + pendingLength_, piece.data(), take);
    const std::size_t have = pendingLength_ + take;
    if (have < need && !atEnd) {
      std::memcpy(pending_, joined, have);
      pendingLength_ = have;
      return piece.substr(take);
    }
    if (utf8SequenceLength(std::string_view(joined, have)) != 0) {
      pendingLength_ = 0;
      std::size_t used = out_.size();
      out_.resize(used + 6);
      out_.resize(static_cast<std::size_t>(
          writeSequence(out_.data() + used, reinterpret_cast<const unsigned char*>(joined), need) -
          out_.data()));
      return piece.substr(take);
    }
    out_ += "\\ufffd";
    char rest[3];
    const std::size_t restLength = pendingLength_ - 1;
    std::memcpy(rest, pending_ + 1, restLength);
    pendingLength_ = 0;
    escape(std::string_view(rest, restLength));  // May leave a new sequence waiting.
  }
  return piece;
}

void StringEscaper::escape(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Written through a pointer into room made block by block: appending escape by escape
  // costs more than the escaping itself on binary payloads, where most bytes become
  // "\ufffd". Each input byte needs at most six output bytes; the slack covers the bytes
  // that a block's last steps take past its end (up to 21: a sequence begun in its last
  // eight, then the end of the piece) and the eight bytes that every write stores.
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kSlack = 256;
  // The fast path reads up to eleven bytes ahead of where it stands.
  constexpr std::size_t kLookAhead = 12;
  std::size_t used = out_.size();
  std::size_t i = 0;
  while (i < n) {
    out_.resize(used + std::min(n - i, kBlock) * 6 + kSlack);
    char* w = out_.data() + used;
    const std::size_t blockEnd = std::min(n, i + kBlock);

    // Eight plain bytes are copied at once (text); otherwise byte by byte, each byte's
    // output taken from the table unless a valid sequence starts there, which is checked
    // without branching so that random bytes cost no mispredictions.
    while (i < blockEnd && n - i >= kLookAhead) {
      std::uint64_t eight;
      std::memcpy(&eight, p + i, 8);
      if (allPlain(eight)) {
        std::memcpy(w, p + i, 8);
        w += 8;
        i += 8;
        continue;
      }
      std::uint64_t following;
      std::memcpy(&following, p + i + 1, 8);
      if (sequenceStarts(eight, following) == 0) {
        // No sequence can start in these eight: each byte is its table entry.
        for (std::size_t k = 0; k < 8; ++k) {
          const ByteRule& rule = kByteRules[p[i + k]];
          std::memcpy(w, &rule, 8);
          w += rule.length;
        }
        i += 8;
        continue;
      }
      for (const std::size_t stop = i + 8; i < stop;) {
        const unsigned char c = p[i];
        const ByteRule& rule = kByteRules[c];
        std::uint32_t word;
        std::memcpy(&word, p + i, 4);
        if ((word & rule.mask) == rule.want && completes(c, word)) [[unlikely]] {
          const std::size_t length = sequenceLength(c);
          w = writeSequence(w, p + i, length);
          i += length;
        } else {
          std::memcpy(w, &rule, 8);
          w += rule.length;
          ++i;
        }
      }
    }

    // The last bytes of the piece, where a sequence may be cut off by its end.
    while (i < n && n - i < kLookAhead) {
      const unsigned char c = p[i];
      const std::size_t lead = sequenceLength(c);
      if (lead != 0 && utf8SequenceLength(s.substr(i)) == lead) {
        w = writeSequence(w, p + i, lead);
        i += lead;
      } else if (lead > n - i) {
        // Cut off by the end of the piece: the next piece decides.
        pendingLength_ = n - i;
        std::memcpy(pending_, p + i, pendingLength_);
        i = n;
      } else {
        std::memcpy(w, &kByteRules[c], 8);
        w += kByteRules[c].length;
        ++i;
      }
    }
    used = static_cast<std::size_t>(w - out_.data());
  }
  out_.resize(used);
}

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

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  frames_.push_back(Frame{false, true});
}

void Writer::endContainer(char close) {
  assert(!frames_.empty() && !afterKey_ && frames_.back().array == (close == ']'));
  const Frame frame = frames_.back();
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
  char text[24];
  out_.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void Writer::number(std::int64_t value) {
  beforeValue();
  char text[24];
  out_.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void Writer::number(double value) {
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
