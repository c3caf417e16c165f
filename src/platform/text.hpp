// Text helpers shared by log formatting and writers: UTF-8 decoding, quoting
// of strings for display, durations in human form and column padding.
//
// Everything here works on UTF-8 that may be broken. A byte that does not
// start a well-formed sequence is treated as one invalid character of its own,
// so lengths and escapes stay defined for arbitrary input.
#ifndef PLATFORM_TEXT_HPP_
#define PLATFORM_TEXT_HPP_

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

#endif  // PLATFORM_TEXT_HPP_
