#include "platform/text/json_escape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text/text.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PLATFORM_JSON_SSE2 1
// GCC does not keep 32-byte vectors aligned on Windows' stack: no AVX2 or AVX-512 there.
#ifndef _WIN32
#define PLATFORM_JSON_AVX2 1
#define PLATFORM_JSON_AVX512 1
#endif
#endif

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

// Eight bytes from `i` on (at least twelve must be left), escaped word by word: returns
// where it stopped, which a sequence begun in the last of the eight moves up to three
// bytes further.
std::size_t escapeEight(const unsigned char* p, std::size_t i, char*& out) {
  char* w = out;
  std::uint64_t eight;
  std::memcpy(&eight, p + i, 8);
  if (allPlain(eight)) {
    std::memcpy(w, p + i, 8);
    out = w + 8;
    return i + 8;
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
    out = w;
    return i + 8;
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
  out = w;
  return i;
}

// A vector path escapes from `i` on, a whole vector at a time, while a vector ends by
// `stop` and the bytes it looks ahead at lie before `n`; it returns where it stopped,
// always between two characters. Nothing for the scalar implementation.
using VectorPath = std::size_t (*)(const unsigned char* p, std::size_t i, std::size_t stop, std::size_t n,
                                   char*& out);

std::size_t noVectorPath(const unsigned char*, std::size_t i, std::size_t, std::size_t, char*&) { return i; }

#ifdef PLATFORM_JSON_SSE2

// Of 16 bytes, those that need more than a copy: below 0x20 or from 0x80 on (one signed
// comparison finds both), '\\', '<' and '>' (which differ in one bit), '"' and '&' (too).
inline __m128i needsWork128(__m128i x) {
  const __m128i outside = _mm_cmpgt_epi8(_mm_set1_epi8(0x20), x);
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
  const __m128i quote = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
  return _mm_or_si128(_mm_or_si128(outside, backslash), _mm_or_si128(angle, quote));
}

// ASCII bytes at `chunk` (WIDTH of them, with room to read WIDTH more) whose bytes to
// escape are the bits of `work`: the runs between them are copied a vector at a time when
// they are few, else every byte is its table entry.
template <std::size_t Width, class Copy>
[[gnu::always_inline]] inline char* escapeAscii(const unsigned char* chunk, std::uint32_t work, char* w,
                                                Copy copy) {
  if (std::popcount(work) > 4) {
    for (std::size_t k = 0; k < Width; ++k) {
      const ByteRule& rule = kByteRules[chunk[k]];
      std::memcpy(w, &rule, 8);
      w += rule.length;
    }
    return w;
  }
  std::size_t from = 0;
  for (; work != 0; work &= work - 1) {
    const auto at = static_cast<std::size_t>(std::countr_zero(work));
    copy(w, chunk + from);
    w += at - from;
    const ByteRule& rule = kByteRules[chunk[at]];
    std::memcpy(w, &rule, 8);
    w += rule.length;
    from = at + 1;
  }
  copy(w, chunk + from);
  return w + (Width - from);
}

struct Copy16 {
  void operator()(char* w, const unsigned char* from) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  }
};

// SSE2, which every x86-64 has: plain and escaped ASCII 16 bytes at a time; 16 bytes with
// any byte from 0x80 on go to escapeEight().
std::size_t escapeSse2(const unsigned char* p, std::size_t i, std::size_t stop, std::size_t n, char*& out) {
  char* w = out;
  alignas(16) unsigned char chunk[32] = {};
  while (i + 16 <= stop && n - i >= 16 + 12) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto work = static_cast<std::uint32_t>(_mm_movemask_epi8(needsWork128(x)));
    if (work == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
      w += 16;
      i += 16;
    } else if (_mm_movemask_epi8(x) == 0) {
      _mm_store_si128(reinterpret_cast<__m128i*>(chunk), x);
      w = escapeAscii<16>(chunk, work, w, Copy16{});
      i += 16;
    } else {
      i = escapeEight(p, i, w);
      i = escapeEight(p, i, w);
    }
  }
  out = w;
  return i;
}

