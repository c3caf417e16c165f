// Text helpers shared by log formatting and writers: UTF-8 decoding and
// checking, quoting of strings for display, durations in human form, column
// padding, and the small ASCII helpers (hex digits, case, trimming, base64).
//
// Everything here works on UTF-8 that may be broken. A byte that does not
// start a well-formed sequence is treated as one invalid character of its own,
// so lengths and escapes stay defined for arbitrary input.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// U+FFFD, reported for invalid input and written in place of unencodable runes.
inline constexpr char32_t kReplacementRune = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementRune when !valid.
  size_t length;  // Bytes consumed: 1 for an invalid byte, 0 at end of input.
  bool valid;
};

// Decodes the character that starts at byte `pos` of `s`. Overlong forms,
// surrogates (U+D800..U+DFFF), values above U+10FFFF and truncated sequences
// are invalid: the result then covers exactly one byte, and decoding resumes at
// the next byte. At or past the end of `s` the result is
// {kReplacementRune, 0, false}.
//
//   for (size_t i = 0; i < s.size();) {
//     DecodedRune d = decodeRune(s, i);
//     ...
//     i += d.length;
//   }
DecodedRune decodeRune(std::string_view s, size_t pos);

// The number of bytes of the sequence that lead byte `c` announces: 1 for ASCII, 2 to 4
// for C2..F4, 0 for a byte that starts no sequence (a continuation byte, C0, C1,
// F5..FF). Whether the bytes after it complete it is decodeRune()'s question.
constexpr size_t utf8LeadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xC2 || c > 0xF4) return 0;
  return c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

// The length in bytes of the well-formed character at the start of `s`, by the rules
// of decodeRune(); 0 when `s` is empty or starts with anything else.
//   utf8SequenceLength("\xc3\xa9x") == 2     utf8SequenceLength("\xed\xa0\x80") == 0
size_t utf8SequenceLength(std::string_view s);

// True when all of `s` is well-formed UTF-8 by the rules of decodeRune().
bool isValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of `r`; surrogates and values above U+10FFFF are
// written as U+FFFD.
void appendRune(std::string& out, char32_t r);

// Number of characters in `s`, each invalid byte counting as one.
size_t runeCount(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and U+0020; false for
// controls, format characters, other separators, surrogates, private use and
// unassigned code points. Defined in the generated unicode_printable.cpp.
bool isPrintable(char32_t r);

// `s` as a double-quoted literal: `"` and `\` are backslash-escaped, \a \b \f
// \n \r \t \v are written as such, other non-printable characters as \xHH
// (below U+0080), \uHHHH or \UHHHHHHHH (lower-case hex), every byte that is
// not valid UTF-8 as \xHH, and printable characters as themselves.
//   quote("a\"b\n") == R"("a\"b\n")"
//   quote("\xff")   == R"("\xff")"
std::string quote(std::string_view s);

// quote(s) appended to `out`.
void appendQuoted(std::string& out, std::string_view s);

// What quote(s) writes between its quotation marks, appended to `out`. A literal may be
// made of several such parts when each part after the first begins with an ASCII
// character (which no sequence continues into):
//   out += '"'; appendQuotedInner(out, path); out += "?"; appendQuotedInner(out, query);
//   out += '"';                                  // == quote(path + "?" + query)
void appendQuotedInner(std::string& out, std::string_view s);

// Like quote(), but the result is pure ASCII: printable non-ASCII characters
// are escaped as \uHHHH or \UHHHHHHHH too.
std::string quoteAscii(std::string_view s);

// `r` as a single-quoted literal with the escapes of quote() (`'` is escaped,
// `"` is not). Surrogates and values above U+10FFFF are shown as U+FFFD.
//   quoteRune(U'x') == "'x'"
std::string quoteRune(char32_t r, bool asciiOnly = false);

// `s` with the ASCII letters A-Z made lower case; every other byte is kept. For names
// that compare without regard to case: schemes, hosts, header names.
std::string asciiLower(std::string_view s);

// `text` with its first byte made lower case when it is an ASCII capital: system and
// library messages ("Connection refused") read as the rest of a sentence.
std::string lowerFirst(std::string text);

// `s` without the leading and trailing bytes that are in `blanks`.
//   trim("\t a b \r\n", " \t\r\n") == "a b"
std::string_view trim(std::string_view s, std::string_view blanks);

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of the hexadecimal digit `c` (either case), or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `data` in the standard base64 alphabet, with "=" padding.
//   base64Encode("ab") == "YWI="
std::string base64Encode(std::string_view data);

// Human form of a duration: "0s", "999ns", "1µs", "1.5ms", "2m3s",
// "1h0m5.25s", "-100ms". Hours and minutes appear only from one minute on;
// the last unit carries up to nine decimals with trailing zeros dropped.
// Callers wanting whole seconds truncate before formatting.
std::string formatDuration(std::chrono::nanoseconds d);
void appendDuration(std::string& out, std::chrono::nanoseconds d);

// `s` padded with spaces to `width` characters (not bytes), the spaces on the
// left (right-aligned text) or on the right (left-aligned text). Text already
// at least `width` characters long is returned unchanged.
std::string padLeft(std::string_view s, size_t width);
std::string padRight(std::string_view s, size_t width);
void appendPadLeft(std::string& out, std::string_view s, size_t width);
void appendPadRight(std::string& out, std::string_view s, size_t width);

}  // namespace platform
