#include "registry_req.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/json_escape.hpp"
#include "platform/json_writer.hpp"

// Reading happens in two passes over the body.
//
// The first pass is a byte-at-a-time syntax scanner that finds where the first
// JSON value ends and produces the error texts clients see ("invalid character
// 'x' after object key", "unexpected EOF", ...). Those texts name the state the
// scanner was in when it met the offending byte, which is why it is a state
// machine rather than a general-purpose parser: a parser's error codes and
// positions do not say e.g. "in literal true (expecting 'u')". Syntax is
// checked for the whole value before anything is decoded, so a syntax error
// always takes precedence over a wrong field type.
//
// The second pass walks the now well-formed value and fills the request, which
// lets it skip bounds and syntax checks almost entirely.

namespace gateway {

namespace {

constexpr std::size_t kMaxNestingDepth = 10000;

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The offending byte as shown in syntax errors: in single quotes, read as the
// code point U+0000..U+00FF and written the way a quoted string literal would
// write it (C-style escapes, \x for other ASCII controls, \u00xx for
// non-printable Latin-1, the character itself otherwise). The single quote is
// escaped, the double quote is not.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string body;
  switch (c) {
    case '\a':
      body = R"(\a)";
      break;
    case '\b':
      body = R"(\b)";
      break;
    case '\f':
      body = R"(\f)";
      break;
    case '\n':
      body = R"(\n)";
      break;
    case '\r':
      body = R"(\r)";
      break;
    case '\t':
      body = R"(\t)";
      break;
    case '\v':
      body = R"(\v)";
      break;
    case '\\':
      body = R"(\\)";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        body = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      } else if (c < 0x80) {
        body = static_cast<char>(c);
      } else if (c < 0xA0 || c == 0xA0 || c == 0xAD) {
        // C1 controls, no-break space and soft hyphen are not printable.
        body = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      } else {
        appendUtf8(body, c);
      }
  }
  return "'" + body + "'";
}

// Checks JSON syntax one byte at a time and tells the caller where a value
// ends. States follow the grammar closely so that each error can say what was
// expected.
class Scanner {
 public:
  enum class Op {
    more,          // keep feeding bytes
    endContainer,  // the byte closed an object or array
    end,           // the top-level value ended just before this byte
    error,         // syntax error, see error()
  };

  Op step(unsigned char c);
  std::size_t depth() const { return stack_.size(); }
  const std::string& error() const { return error_; }

 private:
  enum class State {
    beginValueOrEmpty,   // after '['
    beginValue,          // a value must start here
    beginStringOrEmpty,  // after '{'
    beginString,         // an object key must start here
    endValue,            // after a complete value
    endTop,              // after the complete top-level value
    inString,
    inStringEsc,
    inStringEscU,  // `esc_` counts the hex digits read
    neg,           // after '-'
    one,           // in the integer part, after 1-9
    zero,          // after the integer part, or after a lone '0'
    dot,
    dot0,
    e,
    eSign,
    e0,
    literal,  // in true/false/null, see literal_ and literalPos_
    failed,
  };
  // What the innermost open container expects next.
  enum class Container : unsigned char { objectKey, objectValue, arrayValue };

  Op beginValue(unsigned char c);
  Op beginString(unsigned char c);
  Op endValue(unsigned char c);
  Op push(unsigned char c, Container container);
  void pop();
  Op fail(unsigned char c, std::string_view context);

  State state_ = State::beginValue;
  std::vector<Container> stack_;
  std::string_view literal_;
  std::size_t literalPos_ = 0;
  int esc_ = 0;
  std::string error_;
};

