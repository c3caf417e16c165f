#include "platform/printf.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "platform/text.hpp"

namespace platform {

FormatArg FormatArg::error(std::string message) {
  FormatArg arg;
  arg.kind_ = Kind::kError;
  arg.message_ = std::move(message);
  return arg;
}

namespace internal {

namespace {

// Digit tables; the entry after the sixteen digits is the letter of the hex
// prefix in the same case.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// Widths and precisions beyond this are taken as a broken format rather than
// honoured, so that a stray long number cannot demand gigabytes of padding.
constexpr int kMaxWidth = 1'000'000;

struct Flags {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool widthPresent = false;
  bool precisionPresent = false;
  int width = 0;
  int precision = 0;
  bool sharpV = false;  // %#v: strings are shown quoted.
};

// Raw text in back quotes can show no back quote, no control character but tab,
// no invalid UTF-8 and no byte order mark; anything else is escaped.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    if (!d.valid || d.rune == U'`' || d.rune == 0xFEFF || d.rune == 0x7F ||
        (d.rune < U' ' && d.rune != U'\t')) {
      return false;
    }
    i += d.length;
  }
  return true;
}

}  // namespace

// Fills one format. Each verb resets the flags, then formats one argument the
// way its type and the verb ask; the helpers mirror the steps: sign, digits,
// prefix, then padding to the width.
class Printer {
 public:
  Printer(std::string& out, std::span<const FormatArg> args)
      : out_(out), args_(args) {}

  void run(std::string_view format);

 private:
  using Kind = FormatArg::Kind;

  void writePadding(int n);
  void pad(std::string_view s);
  void padWithoutZeros(std::string_view s);
  std::string_view truncate(std::string_view s) const;

  void printArg(const FormatArg& arg, char32_t verb);
  void badVerb(const FormatArg& arg, char32_t verb);
  static std::string_view typeName(const FormatArg& arg);

  void fmtString(std::string_view s, char32_t verb, const FormatArg& arg);
  void fmtHexBytes(std::string_view s, const char* digits);
  void fmtQuoted(std::string_view s);
  void fmtInteger(std::uint64_t u, bool isSigned, char32_t verb,
                  const FormatArg& arg);
  void fmtIntegerBase(std::uint64_t u, bool isSigned, int base, char32_t verb,
                      const char* digits);
  void fmtUnicode(std::uint64_t u);
  void fmtFloat(double v, char32_t verb, const FormatArg& arg);

  std::string& out_;
  std::span<const FormatArg> args_;
  Flags f_;
};

void Printer::writePadding(int n) {
  if (n > 0) out_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.widthPresent || f_.width == 0) {
    out_ += s;
    return;
  }
  const int fill = f_.width - static_cast<int>(runeCount(s));
  if (f_.minus) {
    out_ += s;
    writePadding(fill);
  } else {
    writePadding(fill);
    out_ += s;
  }
}

// For numbers, whose zeros are placed after the sign beforehand, and for text
// that zeros would misrepresent (Inf, NaN, U+ forms).
void Printer::padWithoutZeros(std::string_view s) {
  const bool zero = std::exchange(f_.zero, false);
  pad(s);
  f_.zero = zero;
}

// The precision of a text verb is a maximum number of characters.
std::string_view Printer::truncate(std::string_view s) const {
  if (!f_.precisionPresent) return s;
  size_t pos = 0;
  for (int n = 0; n < f_.precision && pos < s.size(); ++n) {
    pos += decodeRune(s, pos).length;
  }
  return s.substr(0, pos);
}

