#include "platform/printf.hpp"

#include <algorithm>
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
  Printer(FormatSink& out, std::span<const FormatArg> args)
      : out_(out), args_(args) {}

  void run(std::string_view format);

 private:
  using Kind = FormatArg::Kind;

  void put(std::string_view s) { out_.append(s); }
  void put(char c) { out_.append(std::string_view(&c, 1)); }
  void putRune(char32_t r);
  void writeRepeated(char c, std::size_t n);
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

  FormatSink& out_;
  std::span<const FormatArg> args_;
  Flags f_;
};

void Printer::putRune(char32_t r) {
  std::string text;  // Small enough to stay inside the string object.
  appendRune(text, r);
  put(text);
}

// Spaces or zeros, handed over in runs of up to 64.
void Printer::writeRepeated(char c, std::size_t n) {
  static constexpr std::string_view kSpaces =
      "                                                                ";
  static constexpr std::string_view kZeros =
      "0000000000000000000000000000000000000000000000000000000000000000";
  const std::string_view run = c == '0' ? kZeros : kSpaces;
  while (n > 0) {
    const std::size_t part = std::min(n, run.size());
    put(run.substr(0, part));
    n -= part;
  }
}

void Printer::writePadding(int n) {
  if (n > 0) writeRepeated(f_.zero ? '0' : ' ', static_cast<std::size_t>(n));
}

void Printer::pad(std::string_view s) {
  if (!f_.widthPresent || f_.width == 0) {
    put(s);
    return;
  }
  const int fill = f_.width - static_cast<int>(runeCount(s));
  if (f_.minus) {
    put(s);
    writePadding(fill);
  } else {
    writePadding(fill);
    put(s);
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
    if (i > literal) put(format.substr(literal, i - literal));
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
      put("%!(NOVERB)");
      break;
    }

    const DecodedRune decoded = decodeRune(format, i);
    const char32_t verb = decoded.rune;
    i += decoded.length;

    if (verb == U'%') {
      put('%');  // Takes no argument and ignores width and precision.
      continue;
    }
    if (argIndex >= args_.size()) {
      put("%!");
      putRune(verb);
      put("(MISSING)");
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
    put("%!(EXTRA ");
    for (size_t a = argIndex; a < args_.size(); ++a) {
      if (a > argIndex) put(", ");
      if (args_[a].kind_ == Kind::kNil) {
        put("<nil>");
        continue;
      }
      put(typeName(args_[a]));
      put('=');
      printArg(args_[a], U'v');
    }
    put(')');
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
  put("%!");
  putRune(verb);
  put('(');
  if (arg.kind_ == Kind::kNil) {
    put("<nil>");
  } else {
    put(typeName(arg));
    put('=');
    printArg(arg, U'v');
  }
  put(')');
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
  // Handed over in runs; each byte takes at most five characters (" 0xff").
  char run[320];
  size_t w = 0;
  if (f_.sharp) {
    run[w++] = '0';
    run[w++] = digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (w + 5 > sizeof run) {
      put(std::string_view(run, w));
      w = 0;
    }
    if (f_.space && i > 0) {
      run[w++] = ' ';
      if (f_.sharp) {
        run[w++] = '0';
        run[w++] = digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    run[w++] = digits[c >> 4];
    run[w++] = digits[c & 0xF];
  }
  put(std::string_view(run, w));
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
      if (f_.widthPresent) writeRepeated(' ', static_cast<size_t>(f_.width));
      return;
    }
  } else if (f_.zero && f_.widthPresent) {
    precision = f_.width;
    if (negative || f_.plus || f_.space) --precision;
  }

  // Sign, prefix, the zeros the precision asks for, then the digits (at most 64, in
  // base 2); each part built on the stack and handed over as it is.
  char digitBuf[64];
  size_t d = sizeof digitBuf;
  do {
    digitBuf[--d] = digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  const std::string_view number(digitBuf + d, sizeof digitBuf - d);
  const size_t zeros = static_cast<size_t>(precision) > number.size()
                           ? static_cast<size_t>(precision) - number.size()
                           : 0;
  char head[8];
  size_t h = sizeof head;
  if (f_.sharp) {
    if (base == 2) {
      head[--h] = 'b';
      head[--h] = '0';
    } else if (base == 8 && zeros == 0 && number[0] != '0') {
      head[--h] = '0';
    } else if (base == 16) {
      head[--h] = digits[16];
      head[--h] = '0';
    }
  }
  if (verb == U'O') {
    head[--h] = 'o';
    head[--h] = '0';
  }
  if (negative) {
    head[--h] = '-';
  } else if (f_.plus) {
    head[--h] = '+';
  } else if (f_.space) {
    head[--h] = ' ';
  }
  const std::string_view prefix(head + h, sizeof head - h);

  // Every character is ASCII, so the width counts bytes; zeros never pad here.
  const size_t length = prefix.size() + zeros + number.size();
  const size_t fill = f_.widthPresent && static_cast<size_t>(f_.width) > length
                          ? static_cast<size_t>(f_.width) - length
                          : 0;
  if (!f_.minus) writeRepeated(' ', fill);
  put(prefix);
  writeRepeated('0', zeros);
  put(number);
  if (f_.minus) writeRepeated(' ', fill);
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
      put(num[0]);
      writePadding(f_.width - static_cast<int>(num.size()));
      put(std::string_view(num).substr(1));
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

}  // namespace internal

void appendFormat(FormatSink& out, std::string_view format,
                  std::span<const FormatArg> args) {
  internal::Printer(out, args).run(format);
}

void appendFormat(std::string& out, std::string_view format,
                  std::span<const FormatArg> args) {
  class StringSink final : public FormatSink {
   public:
    explicit StringSink(std::string& text) : text_(text) {}
    void append(std::string_view piece) override { text_.append(piece); }

   private:
    std::string& text_;
  } sink(out);
  appendFormat(sink, format, args);
}

std::string formatText(std::string_view format,
                       std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  appendFormat(out, format, args);
  return out;
}

}  // namespace platform
