// JSON string escapes, both ways: writing a text as the inside of a JSON string, and
// reading `\uXXXX` escapes the way this system's readers agree on.
//
// Writing: besides what JSON demands (quotation mark, backslash, control characters),
// `<`, `>`, `&`, U+2028 and U+2029 are escaped so the text can be embedded in HTML and
// script safely. Line feed, carriage return and tab become `\n`, `\r`, `\t`; other
// control characters `\u00xx` (lower-case hex). Every byte that is not part of a
// well-formed UTF-8 sequence becomes `\ufffd`, one per byte. Everything else, DEL and
// all valid non-ASCII text included, is copied as is. The work runs at memory speed: on
// x86-64 the text is scanned 16, 32 or 64 bytes at a time, with the widest vectors the CPU
// has (chosen once, at start), and every implementation writes the same bytes.
//
// Reading: a high surrogate directly followed by an escaped low one is the pair's
// character, and every other surrogate escape stands for U+FFFD instead of failing the
// document.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform::json {

// The ways of escaping this build knows; each writes the same bytes. `scalar` works
// eight bytes at a time in general-purpose registers and runs everywhere; `avx512` needs
// AVX-512 with the byte permutes and compresses (VBMI, VBMI2).
enum class EscapeImplementation { scalar, sse2, avx2, avx512 };

// The one every escape below uses: the widest this CPU runs.
EscapeImplementation chosenEscapeImplementation();
// Those this CPU runs, `scalar` first; for tests and benchmarks.
std::span<const EscapeImplementation> availableEscapeImplementations();
const char* escapeImplementationName(EscapeImplementation implementation);

// Appends `s` to `out` as a JSON string literal, quotation marks included.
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
  explicit StringEscaper(std::string& out);
  // With a given implementation, which must be one of availableEscapeImplementations().
  StringEscaper(std::string& out, EscapeImplementation implementation);

  void append(std::string_view piece);
  void finish();

 private:
  void escape(std::string_view s);
  std::string_view resolvePending(std::string_view piece, bool atEnd);

  std::string& out_;
  EscapeImplementation implementation_;
  // The start of a sequence that the last piece cut off: a lead byte and what followed it.
  char pending_[4] = {};
  std::size_t pendingLength_ = 0;
};

// The inside of the JSON string of `s` appended to `out` by `implementation`, which must
// be one of availableEscapeImplementations(): for tests and benchmarks.
void appendEscapedWith(EscapeImplementation implementation, std::string& out, std::string_view s);

struct UnicodeEscape {
  char32_t rune;       // U+FFFD for an unpaired surrogate
  std::size_t length;  // bytes taken: 6, 12 for a surrogate pair, 0 when no escape
};

// The character that the escape at byte `at` of `text` stands for. A following escape
// is taken too only when the two form a surrogate pair; after an unpaired surrogate it
// is read on its own. `length` is 0 when no `\u` and four hexadecimal digits start at
// `at`.
//   readUnicodeEscape(R"(\u00e9)", 0)        == {U'é', 6}
//   readUnicodeEscape(R"(\ud83d\ude00)", 0)  == {U'😀', 12}
//   readUnicodeEscape(R"(\ud800\u0041)", 0)  == {U'\uFFFD', 6}
UnicodeEscape readUnicodeEscape(std::string_view text, std::size_t at);

// `document` with every unpaired surrogate escape inside a string written as \ufffd,
// for parsers that refuse such escapes. Only the four hexadecimal digits of those
// escapes change; every other byte keeps its place and its meaning, so a document
// without them is returned as it was, and a malformed one stays malformed.
std::string replaceUnpairedSurrogateEscapes(std::string_view document);

}  // namespace platform::json