#endif  // PLATFORM_JSON_SSE2

#ifdef PLATFORM_JSON_AVX2

#define PLATFORM_JSON_TARGET_AVX2 __attribute__((target("avx2,popcnt,bmi")))

// The AVX2 path writes a byte from the table below, indexed by the byte itself where the
// byte means itself (ASCII, and bytes of valid sequences, which all lie from 0x80 to 0xF4
// without 0xC0 and 0xC1), else by one of the codes that no such byte takes. An entry is
// the first eight bytes of a ByteRule: text, then length.
constexpr unsigned char kInvalidCode = 0xFF;   // a byte from 0x80 on in no valid sequence
constexpr unsigned char kDroppedCode = 0xC0;   // lead or second byte of U+2028 or U+2029
constexpr unsigned char kLine2028Code = 0xC1;  // third byte of U+2028: the whole escape
constexpr unsigned char kLine2029Code = 0xF5;  // and of U+2029

struct EmitEntry {
  char bytes[7];
  std::uint8_t length;
};

constexpr std::array<EmitEntry, 256> makeEmitTable() {
  std::array<EmitEntry, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c < 0x80) {
      for (unsigned k = 0; k < 7; ++k) table[c].bytes[k] = kByteRules[c].bytes[k];
      table[c].length = kByteRules[c].length;
    } else {
      table[c].bytes[0] = static_cast<char>(c);
      table[c].length = 1;
    }
  }
  const auto set = [&table](unsigned char code, std::string_view text) {
    for (unsigned k = 0; k < 7; ++k) table[code].bytes[k] = k < text.size() ? text[k] : '\0';
    table[code].length = static_cast<std::uint8_t>(text.size());
  };
  set(kInvalidCode, "\\ufffd");
  set(kDroppedCode, "");
  set(kLine2028Code, "\\u2028");
  set(kLine2029Code, "\\u2029");
  return table;
}

constexpr std::array<EmitEntry, 256> kEmitTable = makeEmitTable();

PLATFORM_JSON_TARGET_AVX2 inline __m256i load32(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

PLATFORM_JSON_TARGET_AVX2 inline std::uint32_t maskOf(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

// Bytes of `v` from `lo` to `hi`, unsigned.
PLATFORM_JSON_TARGET_AVX2 inline __m256i inRange(__m256i v, unsigned lo, unsigned hi) {
  const __m256i shifted = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(lo)));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(static_cast<char>(hi - lo))), shifted);
}

PLATFORM_JSON_TARGET_AVX2 inline __m256i equal(__m256i v, unsigned c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(c)));
}

PLATFORM_JSON_TARGET_AVX2 inline __m256i needsWork256(__m256i x) {
  const __m256i outside = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x);
  const __m256i angle = equal(_mm256_or_si256(x, _mm256_set1_epi8(0x02)), '>');
  const __m256i quote = equal(_mm256_or_si256(x, _mm256_set1_epi8(0x04)), '&');
  return _mm256_or_si256(_mm256_or_si256(outside, equal(x, '\\')), _mm256_or_si256(angle, quote));
}

// Byte k all ones where bit k of `mask` is set.
PLATFORM_JSON_TARGET_AVX2 inline __m256i bytesOfMask(std::uint32_t mask) {
  const __m256i spread =
      _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(mask)),
                          _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2,
                                           2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

struct Copy32 {
  PLATFORM_JSON_TARGET_AVX2 void operator()(char* w, const unsigned char* from) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), load32(from));
  }
};