Scanner::Op Scanner::step(unsigned char c) {
  switch (state_) {
    case State::beginValueOrEmpty:
      if (isSpace(c)) return Op::more;
      if (c == ']') return endValue(c);
      return beginValue(c);
    case State::beginValue:
      return beginValue(c);
    case State::beginStringOrEmpty:
      if (isSpace(c)) return Op::more;
      if (c == '}') {
        stack_.back() = Container::objectValue;
        return endValue(c);
      }
      return beginString(c);
    case State::beginString:
      return beginString(c);
    case State::endValue:
      return endValue(c);
    case State::endTop:
      return Op::end;
    case State::inString:
      if (c == '"') {
        state_ = State::endValue;
      } else if (c == '\\') {
        state_ = State::inStringEsc;
      } else if (c < 0x20) {
        return fail(c, "in string literal");
      }
      return Op::more;
    case State::inStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          state_ = State::inString;
          return Op::more;
        case 'u':
          state_ = State::inStringEscU;
          esc_ = 0;
          return Op::more;
        default:
          return fail(c, "in string escape code");
      }
    case State::inStringEscU:
      if (hexValue(c) < 0)
        return fail(c, "in \\u hexadecimal character escape");
      if (++esc_ == 4) state_ = State::inString;
      return Op::more;
    case State::neg:
      if (c == '0') {
        state_ = State::zero;
      } else if (c >= '1' && c <= '9') {
        state_ = State::one;
      } else {
        return fail(c, "in numeric literal");
      }
      return Op::more;
    case State::one:
      if (isDigit(c)) return Op::more;
      [[fallthrough]];
    case State::zero:
      if (c == '.') {
        state_ = State::dot;
        return Op::more;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::e;
        return Op::more;
      }
      return endValue(c);
    case State::dot:
      if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
      state_ = State::dot0;
      return Op::more;
    case State::dot0:
      if (isDigit(c)) return Op::more;
      if (c == 'e' || c == 'E') {
        state_ = State::e;
        return Op::more;
      }
      return endValue(c);
    case State::e:
      if (c == '+' || c == '-') {
        state_ = State::eSign;
        return Op::more;
      }
      [[fallthrough]];
    case State::eSign:
      if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
      state_ = State::e0;
      return Op::more;
    case State::e0:
      if (isDigit(c)) return Op::more;
      return endValue(c);
    case State::literal:
      if (c != static_cast<unsigned char>(literal_[literalPos_])) {
        std::string context = "in literal ";
        context += literal_;
        context += " (expecting '";
        context += literal_[literalPos_];
        context += "')";
        return fail(c, context);
      }
      if (++literalPos_ == literal_.size()) state_ = State::endValue;
      return Op::more;
    case State::failed:
      return Op::error;
  }
  return Op::error;
}

Scanner::Op Scanner::beginValue(unsigned char c) {
  if (isSpace(c)) return Op::more;
  switch (c) {
    case '{':
      state_ = State::beginStringOrEmpty;
      return push(c, Container::objectKey);
    case '[':
      state_ = State::beginValueOrEmpty;
      return push(c, Container::arrayValue);
    case '"':
      state_ = State::inString;
      return Op::more;
    case '-':
      state_ = State::neg;
      return Op::more;
    case '0':
      state_ = State::zero;
      return Op::more;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::one;
        return Op::more;
      }
      return fail(c, "looking for beginning of value");
  }
  state_ = State::literal;
  literalPos_ = 1;
  return Op::more;
}

Scanner::Op Scanner::beginString(unsigned char c) {
  if (isSpace(c)) return Op::more;
  if (c != '"') return fail(c, "looking for beginning of object key string");
  state_ = State::inString;
  return Op::more;
}

Scanner::Op Scanner::endValue(unsigned char c) {
  if (stack_.empty()) {
    // The top-level value is complete; whatever this byte is, it is not ours.
    state_ = State::endTop;
    return Op::end;
  }
  state_ = State::endValue;
  if (isSpace(c)) return Op::more;
  switch (stack_.back()) {
    case Container::objectKey:
      if (c == ':') {
        stack_.back() = Container::objectValue;
        state_ = State::beginValue;
        return Op::more;
      }
      return fail(c, "after object key");
    case Container::objectValue:
      if (c == ',') {
        stack_.back() = Container::objectKey;
        state_ = State::beginString;
        return Op::more;
      }
      if (c == '}') {
        pop();
        return Op::endContainer;
      }
      return fail(c, "after object key:value pair");
    case Container::arrayValue:
      if (c == ',') {
        state_ = State::beginValue;
        return Op::more;
      }
      if (c == ']') {
        pop();
        return Op::endContainer;
      }
      return fail(c, "after array element");
  }
  return fail(c, "");
}

Scanner::Op Scanner::push(unsigned char c, Container container) {
  stack_.push_back(container);
  if (stack_.size() > kMaxNestingDepth) return fail(c, "exceeded max depth");
  return Op::more;
}

void Scanner::pop() {
  stack_.pop_back();
  state_ = stack_.empty() ? State::endTop : State::endValue;
}

Scanner::Op Scanner::fail(unsigned char c, std::string_view context) {
  error_ = "invalid character " + quoteChar(c) + " ";
  error_ += context;
  state_ = State::failed;
  return Op::error;
}

