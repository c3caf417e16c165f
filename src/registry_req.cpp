#include "registry_req.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/http/headers.hpp"
#include "platform/text/json_escape.hpp"
#include "platform/text/text.hpp"

// The body goes through Boost.JSON's SAX parser, which hands the members of
// the top-level object to the handler below in order and stops after the first
// complete value. The handler never stops the parse itself: it notes the
// first error of shape and lets the parser read on, so that a syntax error
// anywhere in the value wins over it.

namespace gateway {

namespace {

namespace json = boost::json;
using boost::system::error_code;

constexpr std::size_t kMaxNestingDepth = 10000;

// The parser is told to let invalid UTF-8 through; each byte of it becomes
// U+FFFD here, as the JSON writer would escape it.
std::string withReplacementRunes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const platform::DecodedRune r = platform::decodeRune(s, i);
    if (r.valid) {
      out.append(s, i, r.length);
    } else {
      platform::appendRune(out, platform::kReplacementRune);
    }
    i += r.length;
  }
  return out;
}

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  RegistryReq req;
  std::string shapeError;  // the first one, empty while there is none

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    if (depth_ == 0) {
      topIsObject_ = true;
    } else {
      value("an object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    value("an array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1 && key_.size() <= kLongestKey) key_.append(s.data(), std::min(s.size(), kLongestKey + 1));
    return true;
  }
  bool on_key(json::string_view s, std::size_t n, error_code& ec) {
    if (depth_ != 1) return true;
    on_key_part(s, n, ec);
    field_ = nullptr;
    for (const Field& f : fields_) {
      // No two keys differ only in case, so this finds exact matches too.
      if (platform::http::equalsIgnoreCase(key_, f.key)) field_ = &f;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (depth_ == 1 && field_ != nullptr) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, error_code& ec) {
    if (depth_ == 1 && field_ != nullptr) {
      on_string_part(s, n, ec);
      *field_->target = withReplacementRunes(text_);
      text_.clear();
      field_ = nullptr;
    } else {
      value("a string");
    }
    return true;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, error_code&) { return value("a number"); }
  bool on_uint64(std::uint64_t, json::string_view, error_code&) { return value("a number"); }
  bool on_double(double, json::string_view, error_code&) { return value("a number"); }
  bool on_bool(bool, error_code&) { return value("a boolean"); }
  bool on_null(error_code&) {
    field_ = nullptr;
    return true;
  }

  // Comments are not allowed, so these are never called.
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  struct Field {
    std::string_view key;
    std::string* target;
  };
  static constexpr std::size_t kLongestKey = 11;  // "module_name"

  // A value other than a string, null or the top-level object begins: wrong
  // at the top and for a known field, fine anywhere else.
  bool value(const char* kind) {
    if (!shapeError.empty()) return true;
    if (depth_ == 0 && !topIsObject_) {
      shapeError = std::string("the body must be a JSON object or null, not ") + kind;
    } else if (depth_ == 1 && field_ != nullptr) {
      shapeError = std::string(field_->key) + " must be a JSON string, not " + kind;
      field_ = nullptr;
    }
    return true;
  }

  const Field fields_[2] = {{"module_name", &req.ModuleName}, {"port", &req.Port}};
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  const Field* field_ = nullptr;  // the known field whose value comes next
  std::string key_;
  std::string text_;
};

// Boost.JSON works out every number's exponent as an int and refuses one that
// does not fit, even where the number is skipped. No number is ever used here,
// so a body refused for that alone is read again with such exponents cut to
// nine digits.
std::string withShortExponents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      if (c == '"') inString = false;
      const std::size_t n = c == '\\' && i + 1 < text.size() ? 2 : 1;
      out.append(text, i, n);
      i += n;
      continue;
    }
    out += c;
    ++i;
    if (c == '"') inString = true;
    const bool exponent = (c == 'e' || c == 'E') && i >= 2 && text[i - 2] >= '0' && text[i - 2] <= '9';
    if (!exponent) continue;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) out += text[i++];
    const std::size_t digits = i;
    while (i < text.size() && text[i] == '0') ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.append(end - i > 9 ? std::string_view("999999999") : text.substr(i, end - i));
    if (end == i && i > digits) out += '0';  // the exponent was all zeros
    i = end;
  }
  return out;
}

using Result = boost::system::result<RegistryReq, std::string>;

Result failure(std::string text) { return Result(boost::system::in_place_error, std::move(text)); }

Result parse(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxNestingDepth;
  options.allow_invalid_utf8 = true;
  json::basic_parser<Handler> parser(options);
  error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec == json::error::exponent_overflow) {
    const std::string shorter = withShortExponents(text);
    if (shorter != text) return parse(shorter);
  }
  if (ec) return failure(ec.message());
  Handler& handler = parser.handler();
  if (!handler.shapeError.empty()) return failure(std::move(handler.shapeError));
  return std::move(handler.req);
}

}  // namespace

boost::system::result<RegistryReq, std::string> readRegistryReq(std::string_view body) {
  // Boost.JSON refuses an unpaired surrogate escape; read as U+FFFD, it costs
  // only the character.
  return parse(platform::json::replaceUnpairedSurrogateEscapes(body));
}

bool isValidPort(std::string_view port) {
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace gateway