// AVX2: 32 bytes at a time. Plain ASCII is copied; ASCII with bytes to escape as for
// SSE2. With bytes from 0x80 on, every position where a valid sequence starts is found at
// once, from the byte there and the three after it, and each byte's part in the text
// (copied, escaped, dropped, or the end of an escaped U+2028 or U+2029) follows from
// those starts (a lead byte never continues a sequence, so the sequences
// found never overlap, and they are exactly those that reading from the left takes).
// Valid text with nothing to escape is then copied whole; anything else is written byte
// by byte from the table of parts, with no branch on the bytes. A sequence begun near
// the end of one vector carries its parts into the next.
PLATFORM_JSON_TARGET_AVX2 std::size_t escapeAvx2(const unsigned char* p, std::size_t i, std::size_t stop,
                                                 std::size_t n, char*& out) {
  char* w = out;
  alignas(32) unsigned char chunk[64] = {};
  std::uint64_t carriedCopied = 0, carriedDropped = 0, carriedLineEnd = 0;
  while (i + 32 <= stop && n - i >= 32 + 3) {
    const __m256i x = load32(p + i);
    const std::uint32_t work = maskOf(needsWork256(x));
    // Carried parts are bytes from 0x80 on, so neither of the first two cases has any.
    if (work == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), x);
      w += 32;
      i += 32;
      continue;
    }
    if (maskOf(x) == 0) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(chunk), x);
      w = escapeAscii<32>(chunk, work, w, Copy32{});
      i += 32;
      continue;
    }
    const __m256i x1 = load32(p + i + 1);
    const __m256i x2 = load32(p + i + 2);
    const __m256i x3 = load32(p + i + 3);
    const __m256i continues1 = inRange(x1, 0x80, 0xBF);
    const __m256i continues2 = _mm256_and_si256(continues1, inRange(x2, 0x80, 0xBF));
    const __m256i continues3 = _mm256_and_si256(continues2, inRange(x3, 0x80, 0xBF));
    // Second bytes that their lead rules out: overlong forms, surrogates, beyond U+10FFFF.
    const __m256i badSecond =
        _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(equal(x, 0xE0), inRange(x1, 0x80, 0x9F)),
                                        _mm256_and_si256(equal(x, 0xED), inRange(x1, 0xA0, 0xBF))),
                        _mm256_or_si256(_mm256_and_si256(equal(x, 0xF0), inRange(x1, 0x80, 0x8F)),
                                        _mm256_and_si256(equal(x, 0xF4), inRange(x1, 0x90, 0xBF))));
    const std::uint64_t starts2 = maskOf(_mm256_and_si256(inRange(x, 0xC2, 0xDF), continues1));
    const std::uint64_t starts3 =
        maskOf(_mm256_andnot_si256(badSecond, _mm256_and_si256(inRange(x, 0xE0, 0xEF), continues2)));
    const std::uint64_t starts4 =
        maskOf(_mm256_andnot_si256(badSecond, _mm256_and_si256(inRange(x, 0xF0, 0xF4), continues3)));
    const std::uint64_t lines =
        maskOf(_mm256_and_si256(_mm256_and_si256(equal(x, 0xE2), equal(x1, 0x80)), inRange(x2, 0xA8, 0xA9)));
    const std::uint64_t dropped = lines | lines << 1 | carriedDropped;
    const std::uint64_t lineEnds = lines << 2 | carriedLineEnd;
    const std::uint64_t copied = ((starts2 | starts2 << 1 | starts3 | starts3 << 1 | starts3 << 2 | starts4 |
                                   starts4 << 1 | starts4 << 2 | starts4 << 3) &
                                  ~(dropped | lineEnds)) |
                                 carriedCopied;
    carriedCopied = copied >> 32;
    carriedDropped = dropped >> 32;
    carriedLineEnd = lineEnds >> 32;
    const auto copied32 = static_cast<std::uint32_t>(copied);
    const auto special32 = static_cast<std::uint32_t>(dropped | lineEnds);
    if ((work & ~copied32) == 0 && special32 == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), x);
      w += 32;
      i += 32;
      continue;
    }
    // Each byte's table code, then each byte written from the table, eight bytes stored
    // and the length kept.
    const __m256i copiedBytes = bytesOfMask(copied32);
    const __m256i droppedBytes = bytesOfMask(static_cast<std::uint32_t>(dropped));
    const __m256i lineEndBytes = bytesOfMask(static_cast<std::uint32_t>(lineEnds));
    const __m256i invalid =
        _mm256_andnot_si256(_mm256_or_si256(copiedBytes, _mm256_or_si256(droppedBytes, lineEndBytes)),
                            _mm256_cmpgt_epi8(_mm256_setzero_si256(), x));
    __m256i code = _mm256_blendv_epi8(x, _mm256_set1_epi8(static_cast<char>(kInvalidCode)), invalid);
    code = _mm256_blendv_epi8(code, _mm256_set1_epi8(static_cast<char>(kDroppedCode)), droppedBytes);
    const __m256i lineCode =
        _mm256_blendv_epi8(_mm256_set1_epi8(static_cast<char>(kLine2029Code)),
                           _mm256_set1_epi8(static_cast<char>(kLine2028Code)), equal(x, 0xA8));
    code = _mm256_blendv_epi8(code, lineCode, lineEndBytes);
    _mm256_store_si256(reinterpret_cast<__m256i*>(chunk), code);
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 32; ++k) {
      std::uint64_t entry;
      std::memcpy(&entry, &kEmitTable[chunk[k]], 8);
      std::memcpy(w, &entry, 8);
      w += entry >> 56;  // The length, the entry's last byte (x86 is little-endian).
    }
    i += 32;
  }
  // The rest of a sequence that the last vector began.
  for (; (carriedCopied | carriedDropped | carriedLineEnd) & 1;
       carriedCopied >>= 1, carriedDropped >>= 1, carriedLineEnd >>= 1) {
    const unsigned char c = p[i++];
    const unsigned char code = (carriedCopied & 1)    ? c
                               : (carriedDropped & 1) ? kDroppedCode
                               : c == 0xA8            ? kLine2028Code
                                                      : kLine2029Code;
    const EmitEntry& entry = kEmitTable[code];
    std::memcpy(w, &entry, 8);
    w += entry.length;
  }
  out = w;
  return i;
}