// Finds the first value of `body`: returns the length of the prefix holding
// it, or the error text. An object or array ends at its closing bracket; any
// other top-level value ends at the byte that cannot continue it, or at the
// end of the body.
std::variant<std::size_t, std::string> scanFirstValue(std::string_view body) {
  Scanner scanner;
  for (std::size_t i = 0; i < body.size(); ++i) {
    switch (scanner.step(static_cast<unsigned char>(body[i]))) {
      case Scanner::Op::more:
        break;
      case Scanner::Op::endContainer:
        if (scanner.depth() == 0) return i + 1;
        break;
      case Scanner::Op::end:
        return i;
      case Scanner::Op::error:
        return scanner.error();
    }
  }
  // A number or literal at the very end is complete once the body ends.
  if (scanner.step(' ') == Scanner::Op::end) return body.size();
  for (char c : body) {
    if (!isSpace(static_cast<unsigned char>(c))) {
      return std::string("unexpected EOF");
    }
  }
  return std::string("EOF");
}

const char* kindName(unsigned char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Fills a RegistryReq from a value the scanner has accepted. Relies on that:
// it does not check syntax again.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  // Returns the first type error, or "" when the request is usable.
  std::string decode(RegistryReq& req);

 private:
  unsigned char peek() const {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0;
  }
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(peek())) ++pos_;
  }
  std::string readString();
  void skipString();
  void skipValue();

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string Decoder::decode(RegistryReq& req) {
  skipSpace();
  const unsigned char first = peek();
  if (first == 'n') return "";
  if (first != '{') {
    return std::string("json: cannot unmarshal ") + kindName(first) +
           " into value of type RegistryReq";
  }
  ++pos_;
  skipSpace();
  if (peek() == '}') return "";

  struct Field {
    std::string_view jsonKey;
    std::string* target;
  };
  const Field fields[] = {{"module_name", &req.ModuleName},
                          {"port", &req.Port}};
  std::string firstError;
  for (;;) {
    skipSpace();
    const std::string key = readString();
    skipSpace();
    ++pos_;  // ':'
    skipSpace();
    // An exact match is a case-insensitive one, and no two field keys differ
    // only in case, so one comparison finds the field either way.
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (equalsIgnoringAsciiCase(key, f.jsonKey)) field = &f;
    }
    const unsigned char c = peek();
    if (field != nullptr && c == '"') {
      *field->target = readString();
    } else {
      if (field != nullptr && c != 'n' && firstError.empty()) {
        firstError = std::string("json: cannot unmarshal ") + kindName(c) +
                     " into field RegistryReq." + std::string(field->jsonKey) +
                     " of type string";
      }
      skipValue();
    }
    skipSpace();
    if (peek() != ',') break;
    ++pos_;
  }
  return firstError;
}

std::string Decoder::readString() {
  std::string out;
  ++pos_;  // opening quote
  while (pos_ < text_.size()) {
    const unsigned char c = peek();
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      const unsigned char e = static_cast<unsigned char>(text_[pos_ + 1]);
      if (e != 'u') {
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:
            out += static_cast<char>(e);
            break;  // \\ \/ \"
        }
        pos_ += 2;
        continue;
      }
      // The scanner has checked the escape; unpaired surrogates read as U+FFFD.
      const auto escape = platform::json::readUnicodeEscape(text_, pos_);
      pos_ += escape.length;
      appendUtf8(out, escape.rune);
      continue;
    }
    const std::size_t len =
        platform::json::utf8SequenceLength(text_.substr(pos_));
    if (len == 0) {
      appendUtf8(out, 0xFFFD);
      ++pos_;
    } else {
      out.append(text_.substr(pos_, len));
      pos_ += len;
    }
  }
  return out;
}

void Decoder::skipString() {
  ++pos_;
  while (pos_ < text_.size()) {
    const unsigned char c = peek();
    if (c == '"') {
      ++pos_;
      return;
    }
    pos_ += c == '\\' ? 2 : 1;
  }
}

void Decoder::skipValue() {
  const unsigned char first = peek();
  if (first == '"') {
    skipString();
    return;
  }
  if (first != '{' && first != '[') {
    // Number or literal: runs up to a delimiter or the end of the value.
    while (pos_ < text_.size()) {
      const unsigned char c = peek();
      if (isSpace(c) || c == ',' || c == '}' || c == ']') break;
      ++pos_;
    }
    return;
  }
  std::size_t depth = 0;
  while (pos_ < text_.size()) {
    const unsigned char c = peek();
    if (c == '"') {
      skipString();
      continue;
    }
    ++pos_;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return;
    }
  }
}

}  // namespace

std::variant<RegistryReq, std::string> readRegistryReq(std::string_view body) {
  auto scanned = scanFirstValue(body);
  if (auto* error = std::get_if<std::string>(&scanned)) {
    return std::move(*error);
  }
  RegistryReq req;
  Decoder decoder(body.substr(0, std::get<std::size_t>(scanned)));
  std::string error = decoder.decode(req);
  if (!error.empty()) return error;
  return req;
}

bool isValidPort(std::string_view port) {
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!isDigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace gateway
