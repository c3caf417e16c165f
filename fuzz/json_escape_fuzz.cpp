// Feeds arbitrary bytes to the JSON string escaper. Checked: every implementation this CPU
// runs writes the same bytes as the scalar one, and as a character-by-character escaper
// written here from the rules; the text cut into pieces at the places the first byte picks
// escapes as it does whole; and the output is valid UTF-8 holding no byte below 0x20, no
// '<', '>' or '&', and no unescaped quotation mark.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text/json_escape.hpp"
#include "platform/text/text.hpp"

namespace {

std::string referenceEscape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = platform::utf8SequenceLength(s.substr(i));
    const auto c = static_cast<unsigned char>(s[i]);
    if (length == 0 || (c >= 0x80 && length == 1)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length > 1) {
      const std::string_view sequence = s.substr(i, length);
      out += sequence == "\xe2\x80\xa8" ? "\\u2028" : sequence == "\xe2\x80\xa9" ? "\\u2029" : sequence;
      i += length;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_escape_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = platform::json;
  std::string scalar;
  json::appendEscapedWith(json::EscapeImplementation::scalar, scalar, text);
  require(scalar == referenceEscape(text),
          "the scalar escaper differs from the character-by-character rules");
  for (json::EscapeImplementation implementation : json::availableEscapeImplementations()) {
    std::string out;
    json::appendEscapedWith(implementation, out, text);
    require(out == scalar, json::escapeImplementationName(implementation));
  }

  // Pieces: cut every (first byte % 7 + 1)-th byte, through the chosen implementation.
  const std::size_t step = size == 0 ? 1 : data[0] % 7 + 1;
  std::string pieces;
  json::StringEscaper escaper(pieces);
  for (std::size_t at = 0; at < size; at += step) escaper.append(text.substr(at, step));
  escaper.finish();
  require(pieces == scalar, "the text in pieces escapes differently");

  require(platform::isValidUtf8(scalar), "the output is not valid UTF-8");
  for (std::size_t i = 0; i < scalar.size(); ++i) {
    const auto c = static_cast<unsigned char>(scalar[i]);
    require(c >= 0x20 && c != '<' && c != '>' && c != '&', "a byte that must be escaped is in the output");
    if (c == '\\')
      ++i;  // The escaped byte.
    else
      require(c != '"', "an unescaped quotation mark");
  }
  return 0;
}