#endif  // PLATFORM_JSON_AVX2

#ifdef PLATFORM_JSON_AVX512

#define PLATFORM_JSON_TARGET_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi")))

// The AVX-512 path gives every byte one of these classes, and each class a text of up to
// six bytes (kClassTexts) in which one byte may be kTakeByte: there the byte's value goes
// in, the byte itself for those copied, else what ends its escape (the letter after the
// backslash, the last hexadecimal digit).
enum ByteClass : unsigned char {
  kCopied,    // ASCII that means itself, a byte of a valid sequence
  kShort,     // ", backslash, \n, \r, \t
  kControl0,  // below 0x10
  kControl1,  // 0x10 to 0x1F
  kHex2,      // &
  kHex3,      // < and >
  kInvalid,   // from 0x80 on, in no valid sequence
  kLine,      // lead byte of U+2028 or U+2029: the whole escape
  kClassCount,
};

constexpr char kTakeByte = '\x01';

// Eight bytes per class, indexed by class * 8 + position: the class's text, then bytes
// that are never written.
constexpr std::array<char, 64> makeClassTexts() {
  std::array<char, 64> texts{};
  const auto set = [&texts](ByteClass c, std::string_view text) {
    for (std::size_t k = 0; k < text.size(); ++k) texts[c * 8 + k] = text[k] == 'T' ? kTakeByte : text[k];
  };
  set(kCopied, "T");
  set(kShort, "\\T");
  set(kControl0, "\\u000T");
  set(kControl1, "\\u001T");
  set(kHex2, "\\u002T");
  set(kHex3, "\\u003T");
  set(kInvalid, "\\ufffd");
  set(kLine, "\\u202T");
  return texts;
}

constexpr std::array<char, 64> kClassTexts = makeClassTexts();