void Printer::run(std::string_view format) {
  size_t argIndex = 0;
  const size_t end = format.size();
  size_t i = 0;
  while (i < end) {
    const size_t literal = i;
    while (i < end && format[i] != '%') ++i;
    out_.append(format.substr(literal, i - literal));
    if (i >= end) break;
    ++i;  // The '%'.

    f_ = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // Zeros only ever go on the left.
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    // Returns false on a number too large to be meant, which ends the format.
    const auto parseNumber = [&](int& value, bool& present) {
      value = 0;
      present = false;
      for (; i < end && format[i] >= '0' && format[i] <= '9'; ++i) {
        value = value * 10 + (format[i] - '0');
        present = true;
        if (value > kMaxWidth) return false;
      }
      return true;
    };
    bool sane = parseNumber(f_.width, f_.widthPresent);
    if (sane && i < end && format[i] == '.') {
      ++i;
      sane = parseNumber(f_.precision, f_.precisionPresent);
      f_.precisionPresent = true;  // A bare '.' means precision zero.
    }
    if (!sane || i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }

    const DecodedRune decoded = decodeRune(format, i);
    const char32_t verb = decoded.rune;
    i += decoded.length;

    if (verb == U'%') {
      out_ += '%';  // Takes no argument and ignores width and precision.
      continue;
    }
    if (argIndex >= args_.size()) {
      out_ += "%!";
      appendRune(out_, verb);
      out_ += "(MISSING)";
      continue;
    }
    if (verb == U'v') {
      // %+v and %#v select forms of %v; neither adds a sign or a prefix.
      f_.sharpV = std::exchange(f_.sharp, false);
      f_.plus = false;
    }
    printArg(args_[argIndex++], verb);
  }

  if (argIndex < args_.size()) {
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (size_t a = argIndex; a < args_.size(); ++a) {
      if (a > argIndex) out_ += ", ";
      if (args_[a].kind_ == Kind::kNil) {
        out_ += "<nil>";
        continue;
      }
      out_ += typeName(args_[a]);
      out_ += '=';
      printArg(args_[a], U'v');
    }
    out_ += ')';
  }
}

std::string_view Printer::typeName(const FormatArg& arg) {
  switch (arg.kind_) {
    case Kind::kString: return "string";
    case Kind::kSigned: return "int";
    case Kind::kUnsigned: return "uint";
    case Kind::kBool: return "bool";
    case Kind::kDouble: return "float64";
    case Kind::kError: return "error";
    case Kind::kNil: break;
  }
  return "<nil>";
}

// Writes %!verb(type=value), the value in its default form under the current
// width and flags, so that the marker shows what was passed.
void Printer::badVerb(const FormatArg& arg, char32_t verb) {
  out_ += "%!";
  appendRune(out_, verb);
  out_ += '(';
  if (arg.kind_ == Kind::kNil) {
    out_ += "<nil>";
  } else {
    out_ += typeName(arg);
    out_ += '=';
    printArg(arg, U'v');
  }
  out_ += ')';
}

void Printer::printArg(const FormatArg& arg, char32_t verb) {
  if (verb == U'T') {
    pad(typeName(arg));
    return;
  }
  switch (arg.kind_) {
    case Kind::kString:
      fmtString(arg.text_, verb, arg);
      return;
    case Kind::kError:
      // An error formats as its message for text verbs; %w marks where an
      // error is wrapped and reads like %v.
      if (verb == U'w') verb = U'v';
      fmtString(arg.message_, verb, arg);
      return;
    case Kind::kSigned:
      fmtInteger(static_cast<std::uint64_t>(arg.signed_), true, verb, arg);
      return;
    case Kind::kUnsigned:
      fmtInteger(arg.unsigned_, false, verb, arg);
      return;
    case Kind::kBool:
      if (verb == U't' || verb == U'v') {
        pad(arg.bool_ ? "true" : "false");
      } else {
        badVerb(arg, verb);
      }
      return;
    case Kind::kDouble:
      fmtFloat(arg.double_, verb, arg);
      return;
    case Kind::kNil:
      if (verb == U'v') {
        pad("<nil>");
      } else {
        badVerb(arg, verb);
      }
      return;
  }
}

void Printer::fmtString(std::string_view s, char32_t verb,
                        const FormatArg& arg) {
  switch (verb) {
    case U'v':
      if (f_.sharpV) {
        fmtQuoted(s);
      } else {
        pad(truncate(s));
      }
      return;
    case U's':
      pad(truncate(s));
      return;
    case U'x':
      fmtHexBytes(s, kLowerDigits);
      return;
    case U'X':
      fmtHexBytes(s, kUpperDigits);
      return;
    case U'q':
      fmtQuoted(s);
      return;
    default:
      badVerb(arg, verb);
      return;
  }
}

