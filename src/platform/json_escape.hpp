// Reading `\uXXXX` escapes of JSON strings the way this system's readers agree on: a
// high surrogate directly followed by an escaped low one is the pair's character, and
// every other surrogate escape stands for U+FFFD instead of failing the document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::json {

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