// The path's tables, a vector each:
// - per class, bit k set where byte k of its text is written (`kLengthMasks`), or is
//   kTakeByte (`kTakeMasks`), and where its text starts (`kTextStarts`);
// - per ASCII byte, its class with bit 7 set when that is not kCopied (`kAsciiClasses`,
//   two vectors: the one lookup also tells which bytes need work) and its value
//   (`kAsciiValues`, two vectors);
// - for a byte from 0xC0 on, indexed by its low six bits, the lowest and highest second
//   byte of a valid sequence that it leads (`kSecondLow`, `kSecondHigh`): the range that
//   rules out overlong forms, surrogates and values beyond U+10FFFF; none for a byte that
//   leads nothing.
enum VectorTable {
  kLengthMasks,
  kTakeMasks,
  kTextStarts,
  kAsciiClasses,
  kAsciiValues = 5,
  kSecondLow = 7,
  kSecondHigh,
  kVectorTables
};

constexpr std::array<std::array<unsigned char, 64>, kVectorTables> makeVectorTables() {
  std::array<std::array<unsigned char, 64>, kVectorTables> tables{};
  for (unsigned c = 0; c < kClassCount; ++c) {
    for (unsigned k = 0; k < 8; ++k) {
      const char byte = kClassTexts[c * 8 + k];
      if (byte != '\0') tables[kLengthMasks][c] |= static_cast<unsigned char>(1u << k);
      if (byte == kTakeByte) tables[kTakeMasks][c] |= static_cast<unsigned char>(1u << k);
    }
    tables[kTextStarts][c] = static_cast<unsigned char>(c * 8);
  }
  for (unsigned c = 0; c < 128; ++c) {
    ByteClass k = kCopied;
    unsigned char value = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') {
      k = kShort;
      value = static_cast<unsigned char>(kByteRules[c].bytes[1]);
    } else if (c < 0x20 || c == '&' || c == '<' || c == '>') {
      k = c < 0x10 ? kControl0 : c < 0x20 ? kControl1 : c == '&' ? kHex2 : kHex3;
      value = static_cast<unsigned char>(kLowerHexDigits[c & 0xF]);
    }
    tables[kAsciiClasses + c / 64][c % 64] = static_cast<unsigned char>(k == kCopied ? k : k | 0x80);
    tables[kAsciiValues + c / 64][c % 64] = value;
  }
  // Bytes from 0xC0 on that lead nothing (C0, C1, F5 to FF) take no second byte.
  tables[kSecondLow].fill(0xFF);
  for (unsigned lead = 0xC2; lead <= 0xF4; ++lead) {
    tables[kSecondLow][lead & 0x3F] = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    tables[kSecondHigh][lead & 0x3F] = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  }
  return tables;
}

constexpr auto kVectorTablesData = makeVectorTables();

PLATFORM_JSON_TARGET_AVX512 inline __m512i load64(const void* at) { return _mm512_loadu_si512(at); }

PLATFORM_JSON_TARGET_AVX512 inline __m512i table64(unsigned table) {
  return load64(kVectorTablesData[table].data());
}

PLATFORM_JSON_TARGET_AVX512 inline __m512i splat(unsigned char c) {
  return _mm512_set1_epi8(static_cast<char>(c));
}

// table[index] for every byte (the index's low six bits). Written with a mask of all ones:
// GCC 12 warns of an uninitialised value inside the unmasked form.
PLATFORM_JSON_TARGET_AVX512 inline __m512i lookUp(__m512i index, __m512i table) {
  return _mm512_maskz_permutexvar_epi8(~std::uint64_t{0}, index, table);
}