// Two hex digits per byte; the precision limits the bytes encoded, ' ' puts a
// space between bytes and '#' a 0x before the first (each, with ' ').
void Printer::fmtHexBytes(std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f_.precisionPresent && static_cast<size_t>(f_.precision) < length) {
    length = static_cast<size_t>(f_.precision);
  }
  if (length == 0) {
    if (f_.widthPresent) writePadding(f_.width);
    return;
  }
  size_t encoded = 2 * length;
  if (f_.space) {
    if (f_.sharp) encoded *= 2;
    encoded += length - 1;
  } else if (f_.sharp) {
    encoded += 2;
  }
  const int fill = f_.widthPresent ? f_.width - static_cast<int>(encoded) : 0;
  if (!f_.minus) writePadding(fill);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.minus) writePadding(fill);
}

void Printer::fmtQuoted(std::string_view s) {
  s = truncate(s);
  if (f_.sharp && canBackquote(s)) {
    std::string raw;
    raw.reserve(s.size() + 2);
    raw += '`';
    raw += s;
    raw += '`';
    pad(raw);
  } else {
    pad(f_.plus ? quoteAscii(s) : quote(s));
  }
}

void Printer::fmtInteger(std::uint64_t u, bool isSigned, char32_t verb,
                         const FormatArg& arg) {
  switch (verb) {
    case U'v':
    case U'd':
      fmtIntegerBase(u, isSigned, 10, verb, kLowerDigits);
      return;
    case U'b':
      fmtIntegerBase(u, isSigned, 2, verb, kLowerDigits);
      return;
    case U'o':
    case U'O':
      fmtIntegerBase(u, isSigned, 8, verb, kLowerDigits);
      return;
    case U'x':
      fmtIntegerBase(u, isSigned, 16, verb, kLowerDigits);
      return;
    case U'X':
      fmtIntegerBase(u, isSigned, 16, verb, kUpperDigits);
      return;
    case U'c':
    case U'q': {
      // A value that is no code point (negative included) shows as U+FFFD.
      const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
      const char32_t r = !negative && u <= 0x10FFFF
                             ? static_cast<char32_t>(u)
                             : kReplacementRune;
      std::string text;
      if (verb == U'c') {
        appendRune(text, r);
      } else {
        text = quoteRune(r, f_.plus);
      }
      pad(text);
      return;
    }
    case U'U':
      fmtUnicode(u);
      return;
    default:
      badVerb(arg, verb);
      return;
  }
}

