#include "platform/text/text.hpp"

#include <cstdint>

namespace platform {
namespace {

constexpr bool isValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

void appendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHexDigits[(value >> shift) & 0xF];
  }
}

// Appends one well-formed character of a literal delimited by `quoteChar`.
void appendEscapedRune(std::string& out, char32_t r, char quoteChar, bool asciiOnly) {
  if (r == static_cast<char32_t>(quoteChar) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrintable(r)) : isPrintable(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x80) {
    appendHexEscape(out, 'x', r, 2);
  } else if (!isValidRune(r)) {
    appendHexEscape(out, 'u', kReplacementRune, 4);
  } else if (r < 0x10000) {
    appendHexEscape(out, 'u', r, 4);
  } else {
    appendHexEscape(out, 'U', r, 8);
  }
}

// The inside of a literal delimited by `quoteChar`.
void appendQuotedInnerWith(std::string& out, std::string_view s, char quoteChar, bool asciiOnly) {
  for (size_t i = 0; i < s.size();) {
    // Runs of plain printable ASCII are copied as they are.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != static_cast<unsigned char>(quoteChar) && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s, i);
    if (d.valid) {
      appendEscapedRune(out, d.rune, quoteChar, asciiOnly);
    } else {
      // The raw byte is shown, not U+FFFD, so the literal still tells what
      // the input held.
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    }
    i += d.length;
  }
}

std::string quoteWith(std::string_view s, char quoteChar, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quoteChar;
  appendQuotedInnerWith(out, s, quoteChar, asciiOnly);
  out += quoteChar;
  return out;
}

void appendPadded(std::string& out, std::string_view s, size_t width, bool left) {
  const size_t count = runeCount(s);
  const size_t fill = count < width ? width - count : 0;
  if (!left) out.append(s);
  out.append(fill, ' ');
  if (left) out.append(s);
}

}  // namespace

DecodedRune decodeRune(std::string_view s, size_t pos) {
  constexpr DecodedRune kEnd{kReplacementRune, 0, false};
  constexpr DecodedRune kInvalid{kReplacementRune, 1, false};
  if (pos >= s.size()) return kEnd;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};

  // The lead byte fixes the length and the allowed range of the second byte;
  // narrowing that range rejects overlongs (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4) without decoding first.
  const size_t length = utf8LeadLength(b0);
  if (length == 0) return kInvalid;  // Continuation byte, C0/C1 or F5..FF.
  char32_t r = b0 & (0x7F >> length);
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  for (size_t i = 1; i < length; ++i) {
    if (pos + i >= s.size()) return kInvalid;  // Truncated.
    const unsigned char b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kInvalid;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, length, true};
}

size_t utf8SequenceLength(std::string_view s) {
  const DecodedRune d = decodeRune(s, 0);
  return d.valid ? d.length : 0;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

void appendRune(std::string& out, char32_t r) {
  if (!isValidRune(r)) r = kReplacementRune;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeRune(s, i).length;
  }
  return count;
}

std::string quote(std::string_view s) { return quoteWith(s, '"', false); }

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendQuotedInnerWith(out, s, '"', false);
  out += '"';
}

void appendQuotedInner(std::string& out, std::string_view s) { appendQuotedInnerWith(out, s, '"', false); }

std::string quoteAscii(std::string_view s) { return quoteWith(s, '"', true); }

std::string quoteRune(char32_t r, bool asciiOnly) {
  if (!isValidRune(r)) r = kReplacementRune;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) {
    out += "0s";
    return;
  }
  // Work on the magnitude as unsigned so that the most negative value negates.
  const bool negative = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = ~u + 1;

  // Filled from the end, smallest unit first; the longest result,
  // "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const auto put = [&](std::string_view text) {
    w -= text.size();
    text.copy(buf + w, text.size());
  };
  const auto putInt = [&](std::uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  };
  // Writes the `digits` lowest decimal digits of v as a fraction without
  // trailing zeros (and without the point if none remain); returns the rest.
  const auto putFraction = [&](std::uint64_t v, int digits) {
    bool significant = false;
    for (int i = 0; i < digits; ++i) {
      const int digit = static_cast<int>(v % 10);
      significant = significant || digit != 0;
      if (significant) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (significant) buf[--w] = '.';
    return v;
  };

  if (u < 1'000) {
    put("ns");
    putInt(u);
  } else if (u < 1'000'000) {
    put("\u00b5s");
    putInt(putFraction(u, 3));
  } else if (u < 1'000'000'000) {
    put("ms");
    putInt(putFraction(u, 6));
  } else {
    put("s");
    u = putFraction(u, 9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      put("m");
      putInt(u % 60);
      u /= 60;
      if (u > 0) {
        put("h");
        putInt(u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string padLeft(std::string_view s, size_t width) {
  std::string out;
  appendPadded(out, s, width, true);
  return out;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out;
  appendPadded(out, s, width, false);
  return out;
}

void appendPadLeft(std::string& out, std::string_view s, size_t width) { appendPadded(out, s, width, true); }

void appendPadRight(std::string& out, std::string_view s, size_t width) {
  appendPadded(out, s, width, false);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] + ('a' - 'A'));
  }
  return text;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(data[i])); };
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t left = data.size() - i; left > 0) {
    unsigned v = byte(i) << 16;
    if (left == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace platform