// AVX-512 with VBMI2: 64 bytes at a time, every one of them escaped without a branch on
// its value. Plain ASCII, and valid UTF-8 with nothing to escape, are copied; ASCII with a
// few bytes to escape goes as for SSE2. Otherwise each byte gets its class and value:
// ASCII from tables, bytes from 0x80 on from where the valid sequences start (found at
// once as for AVX2). Then eight bytes at a time make one vector of eight eight-byte
// slots, each holding its byte's text (one permute picks every slot's bytes from the
// class texts and the values at once), which a compress packs into the bytes written. So
// the cost per byte is the same whatever its text, where writing escapes one by one from
// a table costs a dependent step on the output for each.
PLATFORM_JSON_TARGET_AVX512 std::size_t escapeAvx512(const unsigned char* p, std::size_t i, std::size_t stop,
                                                     std::size_t n, char*& out) {
  char* w = out;
  alignas(64) unsigned char chunk[128] = {};
  alignas(64) std::uint64_t lengthMasks[8];
  alignas(64) std::uint64_t takeMasks[8];
  const __m512i texts = load64(kClassTexts.data());
  // Slot k of a vector is byte k of the eight; positions within a slot count 0 to 7.
  const __m512i spreadFirst =
      _mm512_set_epi64(0x0707070707070707, 0x0606060606060606, 0x0505050505050505, 0x0404040404040404,
                       0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
  const __m512i positions = _mm512_set1_epi64(0x0706050403020100);
  std::uint64_t carriedCopied = 0, carriedDropped = 0;
  while (i + 64 <= stop && n - i >= 64 + 3) {
    const __m512i x = load64(p + i);
    // Bit 7 of a class marks a byte that needs work; the lookups by class read bits 0 to 5.
    __m512i classes = _mm512_permutex2var_epi8(table64(kAsciiClasses), x, table64(kAsciiClasses + 1));
    const std::uint64_t work = _mm512_movepi8_mask(_mm512_or_si512(classes, x));
    // Carried bytes are from 0x80 on, so neither of the first two cases has any.
    if (work == 0) {
      _mm512_storeu_si512(w, x);
      w += 64;
      i += 64;
      continue;
    }
    const std::uint64_t high = _mm512_movepi8_mask(x);
    if (high == 0 && std::popcount(work) <= 6) {
      _mm512_store_si512(chunk, x);
      w = escapeAscii<32>(chunk, static_cast<std::uint32_t>(work), w, Copy32{});
      w = escapeAscii<32>(chunk + 32, static_cast<std::uint32_t>(work >> 32), w, Copy32{});
      i += 64;
      continue;
    }
    __m512i values = _mm512_permutex2var_epi8(table64(kAsciiValues), x, table64(kAsciiValues + 1));
    std::uint64_t dropped = 0;
    if (high != 0) {
      const __m512i x1 = load64(p + i + 1);
      const __m512i x2 = load64(p + i + 2);
      const __m512i x3 = load64(p + i + 3);
      const std::uint64_t lead = _mm512_cmpge_epu8_mask(x, splat(0xC0));
      const std::uint64_t secondFits = _mm512_cmpge_epu8_mask(x1, lookUp(x, table64(kSecondLow))) &
                                       _mm512_cmple_epu8_mask(x1, lookUp(x, table64(kSecondHigh)));
      const std::uint64_t continues2 = _mm512_cmplt_epi8_mask(x2, splat(0xC0));
      const std::uint64_t continues3 = _mm512_cmplt_epi8_mask(x3, splat(0xC0));
      const std::uint64_t belowE0 = _mm512_cmplt_epu8_mask(x, splat(0xE0));
      const std::uint64_t fromF0 = _mm512_cmpge_epu8_mask(x, splat(0xF0));
      const std::uint64_t starts = lead & secondFits;
      const std::uint64_t lines = _mm512_cmpeq_epi8_mask(x, splat(0xE2)) &
                                  _mm512_cmpeq_epi8_mask(x1, splat(0x80)) &
                                  _mm512_cmpeq_epi8_mask(_mm512_or_si512(x2, splat(0x01)), splat(0xA9));
      const std::uint64_t starts2 = starts & belowE0;
      const std::uint64_t starts3 = starts & ~belowE0 & ~fromF0 & continues2 & ~lines;
      const std::uint64_t starts4 = starts & fromF0 & continues2 & continues3;
      const std::uint64_t copied = starts2 | starts2 << 1 | starts3 | starts3 << 1 | starts3 << 2 | starts4 |
                                   starts4 << 1 | starts4 << 2 | starts4 << 3 | carriedCopied;
      dropped = lines << 1 | lines << 2 | carriedDropped;
      carriedCopied =
          starts2 >> 63 | starts3 >> 63 | starts3 >> 62 | starts4 >> 63 | starts4 >> 62 | starts4 >> 61;
      carriedDropped = lines >> 63 | lines >> 62;
      if ((work & ~copied) == 0 && (dropped | lines) == 0) {
        _mm512_storeu_si512(w, x);
        w += 64;
        i += 64;
        continue;
      }
      classes = _mm512_mask_mov_epi8(classes, high, splat(kInvalid));
      classes = _mm512_mask_mov_epi8(classes, copied, splat(kCopied));
      classes = _mm512_mask_mov_epi8(classes, lines, splat(kLine));
      // The last digit of \u2028 or \u2029, from the third byte (A8 or A9).
      values = _mm512_mask_mov_epi8(values, high, x);
      values = _mm512_mask_sub_epi8(values, lines, x2, splat(0xA8 - '8'));
    }
    // Byte k of qword g: the mask of slot k in the vector of bytes 8g to 8g + 7.
    _mm512_store_si512(lengthMasks, _mm512_maskz_permutexvar_epi8(~dropped, classes, table64(kLengthMasks)));
    _mm512_store_si512(takeMasks, lookUp(classes, table64(kTakeMasks)));
    const __m512i textStarts = lookUp(classes, table64(kTextStarts));
    // Read back from memory: GCC would take them out of the vectors, with a shuffle each.
    const volatile std::uint64_t* const lengthMask = lengthMasks;
    const volatile std::uint64_t* const takeMask = takeMasks;
    __m512i spread = spreadFirst;
#pragma GCC unroll 8
    for (std::size_t g = 0; g < 8; ++g) {
      // Per slot byte: where in the class texts, or (from 64 on) which of the values.
      __m512i at = _mm512_or_si512(lookUp(spread, textStarts), positions);
      at = _mm512_mask_mov_epi8(at, _cvtu64_mask64(takeMask[g]), _mm512_or_si512(spread, splat(64)));
      const __m512i slots = _mm512_permutex2var_epi8(texts, at, values);
      const std::uint64_t length = lengthMask[g];
      _mm512_storeu_si512(w, _mm512_maskz_compress_epi8(_cvtu64_mask64(length), slots));
      w += std::popcount(length);
      spread = _mm512_add_epi8(spread, splat(8));
    }
    i += 64;
  }
  // The rest of a sequence that the last vector began.
  for (; (carriedCopied | carriedDropped) & 1; carriedCopied >>= 1, carriedDropped >>= 1) {
    const unsigned char c = p[i++];
    if (carriedCopied & 1) *w++ = static_cast<char>(c);
  }
  out = w;
  return i;
}

#endif  // PLATFORM_JSON_AVX512

// Those this CPU runs, narrowest first.
std::vector<EscapeImplementation> detectEscapeImplementations() {
  std::vector<EscapeImplementation> list{EscapeImplementation::scalar};
#if defined(PLATFORM_JSON_SSE2)
  list.push_back(EscapeImplementation::sse2);
#endif
#if defined(PLATFORM_JSON_AVX2)
  __builtin_cpu_init();
  const bool avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
  if (avx2) list.push_back(EscapeImplementation::avx2);
#endif
#if defined(PLATFORM_JSON_AVX512)
  if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2")) {
    list.push_back(EscapeImplementation::avx512);
  }
#endif
  return list;
}