void Printer::fmtIntegerBase(std::uint64_t u, bool isSigned, int base,
                             char32_t verb, const char* digits) {
  const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  if (negative) u = ~u + 1;

  // Minimum digit count: the precision, or with '0' the width less the sign.
  int precision = 0;
  if (f_.precisionPresent) {
    precision = f_.precision;
    if (precision == 0 && u == 0) {
      // Explicit zero precision prints nothing for zero, only padding.
      const bool zero = std::exchange(f_.zero, false);
      writePadding(f_.width);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && f_.widthPresent) {
    precision = f_.width;
    if (negative || f_.plus || f_.space) --precision;
  }

  // Built from the end: 64 binary digits, the precision, a prefix and a sign.
  std::string buf(static_cast<size_t>(68 + precision), '\0');
  size_t i = buf.size();
  do {
    buf[--i] = digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size() - i) < precision) buf[--i] = '0';
  if (f_.sharp) {
    if (base == 2) {
      buf[--i] = 'b';
      buf[--i] = '0';
    } else if (base == 8 && buf[i] != '0') {
      buf[--i] = '0';
    } else if (base == 16) {
      buf[--i] = digits[16];
      buf[--i] = '0';
    }
  }
  if (verb == U'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  padWithoutZeros(std::string_view(buf).substr(i));
}

// U+ and at least four upper-case hex digits (more with a larger precision).
void Printer::fmtUnicode(std::uint64_t u) {
  const int minDigits =
      f_.precisionPresent && f_.precision > 4 ? f_.precision : 4;
  std::string hex;
  do {
    hex += kUpperDigits[u & 0xF];
    u >>= 4;
  } while (u != 0);
  while (static_cast<int>(hex.size()) < minDigits) hex += '0';
  std::string text = "U+";
  text.append(hex.rbegin(), hex.rend());
  padWithoutZeros(text);
}

// %v and %g without a precision use the shortest digits that read back as
// the same double; %e and %f default to six decimals. The sign is handled
// apart from the digits so that '+', ' ' and zero padding can place it.
void Printer::fmtFloat(double v, char32_t verb, const FormatArg& arg) {
  char format = 0;
  bool upper = false;
  int precision = -1;  // Shortest round-trip digits.
  switch (verb) {
    case U'v':
    case U'g':
      format = 'g';
      break;
    case U'G':
      format = 'g';
      upper = true;
      break;
    case U'e':
      format = 'e';
      precision = 6;
      break;
    case U'E':
      format = 'e';
      precision = 6;
      upper = true;
      break;
    case U'f':
    case U'F':
      format = 'f';
      precision = 6;
      break;
    default:
      badVerb(arg, verb);
      return;
  }
  if (f_.precisionPresent) precision = f_.precision;

  // num[0] is always a sign; whether it is shown is decided below.
  std::string num;
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    num += std::signbit(v) ? '-' : '+';
    const double magnitude = std::fabs(v);
    char buf[400];  // Enough for any double in fixed notation.
    std::to_chars_result r;
    if (format == 'f') {
      r = precision < 0
              ? std::to_chars(buf, buf + sizeof buf, magnitude,
                              std::chars_format::fixed)
              : std::to_chars(buf, buf + sizeof buf, magnitude,
                              std::chars_format::fixed, precision);
    } else if (format == 'e') {
      r = precision < 0
              ? std::to_chars(buf, buf + sizeof buf, magnitude,
                              std::chars_format::scientific)
              : std::to_chars(buf, buf + sizeof buf, magnitude,
                              std::chars_format::scientific, precision);
    } else if (precision >= 0) {
      r = std::to_chars(buf, buf + sizeof buf, magnitude,
                        std::chars_format::general, precision);
    } else {
      // Shortest digits, in exponent form when the decimal exponent is below
      // -4 or at least 6; the shortest scientific form tells the exponent.
      r = std::to_chars(buf, buf + sizeof buf, magnitude,
                        std::chars_format::scientific);
      const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
      int exponent = 0;
      const size_t e = sci.find('e');
      std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1),
                      sci.data() + sci.size(), exponent);
      if (exponent >= -4 && exponent < 6) {
        r = std::to_chars(buf, buf + sizeof buf, magnitude,
                          std::chars_format::fixed);
      }
    }
    if (r.ec != std::errc()) {
      num += '?';  // Unreachable with the buffer above; never throw or crash.
    } else {
      num.append(buf, r.ptr);
    }
    if (upper) {
      for (char& c : num) {
        if (c == 'e') c = 'E';
      }
    }
  }

  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Not numbers, so never zero-padded; NaN carries a sign only on request.
    std::string_view text = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) text.remove_prefix(1);
    padWithoutZeros(text);
    return;
  }
  if (f_.plus || num[0] != '+') {
    // The sign goes before any zeros of the padding.
    if (f_.zero && f_.widthPresent &&
        f_.width > static_cast<int>(num.size())) {
      out_ += num[0];
      writePadding(f_.width - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

}  // namespace internal

void appendFormat(std::string& out, std::string_view format,
                  std::span<const FormatArg> args) {
  internal::Printer(out, args).run(format);
}

std::string formatText(std::string_view format,
                       std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  appendFormat(out, format, args);
  return out;
}

}  // namespace platform
