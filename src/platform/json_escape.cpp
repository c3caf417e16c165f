#include "platform/json_escape.hpp"

#include "platform/text.hpp"

namespace platform::json {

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