VectorPath vectorPathOf(EscapeImplementation implementation) {
  switch (implementation) {
#ifdef PLATFORM_JSON_SSE2
    case EscapeImplementation::sse2: return escapeSse2;
#endif
#ifdef PLATFORM_JSON_AVX2
    case EscapeImplementation::avx2: return escapeAvx2;
#endif
#ifdef PLATFORM_JSON_AVX512
    case EscapeImplementation::avx512: return escapeAvx512;
#endif
    default: return noVectorPath;
  }
}

}  // namespace

StringEscaper::StringEscaper(std::string& out) : out_(out), implementation_(chosenEscapeImplementation()) {}

StringEscaper::StringEscaper(std::string& out, EscapeImplementation implementation)
    : out_(out), implementation_(implementation) {}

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
  const VectorPath vectors = vectorPathOf(implementation_);
  // Written through a pointer into room made block by block: appending escape by escape
  // costs more than the escaping itself on binary payloads, where most bytes become
  // "\ufffd". Each input byte needs at most six output bytes; the slack covers the bytes
  // that a block's last steps take past its end (up to 21: a sequence begun in its last
  // eight, then the end of the piece) and the stores of up to 32 bytes that the steps make
  // beyond what they keep.
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kSlack = 256;
  // escapeEight() reads up to eleven bytes ahead of where it stands.
  constexpr std::size_t kLookAhead = 12;
  constexpr std::size_t kVectorMinimum = 64;
  std::size_t used = out_.size();
  std::size_t i = 0;
  while (i < n) {
    out_.resize(used + std::min(n - i, kBlock) * 6 + kSlack);
    char* w = out_.data() + used;
    const std::size_t blockEnd = std::min(n, i + kBlock);

    // Vectors first, then eight bytes at a time where they cannot go on. Short pieces
    // (most of a record's) are not worth the call.
    if (blockEnd - i >= kVectorMinimum) i = vectors(p, i, blockEnd, n, w);
    while (i < blockEnd && n - i >= kLookAhead) i = escapeEight(p, i, w);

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

std::span<const EscapeImplementation> availableEscapeImplementations() {
  static const std::vector<EscapeImplementation> available = detectEscapeImplementations();
  return available;
}

EscapeImplementation chosenEscapeImplementation() {
  static const EscapeImplementation chosen = availableEscapeImplementations().back();
  return chosen;
}

const char* escapeImplementationName(EscapeImplementation implementation) {
  switch (implementation) {
    case EscapeImplementation::scalar: return "scalar";
    case EscapeImplementation::sse2: return "sse2";
    case EscapeImplementation::avx2: return "avx2";
    case EscapeImplementation::avx512: return "avx512";
  }
  return "?";
}

void appendEscapedWith(EscapeImplementation implementation, std::string& out, std::string_view s) {
  StringEscaper escaper(out, implementation);
  escaper.append(s);
  escaper.finish();
}

namespace {

// The code unit of the `\uXXXX` escape at `at`, or -1 when there is none.
long codeUnitAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexDigitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool isSurrogate(long unit) { return unit >= 0xD800 && unit < 0xE000; }

}  // namespace

UnicodeEscape readUnicodeEscape(std::string_view text, std::size_t at) {
  const long unit = codeUnitAt(text, at);
  if (unit < 0) return {0, 0};
  if (!isSurrogate(unit)) return {static_cast<char32_t>(unit), 6};
  const long low = codeUnitAt(text, at + 6);
  if (unit < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
    return {static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), 12};
  }
  return {0xFFFD, 6};
}

std::string replaceUnpairedSurrogateEscapes(std::string_view document) {
  std::string out;
  out.reserve(document.size());
  bool inString = false;
  for (std::size_t i = 0; i < document.size();) {
    const char c = document[i];
    if (c == '"') inString = !inString;
    if (!inString || c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // An escape: the parser reads it the same way up to the first byte it refuses, and
    // nothing after that byte can change its verdict.
    const UnicodeEscape escape = readUnicodeEscape(document, i);
    if (escape.length == 6 && isSurrogate(codeUnitAt(document, i))) {
      out += "\\ufffd";
      i += 6;
    } else {
      const std::size_t length = escape.length != 0 ? escape.length : 2;
      out.append(document.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace platform::json
